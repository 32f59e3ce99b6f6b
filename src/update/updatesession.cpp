#include "updatesession.h"

#include "remoteupdate.h"

#include "platform/handoff.h"
#include "serial/portname.h"
#include "serial/portprovider.h"

#include <QThreadPool>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::chrono::milliseconds kOpenRetry { 200 };

// What a port that has just appeared says while udev and ModemManager are still at it.
bool worthRetrying(SerialError::Kind kind)
{
    using Kind = SerialError::Kind;
    return kind == Kind::Busy || kind == Kind::Denied || kind == Kind::Missing;
}

PortJob jobOf(UpdateMode mode)
{
    return mode == UpdateMode::Read || mode == UpdateMode::VerifyOnly ? PortJob::Reading : PortJob::Changing;
}

} // namespace

UpdateSession::UpdateSession(Options options, QObject *parent) : QObject(parent), options_(std::move(options))
{
    qRegisterMetaType<UpdateEvent>();
    if (!options_.open)
        options_.open = [](const PortAddress &address, const StopToken &stop) {
            return openSerialPort(address, &stop);
        };
}

UpdateSession::~UpdateSession()
{
    requestStop();
    keeperGone();
    std::unique_lock<std::mutex> lock(mutex_);
    jobEnded_.wait(lock, [this] { return !jobRunning_; });
}

void UpdateSession::handOver(std::unique_ptr<SerialPort> port)
{
    port_ = std::move(port);
    handedOver_ = true;
}

void UpdateSession::requestStop()
{
    stop_.request();
}

void UpdateSession::copyKept(bool kept)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!awaitingCopy_ || copyAnswer_)
        return;
    copyAnswer_ = kept;
    copyAnswered_.notify_all();
}

void UpdateSession::keeperGone()
{
    std::lock_guard<std::mutex> lock(mutex_);
    keeperGone_ = true;
    copyAnswered_.notify_all();
}

void UpdateSession::post(std::function<void()> action)
{
    mailbox_.post(std::move(action));
}

// On the job's thread. A phase goes only when it changes, and a value only when it moves the bar
// within its pass: a large image repeats each percent over several chunks, and every post is a
// queued event that wakes this object's thread.
void UpdateSession::tell(const UpdateEvent &event)
{
    if (const auto *change = std::get_if<PhaseChange>(&event)) {
        if (phase_ == change->phase)
            return;
        phase_ = change->phase;
        if (change->phase == UpdatePhase::Erasing)
            eraseSent_.store(true);
    } else if (std::holds_alternative<PassStart>(event)) {
        inPass_ = true;
        sentPercent_ = -1;
    } else if (const auto *value = std::get_if<Progress>(&event)) {
        if (!options_.wantsProgress || !inPass_ || value->percent == sentPercent_)
            return;
        sentPercent_ = value->percent;
    }
    post([this, event] { Q_EMIT this->event(event); });
}

void UpdateSession::start(QThreadPool *pool)
{
    if (Worker *worker = job())
        worker->startIn(pool);
}

void UpdateSession::start(PoolLaunch &launch)
{
    if (Worker *worker = job())
        worker->startIn(launch);
}

// The job that runs the session, made once; null after the first time.
Worker *UpdateSession::job()
{
    if (started_)
        return nullptr;
    started_ = true;
    clock_.start();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobRunning_ = true;
    }
    auto *worker = new Worker([this](const ConsoleCallback &, const ProgressCallback &) {
        // Whatever way the job leaves, the destructor may go on once it has.
        struct Ended {
            UpdateSession *session;
            ~Ended()
            {
                std::lock_guard<std::mutex> lock(session->mutex_);
                session->jobRunning_ = false;
                session->jobEnded_.notify_all();
            }
        } ended { this };
        run();
    });
    // The front ends say a failure in their own words, from the outcome.
    worker->setDescribesFailures(false);
    connect(worker->signals, &WorkerSignals::error, this, &UpdateSession::jobFailed);
    connect(worker->signals, &WorkerSignals::finished, this, &UpdateSession::jobFinished);
    return worker;
}

// On the job's thread.
void UpdateSession::run()
{
    if (!handedOver_ && runRemote())
        return;
    const bool read = options_.mode == UpdateMode::Read;
    if (!read && !options_.image) {
        // Nothing to write: said as the sequence says it, before any port.
        tell(Step { StepId::UpdatingFirmware });
        tell(Step { StepId::NoPortOrFile });
        UpdateOutcome outcome;
        outcome.kind = UpdateOutcome::Kind::RefusedFile;
        jobOutcome_ = outcome;
        return;
    }
    // A refused file needs no port: the update says so and ends.
    const bool refused = !read && !options_.image->ok();
    if (!handedOver_ && !refused) {
        tell(PhaseChange { UpdatePhase::Opening });
        if (!open())
            return;
    }
    ClosedPort none;
    SerialPort &port = port_ ? *port_ : none;
    // Another program that finds the port held then tells its user that an update is under way
    // here, to be waited for; the window keeps the port open after it.
    struct Announced {
        SerialPort &port;
        ~Announced()
        {
            if (port.isOpen())
                port.announceJob(PortJob::None);
        }
    } announced { port };
    if (port.isOpen())
        port.announceJob(jobOf(options_.mode));
    runAttempts(port);
    noticeHeldBack(port);
}

// On the job's thread: says once per port that its server holds replies back.
void UpdateSession::noticeHeldBack(SerialPort &port)
{
    if (!port.takeHeldBackReply())
        return;
    const NetworkName &name = options_.port.network;
    tell(Notice { Notice::Id::HeldBackReplies, name.where(), name.protocol == NetworkProtocol::Rfc2217,
                  name.port });
}

// On the job's thread.
bool UpdateSession::runRemote()
{
    if (options_.port.scheme().opensHere())
        return false;
    const bool read = options_.mode == UpdateMode::Read;
    const std::shared_ptr<const ImageReading> &image = options_.image;
    if (!read && (!image || !image->ok()))
        return false; // refused here, as a local update refuses it: before any port
    const SshName &name = options_.port.ssh;
    if (!name.ok()) {
        UpdateOutcome outcome;
        outcome.kind = UpdateOutcome::Kind::PortUnavailable;
        outcome.stage = UpdateOutcome::Stage::Open;
        outcome.portFailure = SerialError(options_.port, QStringLiteral("open"), SerialError::Kind::Other,
                                          EINVAL, SerialError::Cause::BadName);
        jobOutcome_ = outcome;
        return true;
    }
    // The far side runs this very session with the same choices; its copies of the flash come
    // back and are written here, as a local read's are.
    RemoteRequest request;
    request.mode = options_.mode;
    if (!read)
        request.reading = *image;
    request.attempts = std::max(1, options_.attempts);
    request.flashCopy = options_.flashCopy;
    request.flashCopyLength = options_.flashCopy.isEmpty() ? 0 : options_.flashCopyLength;
    tell(PhaseChange { UpdatePhase::Opening });
    jobOutcome_ = runRemoteUpdate(
        name, request, stop_, [this](const UpdateEvent &event) { tell(event); },
        [this](const QByteArray &flash) { return !keepCopy(flash).has_value(); });
    return true;
}

// On the job's thread: false, with the outcome set, when there is no port to update through.
bool UpdateSession::open()
{
    UpdateOutcome outcome;
    outcome.stage = UpdateOutcome::Stage::Open;
    for (;;) {
        if (stopRequested()) {
            outcome.kind = UpdateOutcome::Kind::Stopped;
            jobOutcome_ = outcome;
            return false;
        }
        try {
            port_ = options_.open(options_.port, stop_);
            // A stop that came while the port opened: the radio is not addressed at all.
            if (!stopRequested())
                return true;
            continue;
        } catch (const SerialError &e) {
            if (stopRequested())
                continue;
            const auto patience = options_.openPatience.count();
            if (worthRetrying(e.kind()) && clock_.elapsed() + kOpenRetry.count() <= patience) {
                stop_.waitFor(kOpenRetry);
                continue;
            }
            outcome.kind = UpdateOutcome::Kind::PortUnavailable;
            outcome.portFailure = e;
            outcome.portError = e.kind();
            jobOutcome_ = outcome;
            return false;
        }
    }
}

void UpdateSession::jobFailed(const WorkerError &failure)
{
    failure_ = failure;
}

void UpdateSession::jobFinished()
{
    // The job's last act took this lock: taking it here too shows ThreadSanitizer that what the job
    // wrote is complete (Qt's queued signal is a hand-off it cannot see).
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    UpdateOutcome outcome = jobOutcome_.value_or(UpdateOutcome {});
    if (failure_) {
        // Anything that escaped the job (out of memory, say) is a failed update.
        outcome.kind = UpdateOutcome::Kind::Failed;
        outcome.escaped = failure_->escaped;
    }
    seconds_ = clock_.elapsed() / 1000.0;
    outcome_ = outcome;
    Q_EMIT finished();
}
