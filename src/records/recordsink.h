#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <vector>

// Where a run's records go: a JSON-lines file, or a database ledger with its local queue. The
// record writer's thread calls every member except endBy(), each call to completion; nothing of
// it runs on the event loop.
class RecordSink {
public:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        QJsonObject record;
        QString port; // for the messages
        Clock::time_point handedOver;
    };
    // What a ledger still holds back when the run ends: `records` in `queue`, for `ledger`.
    struct HeldBack {
        int records = 0;
        QString queue;
        QString ledger;
    };

    RecordSink() = default;
    virtual ~RecordSink() = default;
    RecordSink(const RecordSink &) = delete;
    RecordSink &operator=(const RecordSink &) = delete;

    // The first call on the writer's thread, before any record.
    virtual void begin() {}
    // Writes `entries`, in order. For each entry: empty, or what failed, and the record is lost.
    virtual QStringList write(const std::vector<Entry> &entries) = 0;
    // What the writing did besides, since the last call (a file made again, a ledger that cannot
    // be reached), for standard error.
    virtual QStringList takeNotices() { return {}; }
    // When retry() is due while no record comes; max() for never.
    virtual Clock::time_point retryAt() const { return Clock::time_point::max(); }
    virtual void retry() {}
    // The last call: the run ends. What is held back for later.
    virtual HeldBack finish() { return {}; }

    // From any thread: no call may wait past `deadline` from now on (the run is ending).
    void endBy(Clock::time_point deadline) { endBy_.store(deadline.time_since_epoch().count()); }

protected:
    // `patience` from now, or the run's end when that comes first.
    Clock::time_point deadlineWithin(Clock::duration patience) const
    {
        const Clock::time_point end { Clock::duration(endBy_.load()) };
        return std::min(Clock::now() + patience, end);
    }

private:
    std::atomic<Clock::rep> endBy_ { Clock::time_point::max().time_since_epoch().count() };
};
