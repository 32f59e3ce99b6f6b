/*
 * Stores run records in an SQLite file and reads them back, opening the connection on demand
 * through open() and keeping it between calls. open() creates the file and its tables only when
 * asked, and does so under BEGIN IMMEDIATE. checkSchema() records in tables_ whether the schema
 * table exists and refuses a schema version newer than kLedgerSchema. insert() writes a whole
 * batch in one transaction with one reused statement and reports one refusal entry per record.
 * read() builds its query from the history filter and binds the filter's values as text.
 */
#include "sqliteledger.h"

#include "ledgersql.h"

#include "platform/osname.h"

#include <QFileInfo>

#include <algorithm>

#include <sqlite3.h>

namespace {

// A prepared statement, finalised on every path.
class Statement {
public:
    // If preparing fails, statement_ stays null, which operator bool reports. sqlite3_finalize
    // does nothing with a null statement, so the destructor still works then.
    Statement(sqlite3 *db, const QString &sql)
    {
        const QByteArray text = sql.toUtf8();
        sqlite3_prepare_v2(db, text.constData(), int(text.size()), &statement_, nullptr);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() const { return statement_; }
    explicit operator bool() const { return statement_ != nullptr; }

private:
    sqlite3_stmt *statement_ = nullptr;
};

void bindText(sqlite3_stmt *statement, int n, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, because utf8 is destroyed when this function
    // returns.
    sqlite3_bind_text(statement, n, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

// A column's value with the column's type, so that numbers sort and compare as numbers.
void bindValue(sqlite3_stmt *statement, int n, const std::optional<QString> &text, LedgerColumn::Type type)
{
    if (!text) {
        sqlite3_bind_null(statement, n);
        return;
    }
    bool ok = false;
    // Text that does not parse as the column's number type is bound as text instead. For example,
    // "12" in an Integer column is stored as the integer 12, but "12a" is stored as the string.
    if (type == LedgerColumn::Type::Integer) {
        const qint64 value = text->toLongLong(&ok);
        if (ok) {
            sqlite3_bind_int64(statement, n, value);
            return;
        }
    } else if (type == LedgerColumn::Type::Real) {
        const double value = text->toDouble(&ok);
        if (ok) {
            sqlite3_bind_double(statement, n, value);
            return;
        }
    }
    bindText(statement, n, *text);
}

std::optional<QString> columnValue(sqlite3_stmt *statement, int n)
{
    // NULL stays distinct from an empty string. Any other value comes back as its UTF-8 text, so
    // numbers return in their text form.
    if (sqlite3_column_type(statement, n) == SQLITE_NULL)
        return std::nullopt;
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, n));
    // sqlite3_column_bytes is called after sqlite3_column_text, so it gives the byte length of
    // that UTF-8 text.
    return QString::fromUtf8(text, sqlite3_column_bytes(statement, n));
}

} // namespace

SqliteLedger::SqliteLedger(QString path) : path_(std::move(path)) {}

SqliteLedger::~SqliteLedger()
{
    close();
}

void SqliteLedger::close()
{
    // sqlite3_close_v2 does nothing with a null handle, so close() may run on a ledger never
    // opened. Resetting tables_ makes the next open() check the schema again.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    tables_ = false;
}

LedgerError SqliteLedger::failed(const QString &what) const
{
    // Without a handle there is no SQLite message. sqlite3_open_v2 leaves no handle only when it
    // could not allocate one.
    const QString why = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QStringLiteral("out of memory");
    return { LedgerError::Kind::Unreachable, QStringLiteral("%1 the ledger %2: %3").arg(what, path_, why) };
}

bool SqliteLedger::run(const QString &sql)
{
    // Only for statements without results. The reason for a failure is read afterwards through
    // failed(), which takes the message of the last call.
    return sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Another process's write lock is waited for until the deadline, in SQLite's own busy handler.
void SqliteLedger::waitUntil(LedgerDeadline deadline)
{
    // The time left is clamped to between 1 ms and one hour. A deadline that has passed still
    // gives a 1 ms wait rather than 0, which would turn the busy handler off. For example, 2500 ms
    // left sets a 2.5 s time-out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    sqlite3_busy_timeout(db_, int(std::clamp<qint64>(left.count(), 1, qint64(3600) * 1000)));
}

LedgerError SqliteLedger::open(bool create, LedgerDeadline deadline)
{
    // Once a connection is held, a later call only renews the busy time-out and checks the schema
    // again.
    if (!db_) {
        // Without SQLITE_OPEN_CREATE a missing file is an error, not an empty ledger made there.
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
        // Gives a plain message for a missing file before SQLite is asked.
        if (!create && !QFileInfo::exists(path_))
            return { LedgerError::Kind::Unreachable, QStringLiteral("no ledger at %1").arg(path_) };
        if (sqlite3_open_v2(encodeOsName(path_).constData(), &db_, flags, nullptr) != SQLITE_OK) {
            LedgerError error = failed(QStringLiteral("cannot open"));
            // sqlite3_open_v2 can hand back a handle even when it fails. Its message is taken
            // first, then close() releases it.
            close();
            return error;
        }
        // With extended codes on, insert() masks a result with 0xff to recognise
        // SQLITE_CONSTRAINT.
        sqlite3_extended_result_codes(db_, 1);
    }
    waitUntil(deadline);
    bool present = false;
    LedgerError error = checkSchema(create, &present);
    if (!error && create && !present) {
        // Made under the write lock, so that two processes starting on a new file make it once.
        if (!run(QStringLiteral("BEGIN IMMEDIATE")))
            return failed(QStringLiteral("cannot lock"));
        for (const QString &statement : ledgersql::createSchema(ledgersql::Dialect::Sqlite))
            if (!run(statement)) {
                error = failed(QStringLiteral("cannot make the tables of"));
                run(QStringLiteral("ROLLBACK"));
                return error;
            }
        if (!run(QStringLiteral("COMMIT")))
            return failed(QStringLiteral("cannot make the tables of"));
        // Checked again without create, which confirms the new tables and sets tables_.
        error = checkSchema(false, &present);
    }
    // An error from the schema check closes the connection, so the next call starts again by
    // opening.
    if (error)
        close();
    return error;
}

// Whether the tables are there, and of a schema this program knows.
LedgerError SqliteLedger::checkSchema(bool create, bool *present)
{
    // WAL lets readers read while a writer writes; FULL syncs each commit, as the JSON records are.
    if (create &&
        (!run(QStringLiteral("PRAGMA journal_mode=WAL")) || !run(QStringLiteral("PRAGMA synchronous=FULL"))))
        return failed(QStringLiteral("cannot use"));
    // The presence of orvik_ledger_schema decides whether the ledger has tables. Without it,
    // tables_ stays false and read() returns no rows.
    Statement table(db_, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = "
                                        "'orvik_ledger_schema'"));
    if (!table || sqlite3_step(table.get()) != SQLITE_ROW)
        return failed(QStringLiteral("cannot read"));
    *present = sqlite3_column_int(table.get(), 0) > 0;
    tables_ = *present;
    if (!*present)
        return {};
    Statement version(db_, QStringLiteral("SELECT max(version) FROM orvik_ledger_schema"));
    if (!version || sqlite3_step(version.get()) != SQLITE_ROW)
        return failed(QStringLiteral("cannot read the schema version of"));
    // max(version) over an empty table is NULL, which sqlite3_column_int reads as 0.
    const int found = sqlite3_column_int(version.get(), 0);
    // Only a newer schema is refused; an older or equal version passes.
    if (found > kLedgerSchema)
        return { LedgerError::Kind::NewerSchema, newerSchemaText(path_, found) };
    return {};
}

LedgerError SqliteLedger::insert(const QList<QJsonObject> &records, LedgerDeadline deadline,
                                 QStringList *refusals)
{
    // Emptied up front, and emptied again on every failure, so it holds either nothing or one
    // entry per record.
    refusals->clear();
    // open(true) makes the ledger on the first insert when the file or its tables do not exist
    // yet.
    if (LedgerError error = open(true, deadline))
        return error;
    waitUntil(deadline);
    // BEGIN IMMEDIATE takes the write lock at once, waiting through the busy time-out, so the
    // whole batch is one transaction.
    if (!run(QStringLiteral("BEGIN IMMEDIATE")))
        return failed(QStringLiteral("cannot lock"));
    // One statement for one row, reset and bound again for each record.
    Statement statement(db_, ledgersql::insertRows(ledgersql::Dialect::Sqlite, 1));
    if (!statement) {
        LedgerError error = failed(QStringLiteral("cannot write to"));
        run(QStringLiteral("ROLLBACK"));
        return error;
    }
    const std::vector<LedgerColumn> &columns = ledgerColumns();
    for (const QJsonObject &record : records) {
        // A statement that has been stepped must be reset before it runs again. Every parameter is
        // bound again, so nothing carries over from the last record.
        sqlite3_reset(statement.get());
        for (size_t c = 0; c < columns.size(); ++c)
            bindValue(statement.get(), int(c) + 1, columnText(record, columns[c]), columns[c].type);
        const QString extra = extraFields(record);
        // The fields outside the known columns go into one more parameter, which is NULL when
        // there are none.
        bindValue(statement.get(), int(columns.size()) + 1,
                  extra.isEmpty() ? std::nullopt : std::optional(extra), LedgerColumn::Type::Text);
        const int result = sqlite3_step(statement.get());
        // A constraint or a trigger refuses this one row; the transaction goes on without it.
        if (result == SQLITE_DONE || (result & 0xff) == SQLITE_CONSTRAINT) {
            // One entry per record, in order: empty for an inserted row, SQLite's message for a
            // refused one. Three records with the second refused give "", its message, "".
            refusals->append(result == SQLITE_DONE ? QString() : QString::fromUtf8(sqlite3_errmsg(db_)));
            continue;
        }
        // Any other result rolls back the whole batch, so none of its rows is kept.
        LedgerError error = failed(QStringLiteral("cannot write to"));
        run(QStringLiteral("ROLLBACK"));
        refusals->clear();
        return error;
    }
    // A failed commit is rolled back too, so the batch is either all in or all out.
    if (!run(QStringLiteral("COMMIT"))) {
        LedgerError error = failed(QStringLiteral("cannot write to"));
        run(QStringLiteral("ROLLBACK"));
        refusals->clear();
        return error;
    }
    return {};
}

LedgerError SqliteLedger::read(const HistoryFilter &filter, LedgerDeadline deadline, QList<QJsonObject> *rows)
{
    // Opened without create: a missing file is an error, while a file without tables is an empty
    // history.
    rows->clear();
    if (LedgerError error = open(false, deadline))
        return error;
    if (!tables_)
        return {};
    QStringList arguments;
    // The filter's values come back through arguments and are bound by position rather than
    // written into the SQL.
    const QString sql = QStringLiteral("SELECT %1 FROM radio_updates%2")
                            .arg(ledgersql::columnList(),
                                 ledgersql::historyTail(ledgersql::Dialect::Sqlite, filter, &arguments));
    Statement statement(db_, sql);
    if (!statement)
        return failed(QStringLiteral("cannot read"));
    for (int k = 0; k < arguments.size(); ++k)
        bindText(statement.get(), k + 1, arguments.at(k));
    // Each row is read as the known columns at 0 to columns-1 and the extra fields at index
    // columns.
    const int columns = int(ledgerColumns().size());
    int result = SQLITE_ROW;
    while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
        std::vector<std::optional<QString>> values;
        values.reserve(size_t(columns));
        for (int c = 0; c < columns; ++c)
            values.push_back(columnValue(statement.get(), c));
        const std::optional<QString> extra = columnValue(statement.get(), columns);
        rows->append(recordFromRow(values, extra.value_or(QString())));
    }
    // Any ending other than SQLITE_DONE, such as a busy or I/O error part-way through, fails the
    // whole read.
    if (result != SQLITE_DONE)
        return failed(QStringLiteral("cannot read"));
    return {};
}
