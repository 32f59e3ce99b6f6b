#include "stoptoken.h"

StopToken::StopToken() : state_(std::make_shared<State>()) {}

void StopToken::request() const
{
    {
        // Under the lock: a wait that has just found the flag clear is already waiting when the
        // notification comes.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->flag.store(true);
    }
    state_->woken.notify_all();
}

bool StopToken::waitFor(std::chrono::milliseconds time) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->woken.wait_for(lock, time, [this] { return state_->flag.load(); });
}
