#pragma once

#include "platform/mailbox.h"
#include "platform/stoptoken.h"
#include "serial/portname.h"
#include "serial/serialport.h"
#include "update/firmwareimage.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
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

class FirmwareUpdater;
class PoolLaunch;
class QThreadPool;

// One radio's whole update, as every front end runs it: the window, orvik-flash with one or
// several ports, the station and the far side of an ssh:// port. It keeps the thread, the port's
// opening and the attempts; each attempt is one FirmwareUpdater that borrows the port, the run's
// image and the stop request. Everything the update tells reaches the front end as events, and
// how it ended as an outcome: the front end words both. It all runs on a thread of the pool given
// to start(), so that no front end ever waits on a port and a stalled port holds up no other.
//
// The object lives on the thread that made it, and its signals reach receivers there in the
// order the update produced them, finished() last. Every member is for that thread, except
// requestStop(), stopRequested(), eraseSent(), copyKept() and keeperGone(), which are safe from
// any thread.
class UpdateSession : public QObject {
    Q_OBJECT
public:
    // Opens a port by its address; may watch `stop` to give up early. Throws SerialError.
    using Opener =
        std::function<std::unique_ptr<SerialPort>(const PortAddress &address, const StopToken &stop)>;

    struct Options {
        // What to open, when no port is handed over; an ssh:// address has that machine's
        // orvik-flash run the update, with the same events and outcome. Its name is the one the
        // lines and records show.
        PortAddress port;
        // The firmware file's name as given, for the records; the run reads it once, into `image`.
        QString firmware;
        // The run's one reading of the firmware file, for every radio of the run; none for a read
        // of the flash, or when no file was chosen (the update then says so and ends).
        std::shared_ptr<const ImageReading> image;
        ImageFormat format = ImageFormat::Auto; // what the file was asked to be read as
        UpdateMode mode = UpdateMode::Update;   // what the update does with the flash
        // How long a port that is busy, not yet permitted or not yet there is tried again (a
        // freshly plugged adapter); 0 for a single try.
        std::chrono::milliseconds openPatience { 0 };
        Opener open; // default: openSerialPort
        // How the update's waits are waited: the bootloader's start and the pause between attempts.
        // Default: on the port, ended at once by a stop or an unplug.
        PauseFunction pause;
        // How many times in all the whole update is run while it fails with the radio still
        // reachable (see worthAnotherAttempt), a second apart.
        int attempts = 1;
        // The file that `flashCopyLength` bytes of the radio's flash from the load address go
        // into: with mode Read instead of an update, otherwise as a backup before the first erase
        // of the run (none when empty). Raw, or Intel HEX when the name ends in .hex; the name only
        // ever holds a whole copy.
        QString flashCopy;
        qint64 flashCopyLength = 0;
        // Whether the front end shows progress: without it, no value is sent.
        bool wantsProgress = true;
        // Where the copies of the flash go instead of the file `flashCopy` on this machine (which
        // then only names the copy in the events): the far side of an ssh:// port hands each back
        // to the machine whose file it is. Called on this object's thread, in order with the
        // events; the update waits until copyKept() says whether the copy is in its file, and a
        // backup not kept ends it before the erase. Default: none, the file is written here.
        std::function<void(const QByteArray &flash)> copyKeeper;
    };

    explicit UpdateSession(Options options, QObject *parent = nullptr);
    // A session still running is stopped at its next stop point and waited for.
    ~UpdateSession() override;

    // Use this port instead of opening one; it may be absent or closed (the update then refuses
    // to start). Before start() only.
    void handOver(std::unique_ptr<SerialPort> port);
    // Once only, after connecting to the signals.
    void start(QThreadPool *pool);
    // The same, with the job run as one of a launch's (several sessions starting together).
    void start(PoolLaunch &launch);

    // Takes effect at once during the opening and the waits, otherwise at the update's next stop
    // point; never lost, whenever it comes. A stop before the erase sends nothing more.
    void requestStop();
    bool stopRequested() const { return stop_.requested(); }
    // The answer to the copyKeeper's copy: whether it is in its file. Safe from any thread; one
    // that comes while no copy waits for it is no answer.
    void copyKept(bool kept);
    // The keeper will answer no more: the copy awaited and every later one are not kept. Safe
    // from any thread.
    void keeperGone();
    bool eraseSent() const { return eraseSent_.load(); }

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
    const ImageReading *reading() const { return options_.image.get(); }
    // The bytes of the radio's flash that a read copied into its file, once finished() has come.
    const QByteArray &copiedBytes() const { return copied_; }
    // The SHA-256 of the file a copy of the flash wrote, as it went to the disk (Intel HEX text
    // or raw), once finished() has come; empty when none was written.
    const QByteArray &copyFileSha256() const { return copyFileSha256_; }
    // The port the update used, back to its owner, once finished() has come; null when it
    // never opened.
    std::unique_ptr<SerialPort> takePort() { return std::move(port_); }

Q_SIGNALS:
    // What the update tells, in order: a phase only when it changes, progress only within its
    // pass and only when its value changes.
    void event(const UpdateEvent &event);
    void finished();

private:
    Worker *job();
    void run();
    bool open();
    // The update, run again as Options::attempts allows (updatesessionattempts.cpp).
    void runAttempts(SerialPort &port);
    // The backup before the first erase of the run: nothing to go on, or how the update ends.
    std::optional<UpdateOutcome::Kind> backUp(FirmwareUpdater &updater);
    // A read's bytes into its file: nothing when they are there, else how the read ends.
    std::optional<UpdateOutcome::Kind> keepCopy(const QByteArray &bytes);
    // The same through the copyKeeper, waiting for its answer.
    std::optional<UpdateOutcome::Kind> keepElsewhere(const QByteArray &bytes);
    // A port that is not opened here (ssh://): the update runs on its machine. False for a port
    // that opens here.
    bool runRemote();
    void noticeHeldBack(SerialPort &port);
    void jobFailed(const WorkerError &failure);
    void jobFinished();
    // From the job's thread: to this object's thread, behind everything posted before.
    void tell(const UpdateEvent &event);
    void post(std::function<void()> action);

    Options options_;
    StopToken stop_;
    std::unique_ptr<SerialPort> port_;        // this object's while no job runs; the job's while it does
    std::optional<UpdateOutcome> jobOutcome_; // set by the job before it ends
    std::optional<WorkerError> failure_;
    std::optional<UpdateOutcome> outcome_;
    QByteArray copied_; // the job's until it ends
    bool started_ = false;
    bool handedOver_ = false;
    QElapsedTimer clock_;
    double seconds_ = 0;
    std::atomic_bool eraseSent_ { false };
    // The job's thread only: the phase under way, whether a pass is, its last value sent, and
    // whether the run's backup is in its file.
    std::optional<UpdatePhase> phase_;
    bool inPass_ = false;
    int sentPercent_ = -1;
    // The attempt under way, and the one that made the run's backup, or 0: the job's thread only.
    int attempt_ = 0;
    int backupAttempt_ = 0;
    QByteArray copyFileSha256_; // as said; the job's thread until finished()

    // For the destructor: the job must be over before this object goes.
    std::mutex mutex_;
    std::condition_variable jobEnded_;
    bool jobRunning_ = false;
    // A copy with the copyKeeper: whether the job waits for its answer, the answer, and whether
    // none will come any more (all under mutex_).
    std::condition_variable copyAnswered_;
    bool awaitingCopy_ = false;
    std::optional<bool> copyAnswer_;
    bool keeperGone_ = false;
    Mailbox mailbox_; // the job's calls to this thread; last, so that it goes first
};
