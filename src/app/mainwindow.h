#pragma once

#include "serial/portprovider.h"
#include "update/updatemode.h"
#include "update/updateoutcome.h"

#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>

class CloseQuestion;
class Connector;
class Console;
class FileField;
class MyDialog;
class PortList;
class ProgressDisplay;
class QCloseEvent;
class QThreadPool;
class StatusLine;
class Ui_MainWindow;
class WindowUpdate;

// The programmer's one window: port list, file field, console pane, progress bar and buttons.
// It wires the pieces that do the work, each in its own class: the Console, the PortList, the
// Connector (Connect and Disconnect, which own the port), the FileField, the StatusLine, the
// ProgressDisplay, the WindowUpdate (the update and what follows it) and the CloseQuestion.
// Every handler runs on the GUI thread; every open, the firmware file's reading and the update
// itself run on the window's own pool.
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
    const SerialPort *port() const;
    // Whether Connect is opening a port, on the window's pool; Cancel abandons it.
    bool portOpening() const;
    // How the last update ended; absent before the first has finished.
    const std::optional<UpdateOutcome> &lastOutcome() const;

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
    void console_fn(const QString &text);
    void progress_fn(int value);

private:
    void makeParts();
    void makeRunningParts(PauseFunction pause);
    void wireButtons();
    void setKeyboardUse();
    void describeButtons();
    void keepEveryControlShown(const QList<QWidget *> &form);
    bool busy() const;
    // The buttons and the focus, once an update has started or ended.
    void followUpdateRunning();
    void setButtonsForPort();
    void showConnection();
    QString portInUse() const;

    // What happens once the running job has ended.
    enum class AfterJob { Nothing, Close, Quit };

    std::unique_ptr<Ui_MainWindow> ui;
    QThreadPool *threadpool = nullptr;
    std::unique_ptr<MyDialog> myDialog;
    std::unique_ptr<PortProvider> systemPorts_;
    PortProvider *ports_;
    QString fileName;
    // The pieces; each is attached to its widgets, which own it.
    Console *console_ = nullptr;
    PortList *portList_ = nullptr;
    FileField *fileField_ = nullptr;
    StatusLine *status_ = nullptr;
    ProgressDisplay *bar_ = nullptr;
    CloseQuestion *question_ = nullptr;
    // The pieces that use the pool: gone before it is waited for.
    std::unique_ptr<Connector> connector_;
    std::unique_ptr<WindowUpdate> update_;
    AfterJob afterJob_ = AfterJob::Nothing;
    int exitCode_ = 0;
};
