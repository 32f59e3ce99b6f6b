#pragma once

#include "windowupdate.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QMessageBox;
class QWidget;

// The question a close asks while an update runs: "Stop it and close?", with what Yes does at
// that moment for the radio. While it is open its text follows the update, and it is withdrawn
// (answered No) when the update ends first: there is nothing left to stop, and the outcome is
// worth reading.
//
// GUI thread only.
class CloseQuestion : public QObject {
    Q_OBJECT
public:
    // Asked modal over `window`, under its title.
    explicit CloseQuestion(QWidget *window);

    // Returns once answered or withdrawn: true for Yes. No is the default, so that a stray Enter
    // keeps the update.
    bool ask(UpdateReach reach);
    // The text kept to what Yes does now, while the question is open.
    void follow(UpdateReach reach);
    void withdraw();

    // What Yes does for an update that has gone as far as `reach`.
    static QString text(UpdateReach reach);

private:
    QWidget *window_;
    QPointer<QMessageBox> box_;
};
