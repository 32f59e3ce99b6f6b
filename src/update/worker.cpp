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

// The runner's own diagnostic of a failure that escaped its job, for standard error: its message,
// never a type's name, as the front ends say it.
QString diagnosticText(const EscapedFailure &failure)
{
    switch (failure.kind) {
    case EscapedFailure::Kind::Message:
        return failure.message;
    case EscapedFailure::Kind::OutOfMemory:
        return QStringLiteral("out of memory");
    case EscapedFailure::Kind::Internal:
        break;
    }
    return QStringLiteral("an internal error of the program");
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
        failure.value = QStringLiteral("(no message)");
    }
    // In words: the type stays in `kind`, for receivers that tell failures apart.
    failure.escaped = currentEscapedFailure();
    failure.description = diagnosticText(failure.escaped);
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
            const WorkerError failure = describeCurrentFailure();
            if (describesFailures_) {
                std::fprintf(stderr, "%s\n", failure.description.toLocal8Bit().constData());
                std::fflush(stderr);
            }
            Q_EMIT signals->error(failure);
        }
    } catch (...) {
        // Even reporting the failure failed (out of memory); finished must still come.
    }
    Q_EMIT signals->finished();
}
