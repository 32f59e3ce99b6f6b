#pragma once

#include "statusline.h"

#include "serial/portname.h"
#include "serial/serialport.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
#include "update/updateoutcome.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

class Console;
class FileReading;
class ProgressDisplay;
class QThreadPool;
class QTimer;
struct ImageReading;
class UpdateSession;

// How far the running update has gone, as far as the window has seen it go.
enum class UpdateReach {
    ReadingFile,      // the firmware file is being read: nothing has been sent to the radio
    Started,          // the update runs, the flash not erased yet
    SentToBootloader, // the radio was sent to its bootloader: the wait for it began
    Erased,           // the erase was sent
    ReadBackWhole,    // the image was read back whole: only the restart is left
};

// What an update runs on: the port Connect opened, or the ssh:// port it accepted.
struct UpdatePort {
    std::unique_ptr<SerialPort> local; // open or closed; null when there is none
    std::optional<PortAddress> remote; // instead of a local port
    // The port the update is about, for what the last update on it left the radio as: the port
    // in use, else the one the list shows (after a failed device, the list still shows its port).
    QString about;
};

// The window's update, from Update to its outcome: the firmware file read on the window's pool
// as orvik-flash reads it, then one UpdateSession, whose events it shows on the console, the
// status bar and the progress bar, and whose outcome it words at the end ("Finished" last). A
// stop while the file is read ends the update before anything is sent.
//
// GUI thread only.
class WindowUpdate : public QObject {
    Q_OBJECT
public:
    // `pause`: how the update's waits are waited (tests keep them short); default, on the port.
    WindowUpdate(Console &console, StatusLine &status, ProgressDisplay &bar, QThreadPool *pool,
                 PauseFunction pause, QObject *parent = nullptr);
    // A running update is stopped at its next stop point and waited for.
    ~WindowUpdate() override;

    // Not while one runs. The file's name as typed: empty, the update says so and ends.
    void start(const QString &fileName, UpdatePort port);
    // At once while the file is read, else at the update's next stop point.
    void requestStop();

    // From start() until ended() has been emitted.
    bool running() const { return running_; }
    UpdateReach reach() const;
    // The port the update holds, for the port label and the list; empty when it has none.
    const QString &portInUse() const { return portInUse_; }
    // What the port label says while the update runs.
    StatusLine::Link link() const;
    // How the last update ended; absent before the first has.
    const std::optional<UpdateOutcome> &lastOutcome() const { return lastOutcome_; }
    // Once ended() has come: the local port the update held, back to the connection.
    std::unique_ptr<SerialPort> takePort() { return std::move(port_); }

Q_SIGNALS:
    // reach() went further (the close question follows).
    void reachChanged();
    // link() changed.
    void linkChanged();
    // The outcome has been shown, "Finished" last.
    void ended();

private:
    void fileRead();
    void startSession(std::shared_ptr<const ImageReading> image);
    void follow(const UpdateEvent &event);
    void showPhase(UpdatePhase phase, std::chrono::seconds wait);
    void showCountdown();
    void reached(UpdateReach reach);
    void sessionEnded();
    void finish(const UpdateOutcome &outcome);
    void sayEnding(const UpdateOutcome &outcome);
    void describeFailure(const UpdateOutcome &outcome);

    Console &console_;
    StatusLine &status_;
    ProgressDisplay &bar_;
    QThreadPool *pool_;
    PauseFunction pause_;

    bool running_ = false;
    QString fileName_;
    std::unique_ptr<SerialPort> port_; // the update's, while no session holds it
    std::optional<PortAddress> remote_;
    QString about_;
    QString portInUse_;
    UpdateReach reach_ = UpdateReach::Started;
    // The remote update has gone past the login and the opening of its port; until then
    // "Connected" would claim more than is known.
    bool remoteReached_ = false;
    std::unique_ptr<FileReading> reading_;
    UpdateSession *session_ = nullptr; // from the reading's end until its outcome has been shown
    // The wait for the bootloader, counted down a second at a time.
    QTimer *countdown_;
    QDeadlineTimer waitEnds_;
    std::optional<UpdateOutcome> lastOutcome_;
    // What the last update that reached a radio on each port left it as, by port name; kept
    // across Disconnect, Connect and the close after a device failure.
    std::map<QString, UpdateOutcome> lastOnPort_;
};
