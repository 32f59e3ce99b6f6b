/*
 * Implements --history: reads the records of the ledger that --record names, keeps those the
 * filter options pick, and prints them as an aligned table, JSON lines or CSV. runHistory checks
 * the command line through the `usage` callback and builds a HistoryFilter. historyRows then
 * either reads a JSON-lines file and filters and sorts it here, or has LedgerRecords send held
 * records and read the ledger with the filter. The result is Verified on success and UpdateFailed
 * when the ledger cannot be read.
 */
#include "history.h"

#include "records/exitcodes.h"
#include "records/ledger.h"
#include "records/ledgerrecords.h"
#include "records/record.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>
#include <unistd.h>

namespace {

void printOut(const QString &text)
{
    // Output goes to stdout as UTF-8; error messages below go to stderr in the local 8-bit
    // encoding, with the program's prefix.
    std::fputs(text.toUtf8().constData(), stdout);
}

void printError(const QString &text)
{
    std::fprintf(stderr, "orvik-flash: %s\n", text.toLocal8Bit().constData());
}

// One value of an option that takes one.
QString single(const QCommandLineParser &parser, const char *name,
               const std::function<void(const QString &)> &usage)
{
    // values() returns every occurrence, so a repeated option is reported through `usage` rather
    // than one of them being used silently. An absent option gives an empty string.
    const QStringList values = parser.values(QLatin1String(name));
    if (values.size() > 1)
        usage(QStringLiteral("--%1 is given once with --history").arg(QLatin1String(name)));
    return values.isEmpty() ? QString() : values.first();
}

// --since: a date (from its start, local time) or a date and time, local unless it says Z or
// an offset.
QString sinceOption(const QString &text, const std::function<void(const QString &)> &usage)
{
    if (text.isEmpty())
        return {};
    QString iso = text;
    // A space between date and time is taken as ISO's 'T': "2026-12-16 14:00" becomes
    // "2026-12-16T14:00". Without Z or an offset, Qt reads the time as local, and isoUtc is given
    // the result.
    iso.replace(QLatin1Char(' '), QLatin1Char('T'));
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODate);
    if (!time.isValid())
        usage(QStringLiteral("--since wants a date as 2026-12-16, or a date and time as 2026-12-16T14:00 "
                             "(local time unless it ends in Z or an offset), not '%1'")
                  .arg(text));
    return isoUtc(time);
}

QStringList kindNames()
{
    using K = UpdateOutcome::Kind;
    QStringList names;
    // The names come from kindName, so --kind accepts exactly the eight names that kindName gives
    // for these kinds.
    for (K kind : { K::Verified, K::RefusedFile, K::PortUnavailable, K::NoRadio, K::Failed, K::VerifyMismatch,
                    K::Stopped, K::DeviceError })
        names.append(kindName(kind));
    return names;
}

HistoryFilter historyFilter(const QCommandLineParser &parser,
                            const std::function<void(const QString &)> &usage)
{
    HistoryFilter filter;
    filter.serial = single(parser, "serial", usage);
    filter.port = single(parser, "port", usage);
    // Lowered before the check, so uppercase hex is accepted; the error message still quotes the
    // value as given.
    filter.imagePrefix = single(parser, "image", usage).toLower();
    if (!filter.imagePrefix.isEmpty() &&
        !QRegularExpression(QStringLiteral("^[0-9a-f]{1,64}$")).match(filter.imagePrefix).hasMatch())
        usage(QStringLiteral("--image wants the start of a SHA-256 in hex digits, not '%1'")
                  .arg(parser.value(QStringLiteral("image"))));
    // single() runs first, so a repeated --since is reported before its text is parsed.
    filter.since = sinceOption(single(parser, "since", usage), usage);
    filter.kind = single(parser, "kind", usage);
    if (!filter.kind.isEmpty() && !kindNames().contains(filter.kind))
        usage(QStringLiteral("--kind wants one of %1, not '%2'")
                  .arg(kindNames().join(QStringLiteral(", ")), filter.kind));
    return filter;
}

// A JSON-lines file's records; lines that are none are counted in `skipped`.
QString readJsonLines(const QString &path, QList<QJsonObject> *records, int *skipped)
{
    QFile file(path);
    // A missing file and an unreadable one get different messages; `skipped` is set only once the
    // file is open.
    if (!file.exists())
        return QStringLiteral("no ledger at %1").arg(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the ledger %1: %2").arg(path, file.errorString());
    *skipped = 0;
    while (!file.atEnd()) {
        // Trimming drops a line's CR and surrounding spaces, and empty lines count neither as
        // records nor as skipped. A line that is not valid JSON, or is JSON but not an object, is
        // skipped.
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            records->append(doc.object());
        else
            ++*skipped;
    }
    return {};
}

// The ledger's records that `filter` picks, newest first; empty, or what failed.
QString historyRows(const LedgerAddress &address, const HistoryFilter &filter, QList<QJsonObject> *rows)
{
    // A JSON-lines file is read whole and filtered here with matches and sortNewestFirst; any
    // other ledger filters in its own read, which is given a deadline of kLedgerPatience from now.
    if (address.kind == LedgerAddress::Kind::JsonLines) {
        QList<QJsonObject> all;
        int skipped = 0;
        if (QString error = readJsonLines(address.target, &all, &skipped); !error.isEmpty())
            return error;
        if (skipped > 0)
            printError(
                QStringLiteral("%1 of %2 are no records, and are left out")
                    .arg(skipped == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(skipped),
                         address.target));
        for (const QJsonObject &record : qAsConst(all))
            if (matches(filter, record))
                rows->append(record);
        sortNewestFirst(*rows);
        return {};
    }
    LedgerRecords records(address);
    // Held-back records are sent first so they can appear in the history; failing to send them is
    // reported but does not stop the read.
    const LedgerRecords::Sent sent = records.sendHeld();
    if (!sent.error.isEmpty())
        printError(QStringLiteral("%1 held back in %2 not sent: %3")
                       .arg(sent.left == 1 ? QStringLiteral("1 record")
                                           : QStringLiteral("%1 records").arg(sent.left),
                            records.queue().path(), sent.error));
    const LedgerError error =
        records.ledger().read(filter, std::chrono::steady_clock::now() + kLedgerPatience, rows);
    return error.text;
}

QString cellText(const QJsonValue &value)
{
    // Missing and null values become empty cells and strings stay as they are. QJsonDocument only
    // writes arrays and objects, so any other value is wrapped in a one-element array and the
    // brackets are cut off: 3.5 gives "[3.5]", then "3.5".
    if (value.isNull() || value.isUndefined())
        return {};
    if (value.isString())
        return value.toString();
    const QByteArray text = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

QString csvField(const QString &text)
{
    // Only a field with a quote, comma, CR or LF is quoted, and its quotes are doubled: a"b gives
    // "a""b".
    if (!text.contains(QRegularExpression(QStringLiteral("[\",\r\n]"))))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

void printCsv(const QList<QJsonObject> &rows)
{
    QStringList header;
    // Headers use each column's `column` name while cells are looked up by its `field` key; the
    // last column, "extra", holds what extraFields gives for the row. Rows end in CRLF.
    for (const LedgerColumn &column : ledgerColumns())
        header.append(QLatin1String(column.column));
    header.append(QStringLiteral("extra"));
    QString out = header.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    for (const QJsonObject &row : rows) {
        QStringList fields;
        for (const LedgerColumn &column : ledgerColumns())
            fields.append(csvField(cellText(row.value(QLatin1String(column.field)))));
        fields.append(csvField(extraFields(row)));
        out += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    printOut(out);
}

void printJson(const QList<QJsonObject> &rows)
{
    for (const QJsonObject &row : rows)
        printOut(QString::fromUtf8(QJsonDocument(row).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
}

QString tally(const QList<QJsonObject> &rows)
{
    // Each row that is not "verified" counts as not verified; radios are the distinct non-empty
    // serials. Example: three rows, two verified with serial A, one failed without a serial, give
    // "3 runs: 2 verified, 1 not; 1 radio with a serial number".
    int verified = 0;
    QSet<QString> radios;
    for (const QJsonObject &row : rows) {
        if (row.value(QLatin1String("kind")).toString() == QLatin1String("verified"))
            ++verified;
        if (const QString serial = row.value(QLatin1String("serial")).toString(); !serial.isEmpty())
            radios.insert(serial);
    }
    return QStringLiteral("%1: %2 verified, %3 not; %4 with a serial number")
        .arg(rows.size() == 1 ? QStringLiteral("1 run") : QStringLiteral("%1 runs").arg(rows.size()))
        .arg(verified)
        .arg(rows.size() - verified)
        .arg(radios.size() == 1 ? QStringLiteral("1 radio") : QStringLiteral("%1 radios").arg(radios.size()));
}

void printTable(const QList<QJsonObject> &rows, bool terminal)
{
    // `fields` and `titles` are parallel: the sha256 field is shown under IMAGE, cut to its first
    // 12 characters, and an empty cell shows as "-".
    const QStringList fields { "time", "port", "serial", "sha256", "kind", "exit", "seconds", "host" };
    const QStringList titles { "TIME", "PORT", "SERIAL", "IMAGE", "KIND", "EXIT", "SECONDS", "HOST" };
    QList<QStringList> cells { titles };
    for (const QJsonObject &row : rows) {
        QStringList line;
        for (const QString &field : fields) {
            QString text = cellText(row.value(field));
            if (field == QLatin1String("sha256"))
                text = text.left(12);
            line.append(text.isEmpty() ? QStringLiteral("-") : text);
        }
        cells.append(line);
    }
    QList<int> widths;
    // Widths include the titles. The last column is not padded, so lines carry no trailing spaces.
    for (int c = 0; c < fields.size(); ++c) {
        int width = 0;
        for (const QStringList &line : qAsConst(cells))
            width = std::max(width, int(line.at(c).size()));
        widths.append(width);
    }
    QString out;
    for (const QStringList &line : qAsConst(cells)) {
        QStringList padded;
        for (int c = 0; c < line.size(); ++c)
            padded.append(c + 1 == line.size() ? line.at(c) : line.at(c).leftJustified(widths.at(c)));
        out += padded.join(QStringLiteral("  ")) + QLatin1Char('\n');
    }
    // The tally is added only on a terminal, so piped output holds just the header and rows.
    if (terminal)
        out += tally(rows) + QLatin1Char('\n');
    printOut(out);
}

} // namespace

void addHistoryOptions(QCommandLineParser &parser)
{
    parser.addOptions({
        { QStringLiteral("history"),
          QStringLiteral(
              "Print the records of the ledger that --record names, newest first (with --port, "
              "--serial, --image, --since and --kind to pick them; --json or --csv for scripts).") },
        { QStringLiteral("csv"),
          QStringLiteral("With --history, comma-separated values: a header, then a row a radio.") },
        { QStringLiteral("serial"),
          QStringLiteral("With --history, the runs of the radio with this USB serial number."),
          QStringLiteral("usb-serial") },
        { QStringLiteral("image"),
          QStringLiteral(
              "With --history, the runs with an image (or file) whose SHA-256 starts with <sha256>."),
          QStringLiteral("sha256") },
        { QStringLiteral("since"),
          QStringLiteral(
              "With --history, the runs from <date> on (2026-12-16, or 2026-12-16T14:00; local time "
              "unless it ends in Z or an offset)."),
          QStringLiteral("date") },
        { QStringLiteral("kind"),
          QStringLiteral("With --history, the runs that ended so: verified, mismatch, no-radio, ..."),
          QStringLiteral("kind") },
    });
}

QString historyOnly(const QCommandLineParser &parser)
{
    // Returns the first of these options that is set; an empty text when none is.
    for (const char *option : { "csv", "serial", "image", "since", "kind" })
        if (parser.isSet(QLatin1String(option)))
            return QStringLiteral("--%1 belongs to --history").arg(QLatin1String(option));
    return {};
}

int runHistory(const QCommandLineParser &parser, const std::function<void(const QString &)> &usage)
{
    // Each problem with the command line is passed to `usage` before the ledger is touched.
    if (!parser.isSet(QStringLiteral("record")))
        usage(QStringLiteral("--history reads the ledger that --record names"));
    if (!parser.positionalArguments().isEmpty())
        usage(QStringLiteral("--history takes no firmware file"));
    for (const char *other : { "station", "read", "backup", "verify-only", "skip-identical", "match" })
        if (parser.isSet(QLatin1String(other)))
            usage(QStringLiteral("--history flashes nothing: no --%1 with it").arg(QLatin1String(other)));
    const bool json = parser.isSet(QStringLiteral("json"));
    const bool csv = parser.isSet(QStringLiteral("csv"));
    if (json && csv)
        usage(QStringLiteral("--json and --csv exclude each other"));
    const HistoryFilter filter = historyFilter(parser, usage);
    // --record goes through single() too, so it may be given only once here.
    const LedgerAddress address = parseLedgerAddress(single(parser, "record", usage));
    if (!address.ok())
        usage(address.error);
    QList<QJsonObject> rows;
    if (const QString error = historyRows(address, filter, &rows); !error.isEmpty()) {
        printError(error);
        // An unreadable ledger gives UpdateFailed; a readable one with no matching records still
        // gives Verified.
        return UpdateFailed;
    }
    if (json)
        printJson(rows);
    else if (csv)
        printCsv(rows);
    else
        printTable(rows, ::isatty(STDOUT_FILENO));
    // Flushed before the exit code is returned, so all of the output is written out first.
    std::fflush(stdout);
    return Verified;
}
