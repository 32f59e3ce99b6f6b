#pragma once

#include "serial/portScanner.h"
#include "update/updateevents.h"
#include "update/updateoutcome.h"

#include <QColor>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFrame>
#include <QString>
#include <QStringList>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;

// How far a running update has gone, for what a stop does to it now.
enum class RunningStage {
    NotErased,    // its flash is not erased, and it was not sent to its bootloader by this update
    InBootloader, // sent to its bootloader (AT&UPDATE), its flash not erased
    Erased,       // the erase was sent: no verified image until an update is completed
    Verified,     // written and read back whole: only the restart is left
};

// One radio of the line, from its appearance until it is unplugged: its port and USB serial
// number, what its update is doing (the phase in words, a bar, the time left, the attempt), and
// how it ended, in the window's words and colours, with where the radio is left. A failed row says
// why in one line; the radio's console lines are shown on demand. Everything a sighted operator
// reads is in the row's accessible name (the port) and description (the rest), and each change of
// the description is announced. GUI thread only.
class RadioRow : public QFrame {
    Q_OBJECT
public:
    // `attempts`: how many times in all the update may run, for the attempt's words.
    RadioRow(const PortDescription &port, int attempts, QWidget *parent = nullptr);
    ~RadioRow() override;

    const QString &portName() const { return port_.name; }
    const PortDescription &port() const { return port_; }
    // "ttyUSB0", "simulated-radio-4242": the port's last name.
    QString shortName() const;

    // The update's events, in order, then its end.
    void follow(const UpdateEvent &event);
    void ended(const UpdateOutcome &outcome);
    // Not taken: `why` says what kept it (no room for another radio).
    void leftAlone(const QString &why);
    // The radio's port has gone: the row is greyed.
    void unplug();
    // The update is asked to stop at its next stop point.
    void stopping();

    bool running() const { return running_; }
    bool unplugged() const { return unplugged_; }
    const std::optional<UpdateOutcome> &outcome() const { return outcome_; }
    // How far the running update has gone, for the close question.
    RunningStage stage() const;
    const QDateTime &endedAt() const { return endedAt_; }

    // The cue of an ending: the row flashes in its outcome's colour a few times.
    void flash();
    bool flashing() const { return flashesLeft_ > 0; }

    // What the row shows, in words, as a screen reader reads it.
    QString phaseText() const;
    QString outcomeWords() const;
    QString whyText() const;
    QString leftText() const;
    QStringList consoleLines() const { return lines_; }
    bool consoleShown() const;
    QPushButton *consoleButton() const { return consoleButton_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void makeWidgets();
    void layOut();
    void addLine(const ConsoleLine &line);
    void showPhase(const QString &words);
    void showProgress(UpdatePass pass, int percent);
    void showTimeLeft();
    void applyColours();
    void describe();
    QColor outcomeColour() const;

    PortDescription port_;
    int attempts_;
    QLabel *name_ = nullptr;
    QLabel *phase_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QLabel *timeLeft_ = nullptr;
    QLabel *attempt_ = nullptr;
    QLabel *why_ = nullptr;
    QLabel *left_ = nullptr;
    QPushButton *consoleButton_ = nullptr;
    QPlainTextEdit *console_ = nullptr;
    QTimer *clock_ = nullptr; // the time left, a second at a time
    QTimer *flasher_ = nullptr;

    QStringList lines_;
    QString lastError_;
    QString phaseWords_;
    UpdatePass pass_ = UpdatePass::Write;
    int percent_ = -1;
    QElapsedTimer passClock_;
    QDeadlineTimer waitEnds_; // the wait for the bootloader, while it lasts
    int attemptNow_ = 1;
    bool running_ = true;
    bool unplugged_ = false;
    bool sentToBootloader_ = false;
    bool erasing_ = false;
    bool readBackWhole_ = false;
    std::optional<UpdateOutcome> outcome_;
    QString outcomeWords_;
    QString notTaken_; // why it was left alone; empty when it was taken
    QDateTime endedAt_;
    int flashesLeft_ = 0; // half-periods of the flash still to show
};
