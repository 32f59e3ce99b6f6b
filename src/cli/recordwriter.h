#pragma once

#include "platform/mailbox.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class RecordFile;

// Writes records on a thread of its own, so that a lock held by another writer, a slow disk or
// an fsync never stalls the event loop: progress, polling and Ctrl-C go on while records wait.
// Each record's patience for the lock runs from the moment it is handed over, so that records
// queued together give up together rather than one after another.
//
// The object lives on the thread that made it; submit() and the signals are for that thread.
class RecordWriter : public QObject {
    Q_OBJECT
public:
    // `file` is opened already and used by the writer's thread alone from now on.
    explicit RecordWriter(RecordFile *file, QObject *parent = nullptr);
    // Writes what is queued (each record within its patience), then ends the thread.
    ~RecordWriter() override;

    // Hands one record over; `port` names the radio it belongs to, for the messages.
    void submit(const QJsonObject &record, const QString &port);
    // Whether every record handed over has been written or has failed.
    bool idle() const { return pending_ == 0; }

Q_SIGNALS:
    // A record that could not be written, with what failed.
    void failed(const QString &port, const QString &error);
    // Something the writing did besides (the file was made again), for standard error.
    void notice(const QString &text);
    // The last record handed over is done with: idle() holds again.
    void drained();

private:
    struct Job {
        QJsonObject record;
        QString port;
        std::chrono::steady_clock::time_point handedOver;
    };
    void run();
    void done(const QString &port, const QString &error, const QString &said);

    RecordFile *file_;
    int pending_ = 0; // this object's thread only

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Job> queue_;
    bool ending_ = false;
    Mailbox mailbox_;    // the thread's results to this object's thread
    std::thread thread_; // last: started once everything it reads is in place
};
