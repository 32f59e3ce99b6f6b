#include "platform/handoff.h"

#include <QRunnable>
#include <QThreadPool>

#include <utility>

namespace {

class HandedOverJob : public QRunnable {
public:
    explicit HandedOverJob(std::function<void()> job) : job_(std::move(job)) {}
    void run() override
    {
        handOff.acquire();
        job_();
    }
    HandOff handOff;

private:
    std::function<void()> job_;
};

} // namespace

void startInPool(QThreadPool *pool, std::function<void()> job)
{
    auto *runnable = new HandedOverJob(std::move(job));
    runnable->handOff.release();
    pool->start(runnable);
}
