#pragma once

#include "ledger.h"

struct sqlite3;

// A ledger in an SQLite file, through libsqlite3: write-ahead logging, so that readers never
// wait for a writer, and a busy time-out up to the deadline, so that several processes writing
// at once take turns rather than fail with "database is locked". Each insert is one transaction,
// synced at its commit.
class SqliteLedger : public Ledger {
public:
    explicit SqliteLedger(QString path);
    ~SqliteLedger() override;

    LedgerError open(bool create, LedgerDeadline deadline) override;
    LedgerError insert(const QList<QJsonObject> &records, LedgerDeadline deadline,
                       QStringList *refusals) override;
    LedgerError read(const HistoryFilter &filter, LedgerDeadline deadline, QList<QJsonObject> *rows) override;
    void close() override;

private:
    LedgerError failed(const QString &what) const;
    bool run(const QString &sql);
    void waitUntil(LedgerDeadline deadline);
    LedgerError checkSchema(bool create, bool *present);

    QString path_;
    sqlite3 *db_ = nullptr;
    bool tables_ = false; // radio_updates is there
};
