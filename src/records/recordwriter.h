#pragma once

#include "recordsink.h"

#include "platform/mailbox.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Writes records on a thread of its own, so that a lock held by another writer, a slow disk, an
// fsync or a database server never stalls the event loop: progress, polling and Ctrl-C go on
// while records wait. The records handed over while the thread writes are taken together, as
// one batch, so that a thousand radios ending at once cost a ledger one transaction rather than
// a thousand. Each record's patience for a file's lock runs from the moment it is handed over,
// so that records queued together give up together rather than one after another.
//
// The object lives on the thread that made it; submit(), finish() and the signals are for that
// thread.
class RecordWriter : public QObject {
    Q_OBJECT
public:
    // How long a run's end may wait for a ledger, once its last radio has ended.
    static constexpr std::chrono::seconds kEndPatience { 5 };

    // `sink` is ready (a file opened, a ledger's address checked) and used by the writer's
    // thread alone from now on.
    explicit RecordWriter(RecordSink *sink, QObject *parent = nullptr);
    // Writes what is queued, then ends the thread.
    ~RecordWriter() override;

    // Hands one record over; `port` names the radio it belongs to, for the messages.
    void submit(const QJsonObject &record, const QString &port);
    // No record comes any more: what is queued is written within kEndPatience (a file's lock
    // keeps its own patience), then heldBack() says what the sink keeps for later and drained()
    // follows.
    void finish();
    bool finishing() const { return finishing_; }
    // Whether every record handed over has been written or has failed, and finish() has
    // run if asked for.
    bool idle() const { return pending_ == 0; }
    const RecordSink::HeldBack &heldBack() const { return heldBack_; }

Q_SIGNALS:
    // A record that could not be written, with what failed.
    void failed(const QString &port, const QString &error);
    // Something the writing did besides (the file was made again), for standard error.
    void notice(const QString &text);
    // The last record handed over is done with: idle() holds again.
    void drained();

private:
    void run();
    void writeBatch(std::deque<RecordSink::Entry> batch);
    void done(const std::vector<QString> &ports, const QStringList &errors, const QStringList &said);
    void finished(const RecordSink::HeldBack &held, const QStringList &said);

    RecordSink *sink_;
    int pending_ = 0;        // this object's thread only
    bool finishing_ = false; // as said
    RecordSink::HeldBack heldBack_;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<RecordSink::Entry> queue_;
    bool finish_ = false;
    bool ending_ = false;
    Mailbox mailbox_;    // the thread's results to this object's thread
    std::thread thread_; // last: started once everything it reads is in place
};
