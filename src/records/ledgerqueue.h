#pragma once

#include "ledger.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>

// The records that a database ledger could not take yet, kept in a file of the user's own until
// they are sent: $XDG_STATE_HOME/orvik-programmer/ledger-queue/ (~/.local/state/... without it),
// one file a ledger, one JSON object a line: {"ledger": "...", "record": {...}}. Every change is
// made under an exclusive flock of a lock file beside it and synced before the lock is let go:
// records are appended and fsync'd; records sent are taken out by writing the rest to a new file,
// syncing it and renaming it over the old, so that a crash leaves the old list or the new one,
// never a part. Several processes may use one queue at once.
class LedgerQueue {
public:
    // How long another process may hold the queue's lock before a call gives up.
    static constexpr std::chrono::seconds kLockPatience { 10 };

    explicit LedgerQueue(const LedgerAddress &address);

    const QString &path() const { return path_; }
    // The ledger as messages name it.
    const QString &ledger() const { return ledger_; }

    // Each returns an empty string, or what failed, where and why.
    [[nodiscard]] QString append(const QList<QJsonObject> &records);
    // Every record held for this ledger, oldest first; none when there is no file.
    [[nodiscard]] QString load(QList<QJsonObject> *records);
    // Takes the records whose id is in `ids` out; `left` gets how many stay.
    [[nodiscard]] QString remove(const QSet<QString> &ids, int *left);

private:
    QString lineFor(const QJsonObject &record) const;

    QString key_;    // what identifies the ledger: its URI, or the file's absolute path
    QString ledger_; // as given
    QString folder_;
    QString path_;
};

// The user's state folder for this program: $XDG_STATE_HOME/orvik-programmer, or
// ~/.local/state/orvik-programmer when that is not set.
QString stateFolder();
