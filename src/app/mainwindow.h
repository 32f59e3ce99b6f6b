#pragma once

#include "serial/portprovider.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
#include "update/updateoutcome.h"

#include <QColor>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class MyDialog;
class PortOpening;
class QCloseEvent;
class QLabel;
class QMessageBox;
class QThreadPool;
class QTimer;
class Ui_MainWindow;
class UpdateSession;

// The programmer's one window: port list, file field, console pane, progress bar and buttons.
// Every handler runs on the GUI thread; the update itself runs on the window's own pool.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // `ports` defaults to the system's serial ports; tests pass fakes and pseudo-terminals, and a
    // pause to keep the update's waits short.
    explicit MainWindow(PortProvider *ports = nullptr, PauseFunction pause = {});
    // Stops a running update at its next stop point and waits for it before anything goes.
    ~MainWindow() override;

    // Appends one line to the console as a new paragraph. Safe from any thread: off the GUI
    // thread the line is queued, behind everything queued before it.
    void consolePrint(const QString &text);

    const QString &selectedFileName() const { return fileName; }
    // The port handle: absent until the first successful Connect, then the port opened last,
    // open or closed. While an update runs, the update holds it and this is null.
    const SerialPort *port() const { return orvikQuorvel.get(); }
    // Whether Connect is opening a port, on the window's pool; Cancel abandons it.
    bool portOpening() const { return opening_ != nullptr; }
    // How the last update ended; absent before the first has finished.
    const std::optional<UpdateOutcome> &lastOutcome() const { return lastOutcome_; }

public Q_SLOTS:
    void clearConsole();
    void searchFile();
    void scanPorts();
    void connectCOM();
    void disconnectCOM();
    void updateFirmwareThread();
    void cancelUpdate();
    void dialogbox();
    // The program is asked to end (a signal, not a window close): a running update is stopped
    // without asking, and readyToQuit follows once it has ended (at once when none runs).
    void endProgram(int exitCode);

Q_SIGNALS:
    void readyToQuit(int exitCode);

protected:
    // While an update runs, asks first; a confirmed close stops the update and closes once the
    // job has ended.
    void closeEvent(QCloseEvent *event) override;

private Q_SLOTS:
    void updateCompleted();
    void followUpdate(const UpdateEvent &event);
    void console_fn(const QString &text);
    void progress_fn(int value);

private:
    void appendLine(const QString &text, const QColor &colour = QColor());
    void setUpdateRunning(bool running);
    bool confirmStop();
    QString stopQuestion() const;
    void followQuestion();
    QString updatePortName() const;
    void describeForAssistiveTechnology();
    void showStatus(const QString &text);
    void showConnection();
    void showPhase(UpdatePhase phase, std::chrono::seconds wait);
    void showCountdown();
    void showOnBar(const QString &text, const QString &announced = QString());
    void setBarBusy(const QString &text);
    void resetBar();
    void showOutcomeOnBar(const UpdateOutcome &outcome);
    void showPassProgress(int percent);
    bool paintBusyBar(QEvent *event);
    void closeFailedPort();
    void portOpened();
    void acceptRemote(const PortAddress &address);
    void sayRemote();
    void reportOpenFailure(const SerialError &e);
    void setButtonsForPort();
    void keepPortInUseVisible();
    void showCurrentPortTooltip();
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool paintPortName(QEvent *event);
    bool takeFileDrop(QEvent *event);
    bool pressOnReturn(QObject *watched, QEvent *event);
    void setKeyboardOrder();

    // What happens once the running job has ended.
    enum class AfterJob { Nothing, Close, Quit };

    std::unique_ptr<Ui_MainWindow> ui;
    QThreadPool *threadpool = nullptr;
    std::unique_ptr<MyDialog> myDialog;
    std::unique_ptr<PortProvider> systemPorts_;
    PortProvider *ports_;
    PauseFunction pause_;
    std::unique_ptr<SerialPort> orvikQuorvel;
    QString fileName;
    // The update under way, from Update until its outcome has been shown.
    UpdateSession *session_ = nullptr;
    std::optional<UpdateOutcome> lastOutcome_;
    bool updateRunning_ = false;
    // The name of the port the update holds, for the status bar and the port list.
    QString portInUse_;
    QLabel *connection_ = nullptr;
    // The bar's words while it shows no percentage (the wait, the erase); empty otherwise.
    QString barBusyText_;
    // The pass under way and since when, for the time left.
    UpdatePass pass_ = UpdatePass::Write;
    QElapsedTimer passClock_;
    // The wait for the bootloader, counted down a second at a time.
    QTimer *countdown_ = nullptr;
    QDeadlineTimer waitEnds_;
    // The close question while it is asked: withdrawn when the update ends first, and its text
    // kept to what Yes would do as the update goes on.
    QPointer<QMessageBox> question_;
    // How far the running update has gone, for that question: the radio was sent to its
    // bootloader (the wait began), the erase was sent, the image was read back whole.
    bool sentToBootloader_ = false;
    bool erasing_ = false;
    bool readBackWhole_ = false;
    // What the last update that reached a radio on each port left it as, by port name; kept
    // across Disconnect, Connect and the close after a device failure.
    std::map<QString, UpdateOutcome> lastOnPort_;
    // The port the running update is about: the one handed over, or the one it was asked for.
    QString updatePort_;
    // The ssh:// port Connect accepted, until Disconnect; empty for none. Only one of it and an
    // open local port is ever in use.
    QString remote_;
    // The remote update has gone past the login and the opening of its port; until then
    // "Connected" would claim more than is known.
    bool remoteReached_ = false;
    PortAddress remoteAddress_; // remote_, as read at Connect
    // Connect's opening, from the press until its port or its failure has come.
    PortOpening *opening_ = nullptr;
    AfterJob afterJob_ = AfterJob::Nothing;
    int exitCode_ = 0;
};
