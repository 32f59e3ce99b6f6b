#include "portlist.h"

#include "words/portwords.h"

#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>

namespace {

// A built-in UART (ttyS) is on most PCs and rarely has a radio; a USB adapter or a running
// simulator more likely does. The list keeps its order; the first of the likeliest is chosen.
int likeliestRadio(const QList<PortDescription> &ports)
{
    const auto likelihood = [](const PortDescription &port) {
        if (port.simulated || port.hasIds)
            return 2;
        const QString name = port.name.section(QLatin1Char('/'), -1);
        if (name.startsWith(QLatin1String("ttyS")) || name.startsWith(QLatin1String("ttyAMA")))
            return 0;
        return 1;
    };
    int best = 0;
    for (int k = 1; k < ports.size(); ++k)
        if (likelihood(ports[k]) > likelihood(ports[best]))
            best = k;
    return best;
}

} // namespace

PortList::PortList(QComboBox *list) : QObject(list), list_(list)
{
    // Connect opens whatever the field says; only the scan fills the list.
    list_->setEditable(true);
    list_->setInsertPolicy(QComboBox::NoInsert);
    list_->lineEdit()->installEventFilter(this);
    list_->setAccessibleName(QStringLiteral("COM Port"));
    list_->setAccessibleDescription(
        QStringLiteral("The serial port of the radio; a name can also be typed in"));
    // The closed list's tooltip tells the device, as the open list's items do.
    connect(list_, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &PortList::showCurrentTooltip);
}

QString PortList::currentName() const
{
    return list_->currentText();
}

void PortList::show(const QList<PortDescription> &ports, const QString &inUse)
{
    list_->clear();
    // The text stays the name that Connect opens; the tooltip tells which device it is.
    for (const PortDescription &port : ports) {
        list_->addItem(port.name);
        list_->setItemData(list_->count() - 1, portDetails(port), Qt::ToolTipRole);
    }
    list_->setCurrentIndex(likeliestRadio(ports));
    keepVisible(inUse);
    showCurrentTooltip();
}

void PortList::keepVisible(const QString &inUse)
{
    if (inUse.isEmpty())
        return;
    int index = list_->findText(inUse, Qt::MatchExactly);
    if (index < 0) {
        list_->insertItem(0, inUse);
        index = 0;
    }
    list_->setCurrentIndex(index);
}

void PortList::showCurrentTooltip()
{
    const int index = list_->currentIndex();
    list_->setToolTip(index < 0 ? QString() : list_->itemData(index, Qt::ToolTipRole).toString());
}

bool PortList::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == list_->lineEdit() && event->type() == QEvent::Paint && paintName())
        return true;
    return QObject::eventFilter(watched, event);
}

bool PortList::paintName()
{
    QLineEdit *field = list_->lineEdit();
    if (field->hasFocus())
        return false;
    QPainter painter(field);
    painter.fillRect(field->rect(), field->palette().brush(QPalette::Base));
    const QRect area = field->rect().adjusted(2, 0, -2, 0);
    painter.setPen(
        field->palette().color(field->isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                     field->fontMetrics().elidedText(field->text(), Qt::ElideMiddle, area.width()));
    return true;
}
