#include "portopening.h"

#include "platform/errortext.h"
#include "platform/handoff.h"
#include "serial/portprovider.h"

#include <QThreadPool>

#include <mutex>

// What the opening's thread and the object share. The thread posts its result under the lock,
// and the object, before it goes, takes the lock to say nobody waits any more: so a result is
// posted to a live object or not at all.
struct PortOpening::Shared {
    std::mutex mutex;
    bool abandoned = false;
    StopToken stop;
};

PortOpening::PortOpening(PortAddress address, UpdateSession::Opener open, QObject *parent)
    : QObject(parent), address_(std::move(address)), open_(std::move(open)),
      shared_(std::make_shared<Shared>())
{
    if (!open_)
        open_ = [](const PortAddress &port, const StopToken &stop) { return openSerialPort(port, &stop); };
}

PortOpening::~PortOpening()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->abandoned = true;
    shared_->stop.request();
}

void PortOpening::start(QThreadPool *pool)
{
    if (started_)
        return;
    started_ = true;
    startInPool(pool, [this, shared = shared_, address = address_, open = open_] {
        std::unique_ptr<SerialPort> port;
        std::optional<SerialError> failure;
        std::optional<EscapedFailure> other;
        try {
            port = open(address, shared->stop);
        } catch (const SerialError &e) {
            failure = e;
        } catch (...) {
            other = currentEscapedFailure();
        }
        std::unique_lock<std::mutex> lock(shared->mutex);
        if (shared->abandoned) {
            lock.unlock();
            if (port) {
                try {
                    port->close();
                } catch (...) { // nobody is left to tell
                }
            }
            return;
        }
        // Shared ownership only for the copy into the queued call; the object takes the port.
        auto result = std::make_shared<std::unique_ptr<SerialPort>>(std::move(port));
        mailbox_.post([this, result, failure, other] {
            if (done_)
                return;
            done_ = true;
            port_ = std::move(*result);
            failure_ = failure;
            otherFailure_ = other;
            Q_EMIT finished();
        });
    });
}

void PortOpening::requestStop()
{
    if (!started_ || done_)
        return;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->abandoned = true;
        shared_->stop.request();
    }
    done_ = true;
    stopped_ = true;
    QMetaObject::invokeMethod(this, &PortOpening::finished, Qt::QueuedConnection);
}
