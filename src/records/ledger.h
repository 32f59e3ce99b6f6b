#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

// What --record names: a JSON-lines file (as before), an SQLite file (a path ending in .sqlite
// or .db, or sqlite:PATH) or a PostgreSQL server (a libpq connection URI, postgresql:// or
// postgres://). Read once, before any radio.
struct LedgerAddress {
    enum class Kind { JsonLines, Sqlite, Postgres };
    Kind kind = Kind::JsonLines;
    QString target; // the file's path, or the URI as given
    QString error;  // why it is no ledger, for a usage error; empty when it is one
    bool ok() const { return error.isEmpty(); }
};
LedgerAddress parseLedgerAddress(const QString &text);

// The schema this program writes: kLedgerSchema in the table orvik_ledger_schema. A ledger of a
// newer one is refused, never altered.
constexpr int kLedgerSchema = 1;
// How long one exchange with a database server (connecting included) may take before the
// server counts as unreachable.
constexpr std::chrono::seconds kLedgerPatience { 5 };

// A record's field as a column of radio_updates.
struct LedgerColumn {
    enum class Type { Text, Integer, Real };
    const char *field;  // the record's (JSON) name
    const char *column; // snake_case, and clear of SQL's reserved words
    Type type;
};
// Every column but `extra`, in the table's order; `id` first.
const std::vector<LedgerColumn> &ledgerColumns();

// A column's value of `record`, as text for the database; nullopt for null. Whole numbers stay
// whole ("30212", not "30212.0").
std::optional<QString> columnText(const QJsonObject &record, const LedgerColumn &column);
// The record's fields that have no column of their own, as compact JSON; empty for none.
QString extraFields(const QJsonObject &record);
// The record again, from a row's values in ledgerColumns() order (nullopt: null) and `extra`.
QJsonObject recordFromRow(const std::vector<std::optional<QString>> &values, const QString &extra);

// What --history picks: empty fields pick everything.
struct HistoryFilter {
    QString serial;      // the USB serial number
    QString port;        // as the record names it
    QString imagePrefix; // lower-case hex, of `sha256` or `fileSha256`
    QString since;       // isoUtc(), inclusive
    QString kind;        // a kindName()
};
bool matches(const HistoryFilter &filter, const QJsonObject &record);
// The records newest first; the same time keeps the order given, newest last.
void sortNewestFirst(QList<QJsonObject> &records);

using LedgerDeadline = std::chrono::steady_clock::time_point;

// What went wrong with a ledger, as a kind for the caller and a sentence for people.
struct LedgerError {
    enum class Kind {
        None,
        Unreachable, // the server or the file could not be reached or used, or a time-out
        NewerSchema, // written by a newer program: left alone
    };
    Kind kind = Kind::None;
    QString text;
    explicit operator bool() const { return kind != Kind::None; }
};

// A database ledger: one connection, used by one thread at a time. Every call ends by its
// deadline, a stalled server included.
class Ledger {
public:
    Ledger() = default;
    virtual ~Ledger() = default;
    Ledger(const Ledger &) = delete;
    Ledger &operator=(const Ledger &) = delete;

    // Connects unless connected, and checks the schema; with `create`, makes what is missing.
    // A ledger without tables opened without `create` reads as empty.
    virtual LedgerError open(bool create, LedgerDeadline deadline) = 0;
    // Inserts `records`, each by its id: a record the ledger holds already is left as it is.
    // `refusals` gets one entry a record: empty, or why the ledger refused that one row.
    // An error means that nothing more is known: the records may or may not have landed.
    virtual LedgerError insert(const QList<QJsonObject> &records, LedgerDeadline deadline,
                               QStringList *refusals) = 0;
    // The records that `filter` picks, newest first.
    virtual LedgerError read(const HistoryFilter &filter, LedgerDeadline deadline,
                             QList<QJsonObject> *rows) = 0;
    // Drops the connection; the next open() connects again.
    virtual void close() = 0;
};

// The ledger at a database address (not JsonLines), not connected yet.
std::unique_ptr<Ledger> makeLedger(const LedgerAddress &address);

// The message of a ledger written by a newer program.
QString newerSchemaText(const QString &ledger, int version);
