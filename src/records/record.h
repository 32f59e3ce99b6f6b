#pragma once

#include "recordsink.h"

#include "platform/uniquefd.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <chrono>

#include <sys/types.h>

// The production line's record: one JSON object per line, in a file that several stations may
// share. Each record reaches the file in one write(2) under an exclusive flock, then fsync, so
// records never interleave and a crash loses at most the one being written.
//
// One RecordFile is used by one thread at a time; any number of RecordFile objects, in this
// process or in others, may append to the same file at once.
class RecordFile : public RecordSink {
public:
    // How long another writer may hold the file's lock before an append gives up.
    static constexpr std::chrono::seconds kLockPatience { 10 };

    explicit RecordFile(QString path);

    // Another patience than kLockPatience, for tests.
    void setLockPatience(std::chrono::milliseconds patience)
    {
        patience_ = patience;
        waited_ = patience;
    }

    const QString &path() const { return path_; }

    // Opens the file for appending, creating it (0644, less the umask) when it does not exist.
    // Only a regular file is accepted; anything else is refused without being opened. Returns an
    // empty string, or what failed, where and why ("cannot open the record file
    // /srv/line3.jsonl: permission denied"). Calling it again once open does nothing; a front end
    // calls it first to refuse a bad path before any radio.
    [[nodiscard]] QString open();

    // Appends `record` as one compact JSON line, opening the file first if need be. Returns an
    // empty string, or what failed; a record that failed part-way is cut off again, so that the
    // file still holds whole lines only. Blocks for the write and the fsync, and while another
    // writer holds the lock, until the patience has passed since `handedOver` (default: now).
    //
    // A file that was deleted or replaced at its path since it was opened (a rotation, a
    // cleaning script) is noticed before the write and opened again at its path, so that the
    // record lands where readers look; notice() then says so.
    [[nodiscard]] QString append(const QJsonObject &record);
    [[nodiscard]] QString append(const QJsonObject &record, std::chrono::steady_clock::time_point handedOver);

    // What the last append() did besides writing (the file was opened again), for standard
    // error; empty when nothing.
    const QString &notice() const { return notice_; }

    // The record writer's side: each entry appended within its patience from its handing over.
    QStringList write(const std::vector<Entry> &entries) override;
    QStringList takeNotices() override;

private:
    QString openedAgain();
    QString writeLocked(const QByteArray &line);

    QString path_;
    UniqueFd fd_;
    std::chrono::milliseconds patience_ = kLockPatience; // as said
    std::chrono::milliseconds waited_ = kLockPatience;   // as waited
    dev_t device_ = 0;                                   // the identity of the file fd_ holds
    ino_t inode_ = 0;
    QString notice_;
    QStringList notices_; // since takeNotices()
};

// Opens `path`, appends one record and closes it again: RecordFile::append for a single record.
[[nodiscard]] QString appendRecord(const QString &path, const QJsonObject &record);

class UpdateSession;
struct PortDescription;

// The record of one radio's run, once its session has finished: its `id` (a random UUID, made
// here), when, where and with what it
// ran, the image it read (format, length, SHA-256; null when it read none), how it ended and
// with which exit code. `port` is what the enumeration knows of the port; null for nothing.
QJsonObject runRecord(const UpdateSession &session, const PortDescription *port, int exitCode);

// The SHA-256 of `image` as 64 lower-case hex digits.
QString sha256Hex(const QByteArray &image);

// `time` in UTC, to the second, in ISO 8601: "2026-12-16T14:17:48Z".
QString isoUtc(const QDateTime &time);
// The current time as isoUtc gives it.
QString isoUtcNow();
