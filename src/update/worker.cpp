#include "worker.h"

#include "platform/errortext.h"

#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>

namespace {

QString demangle(const char *name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void *)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                     std::free);
    return QString::fromLatin1(status == 0 && readable ? readable.get() : name);
}

// Must be called inside a catch block.
WorkerError describeCurrentFailure()
{
    WorkerError failure;
    failure.exception = std::current_exception();
    try {
        throw;
    } catch (const std::exception &e) {
        failure.kind = demangle(typeid(e).name());
        failure.value = QString::fromLocal8Bit(e.what());
    } catch (...) {
        const std::type_info *type = abi::__cxa_current_exception_type();
        failure.kind = type ? demangle(type->name()) : QStringLiteral("unknown");
        failure.value = QString(); // nothing but a type
    }
    failure.escaped = currentEscapedFailure();
    return failure;
}

} // namespace

WorkerSignals::WorkerSignals() = default;

WorkerSignals::~WorkerSignals()
{
    ended_.acquire();
}

Worker::Worker(Job job)
    : signals(new WorkerSignals), job_(std::move(job)),
      console_callback([s = signals](const QString &line) { Q_EMIT s->console(line); }),
      progress_callback([s = signals](int value) { Q_EMIT s->progress(value); })
{
    // Queued delivery copies the payload, so its type must be known by then.
    qRegisterMetaType<WorkerError>("WorkerError");
}

Worker::~Worker()
{
    // Runs on the pool thread; the signals object belongs to the creating thread.
    signals->ended_.release();
    signals->deleteLater();
}

void Worker::startIn(QThreadPool *pool)
{
    handOff_.release();
    pool->start(this);
}

void Worker::startIn(PoolLaunch &launch)
{
    handOff_.release();
    launch.add(this);
}

void Worker::run()
{
    handOff_.acquire();
    try {
        try {
            const QVariant value = job_(console_callback, progress_callback);
            Q_EMIT signals->result(value);
        } catch (...) {
            Q_EMIT signals->error(describeCurrentFailure());
        }
    } catch (...) {
        // Even reporting the failure failed (out of memory); finished must still come.
    }
    Q_EMIT signals->finished();
}
