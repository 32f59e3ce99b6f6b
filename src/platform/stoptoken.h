#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// A stop request that a wait can watch. Once requested it stays requested: nothing clears it.
// Copies share one request, so the thread that asks for a stop and the one that waits each hold
// a copy. Every member is safe from any thread.
class StopToken {
public:
    StopToken();

    // Wakes every wait on this request at once.
    void request() const;
    bool requested() const { return state_->flag.load(); }
    // The request as a flag, for code that looks at it between short waits of its own.
    const std::atomic_bool &flag() const { return state_->flag; }
    // Waits up to `time`; true when a stop has been requested by then, at once when it was before.
    bool waitFor(std::chrono::milliseconds time) const;

private:
    struct State {
        std::atomic_bool flag { false };
        std::mutex mutex;
        std::condition_variable woken;
    };
    std::shared_ptr<State> state_;
};
