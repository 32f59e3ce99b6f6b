#pragma once

#include "platform/mailbox.h"
#include "radio/reporting.h"
#include "serial/portname.h"
#include "serial/serialport.h"
#include "update/firmwareupdate.h"
#include "update/updateoutcome.h"
#include "update/worker.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThreadPool;

// What the update is doing now, for a front end that shows it at a glance.
enum class UpdatePhase {
    Opening,              // opening the port
    Contacting,           // looking for the radio: its AT firmware, then its bootloader
    WaitingForBootloader, // the radio restarts into its bootloader; the wait's length comes along
    Erasing,              // the erase is sent and the radio is at it
    Writing,              // the write pass
    Verifying,            // the read-back pass
};
Q_DECLARE_METATYPE(UpdatePhase)

// One radio's whole update, as every front end runs it: the window, orvik-flash with one or
// several ports, and the station. It opens the port (unless one is handed over), runs the update
// sequence, and turns whatever happened into one outcome and the lines that say it, ending with
// where the radio is left. All of that runs on a thread of the pool given to start(), so that no
// front end ever waits on a port and a stalled port holds up no other.
//
// The object lives on the thread that made it, and its signals reach receivers there in the
// order the update produced them, finished() last. Every member is for that thread, except
// requestStop(), stopRequested() and eraseSent(), which are safe from any thread.
class UpdateSession : public QObject {
    Q_OBJECT
public:
    // Opens a port by its address; may watch `stop` to give up early. Throws SerialError.
    using Opener =
        std::function<std::unique_ptr<SerialPort>(const PortAddress &address, const std::atomic_bool &stop)>;

    struct Options {
        // What to open, when no port is handed over; an ssh:// address has that machine's
        // orvik-flash run the update, with the same signals and outcome. Its name is the one the
        // lines and records show.
        PortAddress port;
        QString firmware;                       // the image file's name, read by the update
        ImageFormat format = ImageFormat::Auto; // how it is read; Auto: by its content
        UpdateMode mode = UpdateMode::Update;   // what the update does with the flash
        // How long a port that is busy, not yet permitted or not yet there is tried again (a
        // freshly plugged adapter); 0 for a single try.
        std::chrono::milliseconds openPatience { 0 };
        Opener open; // default: openSerialPort
        // The run's one reading of the firmware file, for every radio of the run; none: the
        // session reads `firmware` for itself, as its update starts.
        std::shared_ptr<const ImageReading> image;
        FirmwareUpdater::SleepFunction sleep; // default: a real sleep
        // How many times in all the whole update is run while it fails with the radio still
        // reachable (see worthAnotherAttempt), a second apart.
        int attempts = 1;
        // How the pause between attempts is waited; default: a wait that a stop cuts short.
        FirmwareUpdater::SleepFunction attemptPause;
        // The file that `flashCopyLength` bytes of the radio's flash from the load address go
        // into: with mode Read instead of an update, otherwise as a backup before the erase (none
        // when empty). Raw, or Intel HEX when the name ends in .hex; the name only ever holds a
        // whole copy.
        QString flashCopy;
        qint64 flashCopyLength = 0;
        // Whether the outcome's "Error. " lines and the line that says where the radio is left
        // come before finished(); off where another program says them (the remote side of an
        // ssh:// port).
        bool endingLines = true;
    };

    explicit UpdateSession(Options options, QObject *parent = nullptr);
    // A session still running is stopped at its next stop point and waited for.
    ~UpdateSession() override;

    // Use this port instead of opening one; it may be absent or closed (the update then refuses
    // to start). Before start() only.
    void handOver(std::unique_ptr<SerialPort> port);
    // Once only, after connecting to the signals: progress() is not computed for nobody.
    void start(QThreadPool *pool);
    // The same, with the job run as one of a launch's (several sessions starting together).
    void start(PoolLaunch &launch);

    // Takes effect at once during the opening, otherwise at the update's next stop point; never
    // lost, whenever it comes. A stop before the erase sends nothing more to the radio.
    void requestStop();
    bool stopRequested() const { return updater_.stopRequested(); }
    bool eraseSent() const { return updater_.eraseSent() || remoteEraseSent_.load(); }

    bool started() const { return started_; }
    // From the outcome's own lines on, the ones that say how it ended.
    bool done() const { return outcome_.has_value(); }
    const QString &portName() const { return options_.port.name; }
    const PortAddress &portAddress() const { return options_.port; }
    const Options &options() const { return options_; }
    // Valid once done(), before the outcome's lines and finished().
    const UpdateOutcome &outcome() const { return *outcome_; }
    double seconds() const { return seconds_; }
    // The reading the update wrote and verified against (null when it had none), once
    // finished() has come.
    const ImageReading *reading() const
    {
        return remoteReading_ ? remoteReading_.get() : updater_.reading().get();
    }
    // The bytes the update worked with: the image it wrote, or for a read the flash it read; once
    // finished() has come.
    const QByteArray &bytes() const { return updater_.fileData; }
    // The SHA-256 of the file a copy of the flash wrote, as it went to the disk (Intel HEX text
    // or raw), once finished() has come; empty when none was written.
    const QByteArray &copyFileSha256() const { return copyFileSha256_; }
    // The port the update used, back to its owner, once finished() has come; null when it
    // never opened.
    std::unique_ptr<SerialPort> takePort() { return std::move(port_); }

Q_SIGNALS:
    void line(const ConsoleLine &line);
    // Each time the phase changes, before the lines and values it brings. `wait` is the length of
    // the wait for WaitingForBootloader, zero otherwise.
    void phaseChanged(UpdatePhase phase, std::chrono::seconds wait);
    void passStarted(UpdatePass pass);
    // A value of the pass under way, only when it differs from the pass's last one; the erase's
    // 0 before the first pass is not sent.
    void progress(UpdatePass pass, int percent);
    // A further attempt begins, `attempt` of `attempts` (2 and up), after its line.
    void attemptStarted(int attempt, int attempts);
    void finished();

private:
    Worker *job();
    void run();
    bool open();
    // The update, run again as Options::attempts allows (updatesessionattempts.cpp).
    void runAttempts(const LineCallback &lines, const ProgressCallback &percents);
    // The read of the flash into Options::flashCopy, instead of an update (updatesessionread.cpp).
    void runRead(const LineCallback &lines, const ProgressCallback &percents);
    // The backup before the erase, once a run: nothing to go on, or how the update ends.
    std::optional<UpdateOutcome::Kind> backUp(RadioLink &link, const LineCallback &lines,
                                              const ProgressCallback &percents);
    // Reads the flash into the file: true when every byte went into it.
    bool copyFlash(RadioLink &link, const LineCallback &lines, const ProgressCallback &percents,
                   UpdateOutcome::Kind &ending);
    // An ssh:// port: the update runs on that machine. False when it is no such port, or the
    // file was refused (the local update says so).
    bool runRemote(const ProgressCallback &percents);
    void noticeHeldBack(SerialPort *port);
    void jobFailed(const WorkerError &failure);
    void jobFinished();
    // From the job's thread to this object's, behind everything posted before.
    void post(std::function<void()> action);
    // From the job's thread: the phase, unless it is the one under way.
    void enterPhase(UpdatePhase phase, std::chrono::seconds wait = {});
    // `sleep`, or a real sleep, saying the wait for the bootloader as it starts and ends.
    FirmwareUpdater::SleepFunction announcedSleep(FirmwareUpdater::SleepFunction sleep);

    Options options_;
    FirmwareUpdater updater_;
    std::unique_ptr<SerialPort> port_;        // this object's while no job runs; the job's while it does
    std::optional<UpdateOutcome> jobOutcome_; // set by the job before it ends
    std::optional<WorkerError> failure_;
    std::optional<UpdateOutcome> outcome_;
    bool started_ = false;
    bool handedOver_ = false;
    QElapsedTimer clock_;
    double seconds_ = 0;
    // Posted by the job as it goes; this object's thread only.
    UpdatePass pass_ = UpdatePass::Write;
    UpdatePhase phase_ = UpdatePhase::Opening; // the job's thread only
    bool phaseSent_ = false;
    // Set by start(), read by the job: whether anything is connected to progress().
    bool progressWanted_ = true;
    // The job's thread only: whether a pass is under way and the last value it posted.
    bool jobInPass_ = false;
    int sentPercent_ = -1;
    int attemptsMade_ = 0;                     // the job's thread only
    int backupAttempt_ = 0;                    // the attempt that made the backup, or 0; job's thread
    QByteArray copyFileSha256_;                // as said; the job's thread until finished()
    bool stoppedBetweenAttempts_ = false;      // the job's thread only
    std::optional<UpdateOutcome> readOutcome_; // a read's, instead of the updater's; job's thread
    // An ssh:// port's: the reading sent, and whether the remote update has sent the erase.
    std::shared_ptr<const ImageReading> remoteReading_;
    std::atomic_bool remoteEraseSent_ { false };

    // For the destructor: the job must be over before this object goes. The same condition
    // wakes an opening that waits to try again, when a stop is requested.
    std::mutex mutex_;
    std::condition_variable jobEnded_;
    bool jobRunning_ = false;
    Mailbox mailbox_; // the job's calls to this thread; last, so that it goes first
};
