#pragma once

#include <thread>
#include <type_traits>
#include <utility>

// A std::thread that is joined when it goes, so that a test that returns early (a failed
// QVERIFY, a QFAIL) ends as a failure instead of in std::terminate. Whatever the thread waits on
// must be ended first: declare it after what its function uses, and end a wait of its own (a
// server's stop flag, say) before the destructor runs.
class JoiningThread {
public:
    JoiningThread() = default;
    template <typename F, typename... Args,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, JoiningThread>>>
    explicit JoiningThread(F &&f, Args &&...args) : thread_(std::forward<F>(f), std::forward<Args>(args)...)
    {
    }
    JoiningThread(JoiningThread &&) noexcept = default;
    JoiningThread &operator=(JoiningThread &&other) noexcept
    {
        if (this != &other) {
            join();
            thread_ = std::move(other.thread_);
        }
        return *this;
    }
    JoiningThread(const JoiningThread &) = delete;
    JoiningThread &operator=(const JoiningThread &) = delete;
    ~JoiningThread() { join(); }

    // Waits for the function to return; nothing when no thread runs.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};
