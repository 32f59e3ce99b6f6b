#include "updatesession.h"

#include "remoteupdate.h"

#include "serial/portname.h"
#include "serial/portprovider.h"

#include <QMetaMethod>
#include <QThreadPool>

#include <thread>

namespace {

constexpr std::chrono::milliseconds kOpenRetry { 200 };

// What a port that has just appeared says while udev and ModemManager are still at it.
bool worthRetrying(SerialError::Kind kind)
{
    using Kind = SerialError::Kind;
    return kind == Kind::Busy || kind == Kind::Denied || kind == Kind::Missing;
}

// What to change where a network server holds replies back; ser2net is what our README sets up.
QString heldBackNotice(const QString &port)
{
    const NetworkName name = parseNetworkName(port);
    const QString accepter = name.protocol == NetworkProtocol::Rfc2217
                                 ? QStringLiteral("telnet(rfc2217),tcp(nodelay),%1").arg(name.port)
                                 : QStringLiteral("tcp(nodelay),%1").arg(name.port);
    // Nothing here knows what answers at that address: ser2net itself, or a relay in front of it
    // (an ssh tunnel) whose port is no port of ser2net's.
    return QStringLiteral(
               "Note: replies from the server at %1 come in parts held back by Nagle's algorithm "
               "(in that server or one behind it), which slows every exchange. If it is ser2net, "
               "write that connection's accepter as \"accepter: %2\"; if it relays to ser2net (an "
               "ssh tunnel, say), write nodelay in ser2net's accepter there, with the port ser2net "
               "listens on.")
        .arg(name.where(), accepter);
}

PortJob jobOf(UpdateMode mode)
{
    return mode == UpdateMode::Read || mode == UpdateMode::VerifyOnly ? PortJob::Reading : PortJob::Changing;
}

} // namespace

UpdateSession::UpdateSession(Options options, QObject *parent)
    : QObject(parent), options_(std::move(options)),
      // The radio layer's lines take the same queued road as the sequence's own, so that they
      // arrive in the order produced.
      updater_([this](const ConsoleLine &l) { post([this, l] { Q_EMIT line(l); }); },
               announcedSleep(options_.sleep))
{
    qRegisterMetaType<ConsoleLine>();
    qRegisterMetaType<UpdatePass>();
    qRegisterMetaType<UpdatePhase>();
    updater_.setFormat(options_.format);
    updater_.setMode(options_.mode);
    updater_.setImage(options_.image);
    if (!options_.open)
        options_.open = [](const PortAddress &address, const std::atomic_bool &stop) {
            return openSerialPort(address, &stop);
        };
    updater_.passStarted = [this](UpdatePass pass) {
        enterPhase(pass == UpdatePass::Write ? UpdatePhase::Writing : UpdatePhase::Verifying);
        jobInPass_ = true;
        sentPercent_ = -1;
        post([this, pass] {
            pass_ = pass;
            Q_EMIT passStarted(pass);
        });
    };
}

UpdateSession::~UpdateSession()
{
    requestStop();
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
    updater_.requestStop();
    // Wakes an opening that waits to try a busy port again.
    std::lock_guard<std::mutex> lock(mutex_);
    jobEnded_.notify_all();
}

void UpdateSession::post(std::function<void()> action)
{
    mailbox_.post(std::move(action));
}

void UpdateSession::enterPhase(UpdatePhase phase, std::chrono::seconds wait)
{
    if (phaseSent_ && phase == phase_)
        return;
    phase_ = phase;
    phaseSent_ = true;
    post([this, phase, wait] { Q_EMIT phaseChanged(phase, wait); });
}

FirmwareUpdater::SleepFunction UpdateSession::announcedSleep(FirmwareUpdater::SleepFunction sleep)
{
    return [this, sleep = std::move(sleep)](std::chrono::seconds s) {
        enterPhase(UpdatePhase::WaitingForBootloader, s);
        // On the port: a stop or an unplug ends the wait at once.
        if (sleep)
            sleep(s);
        else
            updater_.pauseOnPort(s);
        enterPhase(UpdatePhase::Contacting); // the sync follows the wait
    };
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
    // The front end has connected what it listens to by now; orvik-flash -q takes no progress.
    progressWanted_ = isSignalConnected(QMetaMethod::fromSignal(&UpdateSession::progress));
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
    // A value goes out only when it moves the bar, and only when someone listens: a large image
    // repeats each percent over several chunks, and every post is a queued event that wakes
    // this object's thread.
    const ProgressCallback percents = [this](int percent) {
        // The erase's 0 comes as the erase is sent, before the first pass.
        if (phase_ != UpdatePhase::Writing && phase_ != UpdatePhase::Verifying)
            enterPhase(UpdatePhase::Erasing);
        noticeHeldBack(updater_.orvikQuorvel.get());
        if (!progressWanted_ || !jobInPass_ || percent == sentPercent_)
            return;
        sentPercent_ = percent;
        post([this, percent] { Q_EMIT progress(pass_, percent); });
    };
    if (!handedOver_ && runRemote(percents))
        return;
    // A refused file needs no port: the update says so and ends.
    const bool refused = options_.image && !options_.image->ok();
    if (!handedOver_ && !refused) {
        enterPhase(UpdatePhase::Opening);
        if (!open())
            return;
    }
    enterPhase(UpdatePhase::Contacting);
    updater_.orvikQuorvel = std::move(port_);
    // Another program that finds the port held then tells its user that an update is under way
    // here, to be waited for; the window keeps the port open after it.
    struct Announced {
        SerialPort *port;
        ~Announced()
        {
            if (port && port->isOpen())
                port->announceJob(PortJob::None);
        }
    } announced { updater_.orvikQuorvel.get() };
    if (announced.port && announced.port->isOpen())
        announced.port->announceJob(jobOf(options_.mode));
    const LineCallback lines = [this](const ConsoleLine &l) { post([this, l] { Q_EMIT line(l); }); };
    try {
        runAttempts(lines, percents);
    } catch (...) {
        port_ = std::move(updater_.orvikQuorvel);
        jobOutcome_ = readOutcome_.value_or(updater_.outcome());
        jobOutcome_->attempts = attemptsMade_;
        throw; // the runner's failure path: jobFailed, then jobFinished
    }
    port_ = std::move(updater_.orvikQuorvel);
    noticeHeldBack(port_.get());
    jobOutcome_ = readOutcome_.value_or(updater_.outcome());
    jobOutcome_->attempts = attemptsMade_;
    if (stoppedBetweenAttempts_)
        jobOutcome_->kind = UpdateOutcome::Kind::Stopped;
}

// On the job's thread: says once per port that its server holds replies back.
void UpdateSession::noticeHeldBack(SerialPort *port)
{
    if (port && port->takeHeldBackReply())
        post([this, text = heldBackNotice(port->name())] { Q_EMIT line({ LineKind::Notice, text }); });
}

// On the job's thread.
bool UpdateSession::runRemote(const ProgressCallback &percents)
{
    if (!options_.port.isSsh())
        return false;
    std::shared_ptr<const ImageReading> image = options_.image;
    if (!image)
        image = std::make_shared<const ImageReading>(readFirmwareFile(options_.firmware, options_.format));
    if (!image->ok()) {
        // Refused here, as a local update refuses it: before any port.
        options_.image = image;
        updater_.setImage(image);
        return false;
    }
    const SshName &name = options_.port.ssh;
    if (!name.ok()) {
        UpdateOutcome outcome;
        outcome.kind = UpdateOutcome::Kind::PortUnavailable;
        outcome.stage = UpdateOutcome::Stage::Open;
        outcome.reason = outcome.description = name.error;
        jobOutcome_ = outcome;
        return true;
    }
    remoteReading_ = image;
    enterPhase(UpdatePhase::Opening);
    RemoteEvents events;
    events.line = [this](const ConsoleLine &l) { post([this, l] { Q_EMIT line(l); }); };
    events.phase = [this](UpdatePhase phase, std::chrono::seconds wait) {
        if (phase == UpdatePhase::Erasing)
            remoteEraseSent_.store(true);
        enterPhase(phase, wait);
    };
    events.pass = updater_.passStarted;
    events.progress = percents;
    jobOutcome_ = runRemoteUpdate(name, *image, options_.mode, updater_.stopFlag.flag(), events);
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
            port_ = options_.open(options_.port, updater_.stopFlag.flag());
            // A stop that came while the port opened: the radio is not addressed at all.
            if (!stopRequested())
                return true;
            continue;
        } catch (const SerialError &e) {
            if (stopRequested())
                continue;
            const auto patience = options_.openPatience.count();
            if (worthRetrying(e.kind()) && clock_.elapsed() + kOpenRetry.count() <= patience) {
                std::unique_lock<std::mutex> lock(mutex_);
                jobEnded_.wait_for(lock, kOpenRetry, [this] { return stopRequested(); });
                continue;
            }
            outcome.kind = UpdateOutcome::Kind::PortUnavailable;
            outcome.reason = openFailureAdvice(e);
            outcome.portProblem = e.problem();
            outcome.description = QString::fromLocal8Bit(e.what());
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
    if (failure_ && !serialErrorIn(failure_->exception)) {
        // Anything else that escaped the job (out of memory, say) is a failed update.
        outcome.kind = UpdateOutcome::Kind::Failed;
        outcome.reason = outcome.description = failure_->description;
    }
    seconds_ = clock_.elapsed() / 1000.0;
    // Known before the lines that say it, so that a receiver can tell them from the update's own.
    outcome_ = outcome;
    if (options_.endingLines) {
        for (const QString &text : outcomeErrorLines(outcome))
            Q_EMIT line({ LineKind::Error, text });
        Q_EMIT line({ LineKind::Outcome, radioStateLine(outcome) });
    }
    Q_EMIT finished();
}
