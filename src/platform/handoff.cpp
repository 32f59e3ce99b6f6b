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

PoolLaunch::PoolLaunch(std::vector<QThreadPool *> pools)
    : shared_(std::make_shared<Shared>(Shared { std::move(pools), {} }))
{
}

void PoolLaunch::add(QRunnable *runnable)
{
    shared_->runnables.push_back(runnable);
}

void PoolLaunch::start()
{
    if (!shared_->runnables.empty())
        startAt(shared_, 0);
}

// The list is complete before the first start, and each start hands it on (see HandOff), so
// every thread of the tree reads it as the caller left it.
void PoolLaunch::startAt(const std::shared_ptr<const Shared> &shared, std::size_t index)
{
    startInPool(shared->pools[index % shared->pools.size()], [shared, index] {
        for (const std::size_t child : { 2 * index + 1, 2 * index + 2 })
            if (child < shared->runnables.size())
                startAt(shared, child);
        QRunnable *runnable = shared->runnables[index];
        const bool remove = runnable->autoDelete();
        runnable->run();
        if (remove)
            delete runnable;
    });
}
