#include "portjob.h"

#include "exitcodes.h"
#include "serial/portprovider.h"

#include <QThreadPool>
#include <QTimer>

#include <cerrno>

namespace {

constexpr std::chrono::milliseconds kOpenRetry { 200 };

// What a port that has just appeared says while udev and ModemManager are still at it.
bool worthRetrying(int osError)
{
    return osError == EBUSY || osError == EACCES || osError == EPERM || osError == ENOENT;
}

} // namespace

PortJob::PortJob(const QString &port, const QString &firmware, QThreadPool *pool,
                 std::chrono::milliseconds openPatience, QObject *parent)
    : QObject(parent), port_(port), firmware_(firmware), pool_(pool), openPatience_(openPatience),
      // Lines from the radio layer leave the update's thread by the same queued road as the
      // job's own, so they arrive in the order produced.
      updater_([this](const QString &text) {
          QMetaObject::invokeMethod(
              this, [this, text] { Q_EMIT line(text); }, Qt::QueuedConnection);
      })
{
    updater_.passStarted = [this](UpdatePass pass) {
        QMetaObject::invokeMethod(
            this,
            [this, pass] {
                pass_ = pass;
                passStarted_ = true;
                Q_EMIT progress(pass, -1);
            },
            Qt::QueuedConnection);
    };
}

void PortJob::start()
{
    clock_.start();
    // From the event loop, so that even an instant ending reaches a receiver that is listening.
    QTimer::singleShot(0, this, &PortJob::tryOpen);
}

void PortJob::requestStop()
{
    stopRequested_ = true;
    updater_.requestStop();
}

void PortJob::tryOpen()
{
    if (stopRequested_) {
        finish(Interrupted, QStringLiteral("stopped before the port was opened"));
        return;
    }
    try {
        updater_.orvikQuorvel = openSerialPort(port_);
    } catch (const SerialError &e) {
        if (worthRetrying(e.osError()) && clock_.elapsed() + kOpenRetry.count() <= openPatience_.count()) {
            QTimer::singleShot(kOpenRetry, this, &PortJob::tryOpen);
            return;
        }
        const QString advice = openFailureAdvice(e);
        Q_EMIT failure(QStringLiteral("cannot open %1: %2").arg(port_, advice));
        finish(PortUnavailable, QStringLiteral("port unavailable: %1").arg(advice));
        return;
    }
    runUpdate();
}

void PortJob::runUpdate()
{
    auto *worker = new Worker(&FirmwareUpdater::updateFirmware, &updater_, firmware_);
    connect(worker->signals, &WorkerSignals::console, this, [this](const QString &text) {
        // The job clears the stop request before its first line: a stop asked for earlier is
        // asked for again, so that no signal is lost to the start of the job.
        if (stopRequested_)
            updater_.requestStop();
        Q_EMIT line(text);
    });
    connect(worker->signals, &WorkerSignals::progress, this, [this](int percent) {
        if (passStarted_) // the erase's 0 comes before any pass
            Q_EMIT progress(pass_, percent);
    });
    connect(worker->signals, &WorkerSignals::error, this, [this](const WorkerError &e) { failure_ = e; });
    connect(worker->signals, &WorkerSignals::finished, this, [this] {
        const bool deviceFailed = failure_ && serialErrorIn(failure_->exception);
        if (deviceFailed)
            Q_EMIT failure(QStringLiteral("the device failed: %1").arg(failure_->value));
        // Anything else that escaped the job (out of memory, say) is a failed update.
        const UpdateOutcome &outcome = updater_.outcome();
        finish(failure_ && !deviceFailed ? int(UpdateFailed) : exitCodeFor(outcome), outcomeText(outcome));
    });
    pool_->start(worker);
}

void PortJob::finish(int exitCode, const QString &outcome)
{
    result_ = PortResult { port_, exitCode, outcome, clock_.elapsed() / 1000.0 };
    Q_EMIT finished();
}
