#pragma once

#include "ledger.h"
#include "ledgerqueue.h"
#include "recordsink.h"

#include <memory>

// A run's records into a database ledger, never lost while it cannot take them: a record that
// the ledger cannot be reached for, or that it refuses, goes into the ledger's local queue, and
// what the queue holds is sent at the next chance (when the run begins, after a record that
// went through, every kRetryPause while the ledger is unreachable, by the next run, and by
// --history). Every record is inserted by its id, so that one sent twice lands once. Each
// exchange with the ledger ends within kLedgerPatience, and by the run's end (endBy()).
//
// Used by the record writer's thread, except check(), which comes first, on the caller's.
class LedgerRecords : public RecordSink {
public:
    // How long after a failed exchange the ledger is left alone: the records meanwhile go
    // straight into the queue, so that a server that stalls costs one patience, not one a record.
    static constexpr std::chrono::seconds kRetryPause { 5 };

    explicit LedgerRecords(const LedgerAddress &address);
    ~LedgerRecords() override;

    // Before any radio: empty, or why the ledger cannot be used at all (an SQLite file that
    // cannot be opened or made, or one of a newer schema), for a usage error. A server is not
    // reached here: its records wait in the queue while it cannot be.
    QString check();

    void begin() override;
    QStringList write(const std::vector<Entry> &entries) override;
    QStringList takeNotices() override;
    Clock::time_point retryAt() const override;
    void retry() override;
    HeldBack finish() override;

    // What sending the queue came to: how many records were sent, how many stay, and the
    // ledger's error or the queue's when it was not all.
    struct Sent {
        int sent = 0;
        int left = 0;
        QString error;
    };
    // Sends what the queue holds now (for --history).
    Sent sendHeld();
    Ledger &ledger() { return *ledger_; }
    const LedgerQueue &queue() const { return queue_; }

private:
    QString hold(const QList<QJsonObject> &records);
    void unreachable(const LedgerError &error);
    Sent replay();

    LedgerAddress::Kind kind_;
    std::unique_ptr<Ledger> ledger_;
    LedgerQueue queue_;
    bool down_ = false;              // the last exchange failed
    Clock::time_point downUntil_ {}; // no exchange before this
    int held_ = -1;                  // records in the queue as last seen; -1 for not known
    bool saidDown_ = false;
    bool saidRefused_ = false;
    QStringList notices_;
};
