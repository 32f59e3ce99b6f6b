#pragma once

#include "ledger.h"

#include <QByteArray>

#include <vector>

struct pg_conn;
struct pg_result;

// A ledger on a PostgreSQL server, through libpq's non-blocking calls: the connection (TLS
// included) and every statement are polled against the caller's deadline, so that a server that
// stalls, or a network that drops its packets, costs at most that deadline; the connection is
// then dropped. (The one step libpq does not make non-blocking is the lookup of a host name.)
class PostgresLedger : public Ledger {
public:
    // `uri` as libpq reads it, a password excluded (~/.pgpass, PGPASSFILE or PGPASSWORD).
    explicit PostgresLedger(QString uri);
    ~PostgresLedger() override;

    LedgerError open(bool create, LedgerDeadline deadline) override;
    LedgerError insert(const QList<QJsonObject> &records, LedgerDeadline deadline,
                       QStringList *refusals) override;
    LedgerError read(const HistoryFilter &filter, LedgerDeadline deadline, QList<QJsonObject> *rows) override;
    void close() override;

private:
    struct Result;
    LedgerError connect(LedgerDeadline deadline);
    LedgerError waitFor(short events, LedgerDeadline deadline, const char *doing);
    // Sends `sql` with `values` as its parameters and takes every result; the last is kept.
    LedgerError exec(const QString &sql, const std::vector<std::optional<QByteArray>> &values,
                     LedgerDeadline deadline, Result *result);
    LedgerError checkSchema(bool *present, LedgerDeadline deadline);
    LedgerError insertRows(const QList<QJsonObject> &records, LedgerDeadline deadline, QString *refused);
    LedgerError lost(const QString &why);

    QString uri_;
    pg_conn *conn_ = nullptr;
    bool checked_ = false; // the schema was read on this connection
    bool tables_ = false;
};
