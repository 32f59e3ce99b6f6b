#pragma once

#include <atomic>
#include <functional>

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
