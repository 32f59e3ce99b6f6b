#pragma once

#include "ledger.h"

#include <QString>
#include <QStringList>

// The SQL that the two database ledgers share: one table, radio_updates, with a column a field of
// the record and `extra` for fields that have none yet; orvik_ledger_schema with the version.
namespace ledgersql {

enum class Dialect { Sqlite, Postgres };

// Every statement that makes the schema, in order; each one harmless when what it makes exists.
QStringList createSchema(Dialect dialect);
// "id", "time", ... "extra", as the table orders them, for a column list.
QString columnList();
// "INSERT INTO radio_updates (...) VALUES (...), ... ON CONFLICT (id) DO NOTHING" for `rows`
// rows; placeholders ?N (SQLite) or $N (PostgreSQL), row after row.
QString insertRows(Dialect dialect, int rows);
// The WHERE clause (or nothing) and ORDER BY of a history query; `arguments` gets the values
// of its placeholders in order.
QString historyTail(Dialect dialect, const HistoryFilter &filter, QStringList *arguments);

} // namespace ledgersql
