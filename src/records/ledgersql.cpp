/*
 * Builds the SQL text that the SQLite and PostgreSQL ledgers share: the schema statements, a
 * many-row insert and the tail of a history query. createSchema(), columnList() and insertRows()
 * all walk ledgerColumns() in order and end with extra. So placeholder N of an insert binds value
 * N of the caller's row-major list. historyTail() numbers each placeholder as it appends its
 * value, so the caller binds arguments in list order.
 */
#include "ledgersql.h"

namespace ledgersql {

namespace {

// id and time are typed by their name, whatever their declared type. A PostgreSQL digest column
// gets the C collation before the type switch is reached, and Text falls through to plain text.
QString columnType(Dialect dialect, const LedgerColumn &column)
{
    const QString name = QLatin1String(column.column);
    const bool pg = dialect == Dialect::Postgres;
    if (name == QLatin1String("id"))
        return pg ? QStringLiteral("uuid PRIMARY KEY") : QStringLiteral("TEXT PRIMARY KEY NOT NULL");
    if (name == QLatin1String("time"))
        return pg ? QStringLiteral("timestamptz NOT NULL") : QStringLiteral("TEXT NOT NULL");
    // Digests are compared by their bytes, so that a prefix is a range of an index.
    if (pg && name.contains(QLatin1String("sha256")))
        return QStringLiteral("text COLLATE \"C\"");
    switch (column.type) {
    case LedgerColumn::Type::Integer:
        return pg ? QStringLiteral("bigint") : QStringLiteral("INTEGER");
    case LedgerColumn::Type::Real:
        return pg ? QStringLiteral("double precision") : QStringLiteral("REAL");
    case LedgerColumn::Type::Text:
        break;
    }
    return pg ? QStringLiteral("text") : QStringLiteral("TEXT");
}

QString placeholder(Dialect dialect, int n)
{
    // Numbered from 1: placeholder(Postgres, 3) is "$3" and placeholder(Sqlite, 3) is "?3".
    return (dialect == Dialect::Postgres ? QStringLiteral("$%1") : QStringLiteral("?%1")).arg(n);
}

// The text just past every one that starts with `prefix`, for a range: "9f2c" gives "9f2d".
QString pastPrefix(const QString &prefix)
{
    QString past = prefix;
    // Raises the last UTF-16 unit by one, so that [prefix, past) holds every text that begins with
    // prefix. The prefix must not be empty, and historyTail() only calls this for a non-empty one.
    past[past.size() - 1] = QChar(past.at(past.size() - 1).unicode() + 1);
    return past;
}

} // namespace

QStringList createSchema(Dialect dialect)
{
    QStringList columns;
    for (const LedgerColumn &column : ledgerColumns())
        columns.append(
            QStringLiteral("  \"%1\" %2").arg(QLatin1String(column.column), columnType(dialect, column)));
    columns.append(dialect == Dialect::Postgres ? QStringLiteral("  extra jsonb")
                                                : QStringLiteral("  extra TEXT"));
    // The version row goes in only while the table is empty, so running the statements again keeps
    // the version already recorded.
    QStringList statements {
        QStringLiteral("CREATE TABLE IF NOT EXISTS orvik_ledger_schema (version integer NOT NULL)"),
        QStringLiteral("INSERT INTO orvik_ledger_schema (version) SELECT %1 "
                       "WHERE NOT EXISTS (SELECT 1 FROM orvik_ledger_schema)")
            .arg(kLedgerSchema),
        QStringLiteral("CREATE TABLE IF NOT EXISTS radio_updates (\n%1\n)")
            .arg(columns.join(QStringLiteral(",\n"))),
    };
    // What --history asks: one radio, one port, one image, since a date, one kind.
    const QList<QPair<QString, QString>> indexes {
        { QStringLiteral("usb_serial"), QStringLiteral("usb_serial, \"time\"") },
        { QStringLiteral("port"), QStringLiteral("port, \"time\"") },
        { QStringLiteral("sha256"), QStringLiteral("sha256") },
        { QStringLiteral("file_sha256"), QStringLiteral("file_sha256") },
        { QStringLiteral("time"), QStringLiteral("\"time\"") },
        { QStringLiteral("kind"), QStringLiteral("kind, \"time\"") },
    };
    // Each index is named radio_updates_ followed by the first text of its pair.
    for (const auto &index : indexes)
        statements.append(QStringLiteral("CREATE INDEX IF NOT EXISTS radio_updates_%1 ON radio_updates (%2)")
                              .arg(index.first, index.second));
    return statements;
}

QString columnList()
{
    QStringList names;
    for (const LedgerColumn &column : ledgerColumns())
        names.append(QStringLiteral("\"%1\"").arg(QLatin1String(column.column)));
    names.append(QStringLiteral("extra"));
    return names.join(QStringLiteral(", "));
}

QString insertRows(Dialect dialect, int rows)
{
    // Each row takes one placeholder per column plus extra. With three columns perRow is 4, the
    // first row takes ?1..?4 and the second ?5..?8.
    const int perRow = int(ledgerColumns().size()) + 1;
    QStringList values;
    for (int r = 0; r < rows; ++r) {
        QStringList row;
        for (int c = 1; c <= perRow; ++c)
            row.append(placeholder(dialect, r * perRow + c));
        values.append(QStringLiteral("(%1)").arg(row.join(QStringLiteral(", "))));
    }
    // A row whose id already exists is skipped, not refused, so a record sent twice lands once.
    return QStringLiteral("INSERT INTO radio_updates (%1) VALUES %2 ON CONFLICT (id) DO NOTHING")
        .arg(columnList(), values.join(QStringLiteral(", ")));
}

QString historyTail(Dialect dialect, const HistoryFilter &filter, QStringList *arguments)
{
    QStringList conditions;
    // Appends the value first and numbers its placeholder by the list's new size. With serial and
    // port set, the tail reads usb_serial = $1 AND port = $2.
    const auto next = [&](const QString &value) {
        arguments->append(value);
        return placeholder(dialect, int(arguments->size()));
    };
    if (!filter.serial.isEmpty())
        conditions.append(QStringLiteral("usb_serial = %1").arg(next(filter.serial)));
    if (!filter.port.isEmpty())
        conditions.append(QStringLiteral("port = %1").arg(next(filter.port)));
    if (!filter.imagePrefix.isEmpty()) {
        // Both bounds are bound once and used twice, for sha256 and for file_sha256. Prefix "9f2c"
        // matches from "9f2c" up to, but not including, "9f2d".
        const QString from = next(filter.imagePrefix);
        const QString to = next(pastPrefix(filter.imagePrefix));
        conditions.append(
            QStringLiteral("((sha256 >= %1 AND sha256 < %2) OR (file_sha256 >= %1 AND file_sha256 < %2))")
                .arg(from, to));
    }
    // PostgreSQL casts the given text to timestamptz; SQLite compares the stored TEXT with the
    // given text as text.
    if (!filter.since.isEmpty())
        conditions.append(dialect == Dialect::Postgres
                              ? QStringLiteral("\"time\" >= %1::timestamptz").arg(next(filter.since))
                              : QStringLiteral("\"time\" >= %1").arg(next(filter.since)));
    if (!filter.kind.isEmpty())
        conditions.append(QStringLiteral("kind = %1").arg(next(filter.kind)));
    const QString where = conditions.isEmpty()
                              ? QString()
                              : QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    // Newest first. Ties go by port and id on PostgreSQL, and by latest insert (rowid descending)
    // on SQLite.
    return where + (dialect == Dialect::Postgres ? QStringLiteral(" ORDER BY \"time\" DESC, port, id")
                                                 : QStringLiteral(" ORDER BY \"time\" DESC, rowid DESC"));
}

} // namespace ledgersql
