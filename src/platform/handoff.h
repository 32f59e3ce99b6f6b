#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QRunnable;
class QThreadPool;

// What one thread wrote before it handed work to another, made visible as such to
// ThreadSanitizer. Debian's Qt is not built with the sanitizer, so QThreadPool's own hand-off
// (futexes inside Qt) is invisible to it, and everything a job reads that was written before
// QThreadPool::start() would look like a race. release() last before the hand-off, acquire()
// first on the receiving thread: an atomic store and load, nearly free without the sanitizer.
class HandOff {
public:
    void release() { ready_.store(true, std::memory_order_release); }
    void acquire() const { static_cast<void>(ready_.load(std::memory_order_acquire)); }

private:
    std::atomic<bool> ready_ { false };
};

// QThreadPool::start(QRunnable::create(job)), with the hand-off visible.
void startInPool(QThreadPool *pool, std::function<void()> job);

// Starts many runnables on pools together. The caller starts only the first; each starts the
// next two on its own thread before it runs, so that the threads are created and woken by many
// threads at once, and runnable k goes to pool k modulo their number, since a pool creates its
// threads under its own lock. One thread starting a thousand, one after another, takes most of
// a second on a virtual machine, where every creation and wake-up costs it a fraction of a
// millisecond.
class PoolLaunch {
public:
    explicit PoolLaunch(std::vector<QThreadPool *> pools);

    // Taken as QThreadPool::start() takes it, auto-deletion included. Before start() only.
    void add(QRunnable *runnable);
    // Once, after the last add().
    void start();

private:
    struct Shared {
        std::vector<QThreadPool *> pools;
        std::vector<QRunnable *> runnables;
    };
    static void startAt(const std::shared_ptr<const Shared> &shared, std::size_t index);

    std::shared_ptr<Shared> shared_;
};
