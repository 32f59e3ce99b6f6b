/*
 * Implements a Ledger on PostgreSQL through libpq's asynchronous calls, each bounded by the
 * caller's deadline. connect() and exec() wait on the socket through waitFor(). Every failure goes
 * through lost(), which closes the connection and clears checked_ and tables_, so the next open()
 * connects and reads the schema anew. open() reads the schema with checkSchema() and makes the
 * tables when asked. insert() sends records in statements of kRowsAStatement rows and retries a
 * refused statement row by row, while read() builds a SELECT with ledgersql::historyTail() and
 * turns each row back into a record.
 */
#include "postgresledger.h"

#include "ledgersql.h"

#include "platform/errortext.h"

#include <algorithm>
#include <cerrno>

#include <libpq-fe.h>
#include <poll.h>

namespace {

// Rows a statement: a thousand radios ending at once are a few statements, within PostgreSQL's
// 65535 parameters each.
constexpr int kRowsAStatement = 500;

QString pqError(const PGconn *conn)
{
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

} // namespace

// A finished statement's last result, cleared on every path.
struct PostgresLedger::Result {
    Result() = default;
    ~Result() { PQclear(result); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    // Clears the result it held before taking the new one, so exec() keeps only the last of
    // several; copying is deleted so that one owner clears it.
    void reset(PGresult *r)
    {
        PQclear(result);
        result = r;
    }
    PGresult *result = nullptr;
};

PostgresLedger::PostgresLedger(QString uri) : uri_(std::move(uri)) {}

PostgresLedger::~PostgresLedger()
{
    close();
}

void PostgresLedger::close()
{
    // Clearing checked_ and tables_ makes the next open() read the schema again on the new
    // connection.
    PQfinish(conn_);
    conn_ = nullptr;
    checked_ = false;
    tables_ = false;
}

LedgerError PostgresLedger::lost(const QString &why)
{
    close();
    return { LedgerError::Kind::Unreachable, QStringLiteral("the ledger %1: %2").arg(uri_, why) };
}

LedgerError PostgresLedger::waitFor(short events, LedgerDeadline deadline, const char *doing)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return lost(QStringLiteral("no answer while %1 within %2 s")
                            .arg(QLatin1String(doing))
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(kLedgerPatience).count()));
        pollfd fd { PQsocket(conn_), events, 0 };
        // Each poll waits at most the time left, capped at 1000 s. A timeout loops back to the
        // deadline check, and EINTR simply polls again.
        const int n = ::poll(&fd, 1, int(std::min<qint64>(left.count(), qint64(1000) * 1000)));
        if (n > 0)
            return {};
        if (n < 0 && errno != EINTR)
            return lost(systemErrorText(errno));
    }
}

LedgerError PostgresLedger::connect(LedgerDeadline deadline)
{
    // The program's name for the server's views, unless the URI gives one.
    const char *keywords[] = { "dbname", "fallback_application_name", nullptr };
    // With expand_dbname set (the 1 below), a URI given as dbname is read as a whole connection
    // string; the fallback name applies only when that string sets no application_name.
    const QByteArray uri = uri_.toUtf8();
    const char *values[] = { uri.constData(), "orvik-flash", nullptr };
    conn_ = PQconnectStartParams(keywords, values, 1);
    if (!conn_)
        return lost(QStringLiteral("out of memory"));
    if (PQstatus(conn_) == CONNECTION_BAD)
        return lost(pqError(conn_));
    // Starts as if writing was asked, so the first wait is for a writable socket. It then follows
    // what PQconnectPoll asks until OK or FAILED.
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
        if (state == PGRES_POLLING_OK)
            break;
        if (state == PGRES_POLLING_FAILED)
            return lost(pqError(conn_));
        if (LedgerError error =
                waitFor(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, "connecting"))
            return error;
        state = PQconnectPoll(conn_);
    }
    // Non-blocking mode keeps PQsendQueryParams and PQflush from waiting on a full socket buffer.
    if (PQsetnonblocking(conn_, 1) != 0)
        return lost(pqError(conn_));
    return {};
}

LedgerError PostgresLedger::exec(const QString &sql, const std::vector<std::optional<QByteArray>> &values,
                                 LedgerDeadline deadline, Result *result)
{
    std::vector<const char *> params;
    params.reserve(values.size());
    // A missing value is passed as a null pointer, which is SQL NULL. Parameters and results are
    // text, with no types, lengths or formats given.
    for (const auto &value : values)
        params.push_back(value ? value->constData() : nullptr);
    const QByteArray text = sql.toUtf8();
    if (!PQsendQueryParams(conn_, text.constData(), int(params.size()), nullptr, params.data(), nullptr,
                           nullptr, 0))
        return lost(pqError(conn_));
    // PQflush answers 1 while output remains. Waiting for reading as well and consuming input lets
    // the server's answer be taken in while the send goes on.
    for (int flushed = 1; flushed != 0;) {
        flushed = PQflush(conn_);
        if (flushed < 0)
            return lost(pqError(conn_));
        if (flushed > 0)
            if (LedgerError error = waitFor(POLLIN | POLLOUT, deadline, "sending"))
                return error;
        if (flushed > 0 && !PQconsumeInput(conn_))
            return lost(pqError(conn_));
    }
    // Takes results until PQgetResult gives none, which ends the query; each one replaces the one
    // before, so the caller sees the last. A statement the server rejects is not a LedgerError
    // here: the caller reads its status.
    for (;;) {
        while (PQisBusy(conn_)) {
            if (LedgerError error = waitFor(POLLIN, deadline, "waiting for the server"))
                return error;
            if (!PQconsumeInput(conn_))
                return lost(pqError(conn_));
        }
        PGresult *next = PQgetResult(conn_);
        if (!next)
            break;
        result->reset(next);
    }
    if (PQstatus(conn_) == CONNECTION_BAD)
        return lost(pqError(conn_));
    return {};
}

LedgerError PostgresLedger::open(bool create, LedgerDeadline deadline)
{
    if (conn_ && PQstatus(conn_) != CONNECTION_OK)
        close();
    if (!conn_)
        if (LedgerError error = connect(deadline))
            return error;
    // Returns at once when the schema was read on this connection and either the tables exist or
    // nothing is to be made. A read() (create false) returns early even without tables, while
    // insert() checks again as long as tables_ is false.
    if (checked_ && (tables_ || !create))
        return {};
    bool present = false;
    if (LedgerError error = checkSchema(&present, deadline))
        return error;
    if (!present && create) {
        // One transaction under an advisory lock: stations that start on a new database together
        // make the tables once, and none sees them half made.
        QStringList statements { QStringLiteral("BEGIN"),
                                 QStringLiteral("SELECT pg_advisory_xact_lock(7406190253)") };
        statements += ledgersql::createSchema(ledgersql::Dialect::Postgres);
        statements.append(QStringLiteral("COMMIT"));
        // Each statement must end as COMMAND_OK or TUPLES_OK, and the lock's SELECT returns a row.
        // A failure goes through lost(), and closing the connection ends the open transaction.
        for (const QString &statement : qAsConst(statements)) {
            Result result;
            if (LedgerError error = exec(statement, {}, deadline, &result))
                return error;
            const ExecStatusType status = PQresultStatus(result.result);
            if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
                return lost(QStringLiteral("cannot make its tables: %1")
                                .arg(QString::fromUtf8(PQresultErrorMessage(result.result)).trimmed()));
        }
        // Read again to set tables_ and to catch a newer schema that another station made first.
        if (LedgerError error = checkSchema(&present, deadline))
            return error;
    }
    checked_ = true;
    return {};
}

LedgerError PostgresLedger::checkSchema(bool *present, LedgerDeadline deadline)
{
    Result result;
    // to_regclass gives NULL for a missing table, so each column is "t" only when its table
    // exists. present reports the schema table alone, and tables_ needs both.
    if (LedgerError error = exec(QStringLiteral("SELECT to_regclass('orvik_ledger_schema') IS NOT NULL, "
                                                "to_regclass('radio_updates') IS NOT NULL"),
                                 {}, deadline, &result))
        return error;
    if (PQresultStatus(result.result) != PGRES_TUPLES_OK)
        return lost(QString::fromUtf8(PQresultErrorMessage(result.result)).trimmed());
    *present = qstrcmp(PQgetvalue(result.result, 0, 0), "t") == 0;
    tables_ = *present && qstrcmp(PQgetvalue(result.result, 0, 1), "t") == 0;
    if (!*present)
        return {};
    if (LedgerError error =
            exec(QStringLiteral("SELECT max(version) FROM orvik_ledger_schema"), {}, deadline, &result))
        return error;
    if (PQresultStatus(result.result) != PGRES_TUPLES_OK)
        return lost(QString::fromUtf8(PQresultErrorMessage(result.result)).trimmed());
    // A version newer than this program knows closes the connection and is reported as
    // NewerSchema, not Unreachable; a value that does not parse counts as 0.
    const int found = QByteArray(PQgetvalue(result.result, 0, 0)).toInt();
    if (found > kLedgerSchema) {
        close();
        return { LedgerError::Kind::NewerSchema, newerSchemaText(uri_, found) };
    }
    return {};
}

// One statement for all of `records`; `refused` says why the server refused it, if it did.
LedgerError PostgresLedger::insertRows(const QList<QJsonObject> &records, LedgerDeadline deadline,
                                       QString *refused)
{
    // Values go row after row, one per column and then extra, matching ledgersql::insertRows'
    // placeholders. A column with no text and an empty extra are both sent as NULL.
    std::vector<std::optional<QByteArray>> values;
    const std::vector<LedgerColumn> &columns = ledgerColumns();
    values.reserve(size_t(records.size()) * (columns.size() + 1));
    for (const QJsonObject &record : records) {
        for (const LedgerColumn &column : columns) {
            const std::optional<QString> text = columnText(record, column);
            values.push_back(text ? std::optional(text->toUtf8()) : std::nullopt);
        }
        const QString extra = extraFields(record);
        values.push_back(extra.isEmpty() ? std::nullopt : std::optional(extra.toUtf8()));
    }
    Result result;
    if (LedgerError error = exec(ledgersql::insertRows(ledgersql::Dialect::Postgres, int(records.size())),
                                 values, deadline, &result))
        return error;
    // A statement the server rejects leaves its message in refused and keeps the connection; only
    // a lost connection is an error.
    if (PQresultStatus(result.result) != PGRES_COMMAND_OK)
        *refused = QString::fromUtf8(PQresultErrorMessage(result.result)).trimmed();
    return {};
}

LedgerError PostgresLedger::insert(const QList<QJsonObject> &records, LedgerDeadline deadline,
                                   QStringList *refusals)
{
    refusals->clear();
    if (LedgerError error = open(true, deadline))
        return error;
    QStringList found;
    // For example, 1200 records go as statements of 500, 500 and 200. found gets one entry per
    // record, in order, and a connection error returns with refusals left empty.
    for (int from = 0; from < records.size(); from += kRowsAStatement) {
        const QList<QJsonObject> part = records.mid(from, kRowsAStatement);
        QString refused;
        if (LedgerError error = insertRows(part, deadline, &refused))
            return error;
        if (refused.isEmpty()) {
            for (int k = 0; k < part.size(); ++k)
                found.append(QString());
            continue;
        }
        // One row refused fails its whole statement: each row again on its own finds which.
        for (const QJsonObject &record : part) {
            QString one;
            if (LedgerError error = insertRows({ record }, deadline, &one))
                return error;
            found.append(one);
        }
    }
    *refusals = found;
    return {};
}

LedgerError PostgresLedger::read(const HistoryFilter &filter, LedgerDeadline deadline,
                                 QList<QJsonObject> *rows)
{
    rows->clear();
    // Opened without creating; a database without both tables gives no rows and no error.
    if (LedgerError error = open(false, deadline))
        return error;
    if (!tables_)
        return {};
    QStringList names;
    for (const LedgerColumn &column : ledgerColumns()) {
        const QString name = QLatin1String(column.column);
        // time comes back as UTC text ending in Z, and every other column is cast to text, with
        // extra last.
        names.append(
            name == QLatin1String("time")
                ? QStringLiteral("to_char(\"time\" AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')")
                : QStringLiteral("\"%1\"::text").arg(name));
    }
    names.append(QStringLiteral("extra::text"));
    QStringList arguments;
    const QString sql = QStringLiteral("SELECT %1 FROM radio_updates%2")
                            .arg(names.join(QStringLiteral(", ")),
                                 ledgersql::historyTail(ledgersql::Dialect::Postgres, filter, &arguments));
    std::vector<std::optional<QByteArray>> values;
    for (const QString &argument : qAsConst(arguments))
        values.emplace_back(argument.toUtf8());
    Result result;
    if (LedgerError error = exec(sql, values, deadline, &result))
        return error;
    if (PQresultStatus(result.result) != PGRES_TUPLES_OK)
        return lost(QString::fromUtf8(PQresultErrorMessage(result.result)).trimmed());
    const int columns = int(ledgerColumns().size());
    // Each row has columns + 1 fields. The last one, extra, is taken off, and a NULL extra becomes
    // empty text.
    for (int r = 0; r < PQntuples(result.result); ++r) {
        std::vector<std::optional<QString>> row;
        for (int c = 0; c <= columns; ++c)
            row.push_back(PQgetisnull(result.result, r, c)
                              ? std::nullopt
                              : std::optional(QString::fromUtf8(PQgetvalue(result.result, r, c))));
        const std::optional<QString> extra = row.back();
        row.pop_back();
        rows->append(recordFromRow(row, extra.value_or(QString())));
    }
    return {};
}
