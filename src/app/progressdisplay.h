#pragma once

#include "update/updateevents.h"
#include "update/updateoutcome.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QProgressBar;

// The progress bar through an update: a pass's percentage with the time it will still take, a
// busy bar with what the update waits for while there is no percentage to show, and at the end
// the outcome in its words and colour. Its accessible description follows what it shows, so that
// a screen reader hears each pass and the outcome.
//
// GUI thread only.
class ProgressDisplay : public QObject {
    Q_OBJECT
public:
    // Attached to `bar`, which owns it.
    explicit ProgressDisplay(QProgressBar *bar);

    // 0 %, the palette's colours: no update yet, or the last radio's outcome is not this one's.
    void reset();
    // No percentage, but the update is alive.
    void showBusy(const QString &text);
    // Both passes run the bar from 0 to 100: its text says which one it is.
    void startPass(UpdatePass pass);
    void showPercent(int percent);
    void showValue(int value);
    void showOutcome(const UpdateOutcome &outcome);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void describe(const QString &text, const QString &announced = QString());
    bool paintBusy();

    QProgressBar *bar_;
    // The bar's words while it shows no percentage; empty otherwise.
    QString busyText_;
    // The pass under way and since when, for the time left.
    UpdatePass pass_ = UpdatePass::Write;
    QElapsedTimer passClock_;
};
