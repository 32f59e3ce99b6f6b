/*
 * Shared pieces of the database ledgers. It reads --record's address into a kind and target, and
 * keeps the fixed column list of radio_updates. It turns a JSON record into one text per column
 * plus an `extra` JSON of the fields without a column, and back again. matches and sortNewestFirst
 * apply --history's filter and order to records read back. makeLedger builds the PostgreSQL or
 * SQLite backend from a parsed address.
 */
#include "ledger.h"

#include "postgresledger.h"
#include "sqliteledger.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

#include <libpq-fe.h>

namespace {

bool endsWithAny(const QString &text, std::initializer_list<const char *> ends)
{
    // The comparison ignores case, so "Records.DB" is taken as an SQLite file too.
    return std::any_of(ends.begin(), ends.end(), [&](const char *end) {
        return text.endsWith(QLatin1String(end), Qt::CaseInsensitive);
    });
}

// libpq's own reading of the URI, so that every spelling of a password is found: user:password@
// and the password= parameter alike.
QString postgresError(const QString &uri)
{
    // On a URI it cannot parse, PQconninfoParse returns null and may set `message`, which the
    // caller frees with PQfreemem; no message at all is read as out of memory.
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(uri.toUtf8().constData(), &message);
    if (!options) {
        QString why = message ? QString::fromUtf8(message).trimmed() : QStringLiteral("out of memory");
        PQfreemem(message);
        return QStringLiteral("--record %1 is no PostgreSQL connection URI: %2").arg(uri, why);
    }
    bool password = false;
    // libpq's option array ends at an entry with a null keyword; only a non-empty password value
    // counts.
    for (const PQconninfoOption *o = options; o->keyword; ++o)
        if (qstrcmp(o->keyword, "password") == 0 && o->val && *o->val)
            password = true;
    PQconninfoFree(options);
    if (password)
        return QStringLiteral("--record: a password in the URI would be seen by every user of this machine "
                              "(ps): give it in ~/.pgpass, in a file that PGPASSFILE names, or in "
                              "PGPASSWORD, and the URI without it");
    return {};
}

QString jsonNumberText(const QJsonValue &value)
{
    // Qt's own shortest form that reads back as the same double: 12.4, not 12.4000000000000004.
    QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(text.mid(1, text.size() - 2));
}

} // namespace

LedgerAddress parseLedgerAddress(const QString &text)
{
    LedgerAddress address;
    address.target = text;
    // The PostgreSQL prefixes are tested first. "sqlite:records.db" becomes target "records.db",
    // while "x.db" keeps its whole text. Anything else stays JsonLines, with the text as its
    // target.
    if (text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"))) {
        address.kind = LedgerAddress::Kind::Postgres;
        address.error = postgresError(text);
    } else if (text.startsWith(QLatin1String("sqlite:"))) {
        address.kind = LedgerAddress::Kind::Sqlite;
        address.target = text.mid(int(qstrlen("sqlite:")));
        if (address.target.isEmpty())
            address.error = QStringLiteral("--record sqlite: wants a path after it (sqlite:records.db)");
    } else if (endsWithAny(text, { ".sqlite", ".db" })) {
        address.kind = LedgerAddress::Kind::Sqlite;
    }
    return address;
}

const std::vector<LedgerColumn> &ledgerColumns()
{
    using T = LedgerColumn::Type;
    // Built once on first call. recordFromRow maps row values to fields by position in this list,
    // so reordering it changes how stored rows read back.
    static const std::vector<LedgerColumn> columns {
        { "id", "id", T::Text },
        { "time", "time", T::Text },
        { "host", "host", T::Text },
        { "version", "tool_version", T::Text },
        { "port", "port", T::Text },
        { "serial", "usb_serial", T::Text },
        { "usb", "usb_id", T::Text },
        { "firmware", "firmware", T::Text },
        { "format", "format", T::Text },
        { "mode", "mode", T::Text },
        { "imageBytes", "image_bytes", T::Integer },
        { "sha256", "sha256", T::Text },
        { "fileSha256", "file_sha256", T::Text },
        { "outcome", "outcome", T::Text },
        { "stage", "stage", T::Text },
        { "radio", "radio", T::Text },
        { "kind", "kind", T::Text },
        { "cause", "cause", T::Text },
        { "offset", "image_offset", T::Integer },
        { "expected", "expected", T::Integer },
        { "found", "found", T::Integer },
        { "seconds", "seconds", T::Real },
        { "exit", "exit", T::Integer },
        { "attempts", "attempts", T::Integer },
    };
    return columns;
}

std::optional<QString> columnText(const QJsonObject &record, const LedgerColumn &column)
{
    const QJsonValue value = record.value(QLatin1String(column.field));
    if (value.isNull() || value.isUndefined())
        return std::nullopt;
    if (value.isString())
        return value.toString();
    if (value.isDouble() && column.type == LedgerColumn::Type::Integer) {
        const double d = value.toDouble();
        // Only whole values pass the round trip through qint64: 30212.0 gives "30212", while 12.5
        // fails and goes on as the JSON text "12.5".
        if (d == double(qint64(d)))
            return QString::number(qint64(d));
    }
    // Whatever else a record holds there goes as its JSON text; the database takes it or refuses.
    if (value.isDouble() || value.isBool())
        return jsonNumberText(value);
    // Arrays and objects go in as their compact JSON text.
    return QString::fromUtf8(value.isArray()
                                 ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                 : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

QString extraFields(const QJsonObject &record)
{
    // A copy with every column's field removed; what is left is the extra text.
    QJsonObject extra = record;
    for (const LedgerColumn &column : ledgerColumns())
        extra.remove(QLatin1String(column.field));
    return extra.isEmpty() ? QString()
                           : QString::fromUtf8(QJsonDocument(extra).toJson(QJsonDocument::Compact));
}

QJsonObject recordFromRow(const std::vector<std::optional<QString>> &values, const QString &extra)
{
    QJsonObject record;
    // `extra` is parsed first so that the columns overwrite any key of the same name in it; text
    // that does not parse as an object gives an empty start.
    if (!extra.isEmpty())
        record = QJsonDocument::fromJson(extra.toUtf8()).object();
    const std::vector<LedgerColumn> &columns = ledgerColumns();
    // Stops at the shorter of the column list and the row.
    for (size_t k = 0; k < columns.size() && k < values.size(); ++k) {
        const std::optional<QString> &text = values[k];
        QJsonValue value;
        if (text) {
            switch (columns[k].type) {
            case LedgerColumn::Type::Text:
                value = *text;
                break;
            case LedgerColumn::Type::Integer:
                // Integers come back as JSON doubles; text that toLongLong cannot parse gives 0.
                value = double(text->toLongLong());
                break;
            case LedgerColumn::Type::Real:
                value = text->toDouble();
                break;
            }
        }
        record.insert(QLatin1String(columns[k].field), value);
    }
    return record;
}

bool matches(const HistoryFilter &filter, const QJsonObject &record)
{
    // A missing or non-string field reads as an empty string, so it fails any non-empty filter.
    const auto text = [&](const char *field) { return record.value(QLatin1String(field)).toString(); };
    if (!filter.serial.isEmpty() && text("serial") != filter.serial)
        return false;
    if (!filter.port.isEmpty() && text("port") != filter.port)
        return false;
    if (!filter.imagePrefix.isEmpty() && !text("sha256").startsWith(filter.imagePrefix) &&
        !text("fileSha256").startsWith(filter.imagePrefix))
        return false;
    // The times are compared as strings, so a record at exactly `since` is kept.
    if (!filter.since.isEmpty() && text("time") < filter.since)
        return false;
    return filter.kind.isEmpty() || text("kind") == filter.kind;
}

void sortNewestFirst(QList<QJsonObject> &records)
{
    // Reversing before the stable sort puts records with equal times in the reverse of their given
    // order: A then B, both at one time, come out B then A.
    std::reverse(records.begin(), records.end());
    std::stable_sort(records.begin(), records.end(), [](const QJsonObject &a, const QJsonObject &b) {
        return a.value(QLatin1String("time")).toString() > b.value(QLatin1String("time")).toString();
    });
}

std::unique_ptr<Ledger> makeLedger(const LedgerAddress &address)
{
    // Every kind other than Postgres yields an SqliteLedger.
    if (address.kind == LedgerAddress::Kind::Postgres)
        return std::make_unique<PostgresLedger>(address.target);
    return std::make_unique<SqliteLedger>(address.target);
}

QString newerSchemaText(const QString &ledger, int version)
{
    // %2 occurs twice; one arg() call fills both with the version.
    return QStringLiteral("the ledger %1 has schema version %2, newer than the %3 this orvik-flash knows: "
                          "it is left as it is; use an orvik-flash that knows version %2")
        .arg(ledger)
        .arg(version)
        .arg(kLedgerSchema);
}
