#include "fontscale.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// How much the widget must grow for its caption: the text against the room the style leaves it.
// The style's margins stay as they are when the widget grows, so they count once.
double needed(const QWidget *widget)
{
    const QFontMetrics fm(widget->font());
    const QSize size = widget->size();
    if (size.isEmpty())
        return 1.0;
    double factor = 1.0;
    const auto fit = [&](int text, int room, int margin) {
        factor = std::max(factor, double(text + margin) / double(room));
    };
    if (const auto *button = qobject_cast<const QPushButton *>(widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect contents =
            button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        fit(fm.horizontalAdvance(button->text()), size.width(), size.width() - contents.width());
        fit(fm.height(), size.height(), size.height() - contents.height());
    } else if (const auto *label = qobject_cast<const QLabel *>(widget)) {
        if (!label->text().isEmpty()) {
            fit(fm.horizontalAdvance(label->text()), size.width(), 0);
            fit(fm.height(), size.height(), 0);
        }
    } else if (qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QComboBox *>(widget) ||
               qobject_cast<const QProgressBar *>(widget)) {
        // One line of text, with the frame around it.
        fit(fm.height(), size.height(), 4);
    }
    return factor;
}

} // namespace

double captionScale(const QList<QWidget *> &widgets)
{
    double factor = 1.0;
    for (const QWidget *widget : widgets)
        factor = std::max(factor, needed(widget));
    return factor;
}

bool captionFits(const QWidget *widget)
{
    return needed(widget) <= 1.0;
}

void scaleForm(QWidget *parent, const QList<QWidget *> &children, double factor)
{
    if (factor <= 1.0)
        return;
    // Edges are scaled, not sizes, so that neighbours stay apart as they were; sizes round up.
    const auto scaled = [factor](int v) { return int(std::ceil(v * factor)); };
    for (QWidget *child : children) {
        const QRect g = child->geometry();
        child->setGeometry(QRect(QPoint(int(std::floor(g.x() * factor)), int(std::floor(g.y() * factor))),
                                 QSize(scaled(g.width()), scaled(g.height()))));
    }
    parent->resize(scaled(parent->width()), scaled(parent->height()));
}
