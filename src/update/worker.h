#pragma once

#include "platform/consoleline.h"
#include "platform/errortext.h"
#include "platform/handoff.h"

#include <QMetaType>
#include <QObject>
#include <QRunnable>
#include <QString>
#include <QVariant>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

class QThreadPool;

// A failure that escaped a job: its type, its message, the text written to standard error (in
// words, never the type's name: see failureText), and the exception itself, for receivers that
// tell failures apart by type (rethrow and catch).
struct WorkerError {
    QString kind;
    QString value;
    QString description;
    EscapedFailure escaped; // the same as data, for a front end to word
    std::exception_ptr exception;
};
Q_DECLARE_METATYPE(WorkerError)

// Lives on the creating thread; every emission reaches receivers there by queued delivery,
// in the order emitted, finished last.
class WorkerSignals : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void finished();
    void error(const WorkerError &failure);
    void result(const QVariant &value);
    void console(const QString &line);
    void progress(int value);

public:
    ~WorkerSignals() override;

private:
    friend class Worker;
    WorkerSignals();
    HandOff ended_; // from the worker's last emission to this object's deletion
};

// Runs one job once on a pool thread. The job is called with its positional arguments followed
// by console_callback and progress_callback, each call of which becomes one emission of the
// worker's signals. Whatever the job throws is caught, described on standard error and carried
// by `error`; `finished` always comes last. The pool owns and deletes the worker once it has run
// (auto-delete stays on).
class Worker : public QRunnable {
public:
    using Job = std::function<QVariant(const ConsoleCallback &, const ProgressCallback &)>;

    explicit Worker(Job job);

    template <typename F, typename... Args>
    explicit Worker(F job, Args... args) : Worker(bind(std::move(job), std::move(args)...))
    {
    }

    ~Worker() override;

    void run() override;

    // pool->start(this), with what was written before visible to the job (see HandOff).
    void startIn(QThreadPool *pool);
    // The same, as one of the launch's runnables.
    void startIn(PoolLaunch &launch);

    // Whether run() writes a failure's description to standard error, as it does by default; a
    // front end that words the failure itself turns it off. Before QThreadPool::start() only.
    void setDescribesFailures(bool describe) { describesFailures_ = describe; }

    // Connect to these before handing the worker to QThreadPool::start().
    WorkerSignals *const signals;

private:
    template <typename F, typename... Args> static Job bind(F job, Args... args)
    {
        return [job = std::move(job), args...](const ConsoleCallback &console,
                                               const ProgressCallback &progress) -> QVariant {
            using R = std::invoke_result_t<const F &, const Args &..., const ConsoleCallback &,
                                           const ProgressCallback &>;
            if constexpr (std::is_void_v<R>) {
                std::invoke(job, args..., console, progress);
                return {};
            } else {
                return QVariant::fromValue(std::invoke(job, args..., console, progress));
            }
        };
    }

    Job job_;
    bool describesFailures_ = true;
    ConsoleCallback console_callback;
    ProgressCallback progress_callback;
    HandOff handOff_;
};
