#include "statusline.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QStatusBar>

#include <algorithm>
#include <cmath>

// The port label: a long name is cut in its middle rather than pushing the update's message aside
// or widening the window. The whole name is its tooltip.
class ConnectionLabel : public QLabel {
public:
    using QLabel::QLabel;
    void setFullText(const QString &text)
    {
        full_ = text;
        setToolTip(text);
        setAccessibleName(text);
        updateGeometry();
        fit();
    }
    QSize sizeHint() const override
    {
        // The text's exact width, rounded up: the rounded one is up to half a pixel short at
        // larger fonts, and the text would be cut for that half pixel.
        const int text = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_)));
        const int wanted = text + 2 * margin() + kSlack;
        const int room = parentWidget() ? parentWidget()->width() * 2 / 5 : wanted;
        return { std::min(wanted, room), QLabel::sizeHint().height() };
    }
    QSize minimumSizeHint() const override { return { 0, QLabel::minimumSizeHint().height() }; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }

private:
    static constexpr int kSlack = 4; // the room the label keeps free beside its text
    void fit() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, width() - kSlack))); }
    QString full_;
};

StatusLine::StatusLine(QStatusBar *bar) : QObject(bar), bar_(bar), link_(new ConnectionLabel(bar))
{
    link_->setObjectName(QStringLiteral("lbl_connection"));
    bar_->addPermanentWidget(link_);
    showLink(Link::None);
}

void StatusLine::showMessage(const QString &text)
{
    if (bar_->currentMessage() != text)
        bar_->showMessage(text);
}

void StatusLine::clearMessage()
{
    bar_->clearMessage();
}

void StatusLine::showLink(Link link, const QString &port)
{
    switch (link) {
    case Link::None:
        link_->setFullText(QStringLiteral("Not connected"));
        break;
    case Link::Connected:
        link_->setFullText(QStringLiteral("Connected: %1").arg(port));
        break;
    case Link::RemoteAccepted:
        link_->setFullText(QStringLiteral("Remote, checked at Update: %1").arg(port));
        break;
    case Link::RemoteConnecting:
        link_->setFullText(QStringLiteral("Connecting through ssh: %1").arg(port));
        break;
    }
}
