#include "progressdisplay.h"

#include "colours.h"

#include "words/words.h"

#include <QAccessible>
#include <QProgressBar>
#include <QStyleOptionProgressBar>
#include <QStylePainter>

ProgressDisplay::ProgressDisplay(QProgressBar *bar) : QObject(bar), bar_(bar)
{
    bar_->setAccessibleName(QStringLiteral("Update progress"));
    bar_->installEventFilter(this);
}

// The bar's words, also for assistive technology: its description follows what it shows.
void ProgressDisplay::describe(const QString &text, const QString &announced)
{
    const QString description = announced.isEmpty() ? text : announced;
    if (bar_->accessibleDescription() == description)
        return;
    bar_->setAccessibleDescription(description);
    QAccessibleEvent event(bar_, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

void ProgressDisplay::reset()
{
    busyText_.clear();
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setFormat(QStringLiteral("%p%"));
    bar_->setPalette(QPalette());
    describe(QStringLiteral("No update yet"));
}

void ProgressDisplay::showBusy(const QString &text)
{
    busyText_ = text;
    bar_->setFormat(text);
    bar_->setRange(0, 0);
    bar_->update();
    describe(text);
}

void ProgressDisplay::startPass(UpdatePass pass)
{
    pass_ = pass;
    passClock_.start();
    busyText_.clear();
    bar_->setRange(0, 100);
    bar_->setFormat(passWords(pass) + QStringLiteral(" %p%"));
    bar_->setValue(0);
    describe(bar_->text());
}

// The pass's percentage and, once it has a pace, the time it will still take at that pace.
void ProgressDisplay::showPercent(int percent)
{
    bar_->setValue(percent);
    QString format = passWords(pass_) + QStringLiteral(" %p%");
    const qint64 elapsed = passClock_.isValid() ? passClock_.elapsed() : 0;
    if (percent > 0 && percent < 100 && elapsed >= 1000) {
        const qint64 left = (elapsed * (100 - percent) / percent + 999) / 1000;
        format += left >= 120 ? QStringLiteral(", about %1 min left").arg((left + 30) / 60)
                              : QStringLiteral(", about %1 s left").arg(left);
    }
    bar_->setFormat(format);
    describe(bar_->text(), passWords(pass_) + QStringLiteral(" %1%").arg(percent));
}

void ProgressDisplay::showValue(int value)
{
    bar_->setValue(value);
}

void ProgressDisplay::showOutcome(const UpdateOutcome &outcome)
{
    const bool busy = !busyText_.isEmpty();
    busyText_.clear();
    bar_->setRange(0, 100);
    if (busy)
        bar_->setValue(0);
    if (outcome.kind == UpdateOutcome::Kind::Verified)
        bar_->setValue(100);
    const QString words = outcomeBarWords(outcome, bar_->value(), busy);
    bar_->setFormat(words); // no %p, %v or %m in them: shown as they are
    QPalette palette = bar_->palette();
    const QColor chunk = outcome.kind == UpdateOutcome::Kind::Verified ? successColour() : failureColour();
    palette.setColor(QPalette::Highlight, chunk);
    // The words over the chunk in whichever of white and black reads better on it.
    palette.setColor(QPalette::HighlightedText,
                     contrastRatio(Qt::white, chunk) >= contrastRatio(Qt::black, chunk) ? QColor(Qt::white)
                                                                                        : QColor(Qt::black));
    bar_->setPalette(palette);
    describe(words, QStringLiteral("Update ended: %1").arg(words));
}

bool ProgressDisplay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == bar_ && event->type() == QEvent::Paint && paintBusy())
        return true;
    return QObject::eventFilter(watched, event);
}

// Qt's busy bar draws no text: this one says what the update waits for.
bool ProgressDisplay::paintBusy()
{
    if (busyText_.isEmpty())
        return false;
    QStylePainter painter(bar_);
    QStyleOptionProgressBar option;
    option.initFrom(bar_);
    option.minimum = option.maximum = 0;
    option.progress = 0;
    option.text = busyText_;
    option.textVisible = true;
    option.textAlignment = Qt::AlignCenter;
    option.state |= QStyle::State_Horizontal;
    option.styleObject = bar_; // the style animates the busy bar through it
    painter.drawControl(QStyle::CE_ProgressBar, option);
    return true;
}
