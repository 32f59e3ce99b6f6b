/*
 * Builds and shows the modal "stop and close?" question, whose body explains what stopping means
 * at the update's current stage. ask runs the box's own event loop and keeps it in box_ while it
 * runs, so follow can rewrite its text and withdraw can close it as No while it is open; outside
 * ask, both do nothing.
 */
#include "closequestion.h"

#include <QMessageBox>
#include <QWidget>

// Parented to the window, so it is destroyed with it.
CloseQuestion::CloseQuestion(QWidget *window) : QObject(window), window_(window) {}

QString CloseQuestion::text(UpdateReach reach)
{
    QString now;
    switch (reach) {
    case UpdateReach::ReadingFile:
        now = QStringLiteral("The firmware file is still being read: nothing has been sent to the radio, "
                             "which keeps the firmware it had, and the window closes at once.");
        break;
    case UpdateReach::Started:
        now = QStringLiteral("The flash has not been erased yet: the update stops before the erase, and "
                             "the radio keeps the firmware it had. If the radio is being switched to its "
                             "bootloader at this moment, it stays there until it is restarted.");
        break;
    case UpdateReach::SentToBootloader:
        now = QStringLiteral("The radio has been switched to its bootloader; its flash has not been erased. "
                             "The update stops before the erase: the radio keeps the firmware it had, and "
                             "stays in its bootloader until it is restarted.");
        break;
    case UpdateReach::Erased:
        now = QStringLiteral("The flash has been erased: the radio stays in its bootloader, without a "
                             "verified image, until an update is completed. The next Update finds it "
                             "there and takes the bootloader path.");
        break;
    case UpdateReach::ReadBackWhole:
        now = QStringLiteral("The image has been written and verified: only the radio's restart is left, "
                             "and the window closes once it is done.");
        break;
    }
    return QStringLiteral("An update is running. Stop it and close?\n\n%1").arg(now);
}

bool CloseQuestion::ask(UpdateReach reach)
{
    QMessageBox box(QMessageBox::Question, window_->windowTitle(), text(reach),
                    QMessageBox::Yes | QMessageBox::No, window_);
    box.setDefaultButton(QMessageBox::No);
    // box_ points to a stack object only while exec runs; follow and withdraw, called from events
    // handled inside exec, reach the box through it.
    box_ = &box;
    // A withdrawn question ends exec with No, so ask returns false for it.
    const int answer = box.exec();
    box_ = nullptr;
    return answer == QMessageBox::Yes;
}

void CloseQuestion::follow(UpdateReach reach)
{
    if (box_)
        box_->setText(text(reach));
}

void CloseQuestion::withdraw()
{
    if (box_)
        box_->done(QMessageBox::No);
}
