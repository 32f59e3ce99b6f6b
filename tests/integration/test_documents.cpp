// The README and the man pages against the programs they describe, where the two can be compared
// without reading prose: the options they name are the programs' own and each option has its
// entry, the exit codes are one table, the JSON fields and events they name are those the program
// writes and those of the schema of its events, the record they show has the fields of a real one,
// the make targets and files they name exist, and the README's trial without a radio runs as
// written.
#include "exitcodes.h"
#include "serial/posixserialport.h"
#include "support/folders.h"
#include "support/images.h"
#include "support/jsonruns.h"
#include "support/simprocess.h"
#include "update/firmwareimage.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
#include "update/updateoutcome.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

#include <csignal>

namespace {

const QString binDir = QStringLiteral(ORVIK_BIN);
const QString sourceDir = QStringLiteral(ORVIK_SOURCE);

QString sourceText(const QString &path)
{
    QFile file(sourceDir + QLatin1Char('/') + path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file.fileName()));
    return QString::fromUtf8(file.readAll());
}

QString output(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished(30000);
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

QSet<QString> matches(const QString &text, const QString &pattern, int group = 1)
{
    QSet<QString> found;
    QRegularExpressionMatchIterator it = QRegularExpression(pattern).globalMatch(text);
    while (it.hasNext())
        found.insert(it.next().captured(group));
    return found;
}

// The options a program's --help lists: "  -p, --port <device>   ..." gives -p and --port.
QSet<QString> helpOptions(const QString &program)
{
    QSet<QString> options;
    for (const QString &column : matches(output(binDir + QLatin1Char('/') + program, { "--help" }),
                                         "(?m)^  (-[\\w-]+(?:, -[\\w-]+)*)"))
        for (const QString &name : column.split(QStringLiteral(", ")))
            options.insert(name);
    return options;
}

// A man page's section, from its .SH line to the next.
QString manSection(const QString &page, const QString &name)
{
    const int start = page.indexOf(QStringLiteral(".SH ") + name);
    const int end = page.indexOf(QStringLiteral("\n.SH "), start + 1);
    return start < 0 ? QString() : page.mid(start, end < 0 ? -1 : end - start);
}

// "\-\-verify\-only" as the option it is.
QSet<QString> manOptions(const QString &text, const QString &pattern)
{
    QSet<QString> options;
    for (QString option : matches(text, pattern))
        options.insert(option.remove(QLatin1Char('\\')));
    return options;
}

// The README outside its code blocks, and the lines of its code blocks.
struct Readme {
    QString prose;
    QStringList blockLines;
    QStringList spans; // `...` in the prose, a line end inside one as a space
};

Readme readme()
{
    Readme r;
    bool inBlock = false;
    for (const QString &line : sourceText("README.md").split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("```")))
            inBlock = !inBlock;
        else if (inBlock)
            r.blockLines.append(line);
        else
            r.prose += line + QLatin1Char('\n');
    }
    for (const QString &span : matches(r.prose, "`([^`]+)`"))
        r.spans.append(QString(span).replace(QLatin1Char('\n'), QLatin1Char(' ')));
    return r;
}

// The README's section under a heading, to the next heading.
QString readmeSection(const QString &heading)
{
    const QString text = sourceText("README.md");
    const int start = text.indexOf(QLatin1Char('\n') + heading + QLatin1Char('\n'));
    const int end = text.indexOf(QRegularExpression("\n#+ "), start + 1);
    return start < 0 ? QString() : text.mid(start, end - start);
}

// What a run of orvik-flash --json printed, one object a line.
QList<QJsonObject> jsonRun(const QStringList &arguments)
{
    QProcess p;
    p.start(binDir + "/orvik-flash", QStringList { "--json" } + arguments);
    p.waitForFinished(30000);
    const QByteArray out = p.readAllStandardOutput();
    keepJsonRun(p, out);
    QList<QJsonObject> objects;
    for (const QByteArray &line : out.split('\n'))
        if (!line.isEmpty())
            objects.append(QJsonDocument::fromJson(line).object());
    return objects;
}

// Every key in `object`, those of the objects and arrays in it too.
void collectKeys(const QJsonObject &object, QSet<QString> &keys)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.insert(it.key());
        if (it.value().isObject())
            collectKeys(it.value().toObject(), keys);
        for (const QJsonValue item : it.value().toArray())
            collectKeys(item.toObject(), keys);
    }
}

QString listed(QStringList names)
{
    names.sort();
    return names.join(QStringLiteral(", "));
}

QString listed(const QSet<QString> &names)
{
    return listed(names.values());
}

// The README's machine fields, as its table under "A record of every radio" names them, with the
// values of each that its second column lists.
QHash<QString, QSet<QString>> machineFieldTable()
{
    const QString section = readmeSection("### A record of every radio");
    const QString table = section.mid(section.indexOf("**Machine fields.**"));
    QHash<QString, QSet<QString>> values;
    for (const QString &row : matches(table, "(?m)^(\\| `[^\\n]*)$", 1)) {
        const QStringList cells = row.split(QLatin1Char('|'));
        for (const QString &field : matches(cells.value(1), "`(\\w+)`"))
            values.insert(field, matches(cells.value(2), "`([\\w-]+)`"));
    }
    return values;
}

// docs/orvik-flash-events.schema.json, and what its definitions say.
struct EventSchema {
    QJsonObject schema;

    QJsonObject definition(QString name) const
    {
        name.remove(QStringLiteral("#/$defs/"));
        return schema.value("$defs").toObject().value(name).toObject();
    }
    QSet<QString> events() const
    {
        QSet<QString> names;
        for (const QJsonValue name : schema["properties"]["event"]["enum"].toArray())
            names.insert(name.toString());
        return names;
    }
    // An object's fields: its own properties and those of the definitions it is made of.
    QHash<QString, QJsonObject> fields(const QJsonObject &object) const
    {
        QHash<QString, QJsonObject> found;
        const QJsonObject own = object.value("properties").toObject();
        for (auto it = own.begin(); it != own.end(); ++it)
            found.insert(it.key(), it.value().toObject());
        for (const QJsonValue part : object.value("allOf").toArray())
            if (part.toObject().contains("$ref"))
                found.insert(fields(definition(part["$ref"].toString())));
        return found;
    }
    QSet<QString> fieldNames(const QString &event) const
    {
        QSet<QString> names;
        for (const QString &name : fields(definition(event)).keys())
            names.insert(name);
        names.remove("event");
        return names;
    }
    // The text values a field may take, through its references and alternatives; none for a field
    // whose values are no closed set of names.
    QSet<QString> values(const QJsonObject &field) const
    {
        QSet<QString> found;
        for (const QJsonValue v : field.value("enum").toArray())
            if (v.isString())
                found.insert(v.toString());
        if (field.contains("$ref"))
            found += values(definition(field["$ref"].toString()));
        for (const QJsonValue alternative : field.value("anyOf").toArray())
            found += values(alternative.toObject());
        return found;
    }
    QSet<QString> values(const QString &event, const QString &field) const
    {
        return values(fields(definition(event)).value(field));
    }
};

EventSchema eventSchema()
{
    QJsonParseError error;
    const QJsonDocument doc =
        QJsonDocument::fromJson(sourceText("docs/orvik-flash-events.schema.json").toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("docs/orvik-flash-events.schema.json: %s", qPrintable(error.errorString()));
    return { doc.object() };
}

// The names the program gives the first `count` values of an enumeration.
template <typename Enum, typename Name> QSet<QString> namesOf(Name name, int count)
{
    QSet<QString> names;
    for (int k = 0; k < count; ++k)
        names.insert(QString(name(Enum(k))));
    return names;
}

} // namespace

class TestDocuments : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void manPagesListTheProgramsOptions_data();
    void manPagesListTheProgramsOptions();
    void readmeCommandsUseRealOptions();
    void exitCodesAreOneTable();
    void jsonIsAsDocumented();
    void schemaIsTheDocumentsAndTheProgramsOwn();
    void namedTargetsAndFilesExist();
    void theTrialWithoutARadioRuns();

private:
    OwnRuntimeDir runtime_; // the simulators it starts register here, and nowhere else
};

void TestDocuments::initTestCase()
{
    QVERIFY(runtime_.isValid());
}

// Every option a man page names is one the program takes; every option the program takes has its
// entry under OPTIONS.
void TestDocuments::manPagesListTheProgramsOptions_data()
{
    QTest::addColumn<QString>("program");
    for (const char *program : { "orvik-flash", "orvik-radio-sim", "orvik-programmer", "orvik-line" })
        QTest::newRow(program) << QString::fromLatin1(program);
}

void TestDocuments::manPagesListTheProgramsOptions()
{
    QFETCH(QString, program);
    const QSet<QString> help = helpOptions(program);
    QVERIFY2(help.contains("--help") && help.contains("--version"), qPrintable(listed(help.values())));
    const QString page = sourceText(QStringLiteral("packaging/man/%1.1").arg(program));
    const QSet<QString> named = manOptions(page, "(\\\\-\\\\-[a-z][a-z0-9\\\\-]*[a-z0-9])");
    QVERIFY2((named - help).isEmpty(), qPrintable("not options: " + listed((named - help).values())));
    // An entry's options are on the line after its .TP (or .TQ, for one more name).
    const QString entries = manSection(page, "OPTIONS");
    QSet<QString> listedOptions;
    for (const QString &line : matches(entries, "\\n\\.T[PQ]\\n([^\\n]*)"))
        listedOptions +=
            manOptions(line, "(\\\\-(?:\\\\-[a-z][a-z0-9\\\\-]*[a-z0-9]|[a-zA-Z](?![\\w\\\\])))");
    QVERIFY2((help - listedOptions).isEmpty(),
             qPrintable("without an entry: " + listed((help - listedOptions).values())));
}

// A command the README shows uses only options its program takes, and an option shown alone
// belongs to one of the programs it describes.
void TestDocuments::readmeCommandsUseRealOptions()
{
    QHash<QString, QSet<QString>> options;
    for (const char *program : { "orvik-flash", "orvik-radio-sim", "orvik-programmer", "orvik-line" })
        options.insert(QLatin1String(program), helpOptions(QLatin1String(program)));
    const QString bench = sourceText("bench/flash");
    options.insert("bench/flash",
                   matches(bench.mid(bench.indexOf("Usage: bench/flash"), 200), "(--[a-z-]+)"));
    QSet<QString> any;
    for (const QSet<QString> &set : qAsConst(options))
        any += set;
    any.insert("--gap-fill"); // objcopy's, next to srec_cat's -fill

    const Readme r = readme();
    const QRegularExpression command(
        "^(?:sudo\\s+)?(?:\\S*/)?(orvik-flash|orvik-radio-sim|orvik-programmer|orvik-line)(\\s.*)?$");
    QStringList wrong;
    int commands = 0;
    for (const QString &segment : r.spans + r.blockLines) {
        const QString text = segment.trimmed();
        const QRegularExpressionMatch m = command.match(text);
        if (m.hasMatch()) {
            ++commands;
            for (const QString &word : m.captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                if (QRegularExpression("^([|&;#<>]|\\d>)").match(word).hasMatch())
                    break; // the shell's from here on
                const QString name = word.section(QLatin1Char('='), 0, 0);
                if (word.startsWith(QLatin1Char('-')) && word.size() > 1 &&
                    !options[m.captured(1)].contains(name))
                    wrong.append(text);
            }
        } else if (text.startsWith(QLatin1String("--")) &&
                   !any.contains(text.section(QLatin1Char(' '), 0, 0))) {
            wrong.append(text);
        }
    }
    QVERIFY2(commands > 20, qPrintable(QString::number(commands)));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

// The codes of orvik-flash --help, the README's table and the man page are the program's own, and
// all three give the order of several ports' codes that the program uses.
void TestDocuments::exitCodesAreOneTable()
{
    const QSet<QString> code { QString::number(Verified),     QString::number(UpdateFailed),
                               QString::number(Usage),        QString::number(PortUnavailable),
                               QString::number(DeviceFailed), QString::number(Interrupted) };
    const QString help = output(binDir + "/orvik-flash", { "--help" });
    const QString helpCodes =
        help.mid(help.indexOf("Exit codes:"), help.indexOf("Options:") - help.indexOf("Exit codes:"));
    const QString table = readmeSection("### Exit codes of orvik-flash");
    const QString man = manSection(sourceText("packaging/man/orvik-flash.1"), "EXIT STATUS");
    QCOMPARE(matches(helpCodes, "(?m)^  (\\d+) "), code);
    QCOMPARE(matches(table, "(?m)^\\| (\\d+) \\|"), code);
    QCOMPARE(matches(man, "\\.TP\\n\\.B (\\d+)\\n"), code);
    const QString order = QStringLiteral("4, 3, 1, 130, 0");
    const QStringList ranked = order.split(QStringLiteral(", "));
    for (int i = 0; i + 1 < ranked.size(); ++i)
        QCOMPARE(mostSerious({ ranked[i + 1].toInt(), ranked[i].toInt() }), ranked[i].toInt());
    QVERIFY(helpCodes.contains(order));
    QVERIFY(table.contains(order));
    QVERIFY(sourceText("packaging/man/orvik-flash.1").contains(order));
}

// What orvik-flash --json prints in each kind of run, and what --record writes: every event and
// field has its name in the README, and the man page names every event; the README's record has
// the fields of a real one; the machine fields are where the README says, with values its table
// lists.
void TestDocuments::jsonIsAsDocumented()
{
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(3000));
    const QString record = dir.filePath("record.jsonl");
    QList<QJsonObject> objects; // every object of every run
    QList<QJsonObject> machine; // those that carry the machine fields
    {
        SimProcess loose({ "--bootloader", "--fail-updates", "1" });
        SimProcess good({ "--bootloader" });
        SimProcess busy({ "--bootloader" });
        const auto holder = PosixSerialPort::open(busy.port);
        const QList<QJsonObject> one =
            jsonRun({ "--record", record, "--attempts", "2", "-p", loose.port, image });
        machine << one.last();
        const QList<QJsonObject> several = jsonRun(
            { "--record", record, "-p", good.port, "-p", busy.port, "-p", "/dev/ttyNOSUCHPORT", image });
        for (const QJsonObject &o : several)
            if (o.value("event") == "done")
                machine << o;
        for (const QJsonValue port : several.last().value("ports").toArray())
            machine << port.toObject();
        const QList<QJsonObject> read = jsonRun(
            { "--record", record, "-p", good.port, "--read", dir.filePath("copy.hex"), "--length", "1K" });
        const QList<QJsonObject> refused = jsonRun({ "-p", good.port, dir.filePath("missing.bin") });
        machine << read.last() << refused.last();
        objects << one << several << read << refused << jsonRun({ "--bogus" }) << jsonRun({ "--list" })
                << jsonRun({ "--doctor", "/dev/null" });
    }
    // A station, from its start to Ctrl-C after its one radio.
    QProcess station;
    station.start(binDir + "/orvik-flash",
                  { "--json", "--station", "--match", "*/simulated-radio-*", image });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("\"event\":\"station\""),
                             10000);
    SimProcess radio({ "--bootloader" });
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("\"event\":\"tally\""), 20000);
    ::kill(pid_t(station.processId()), SIGINT);
    QVERIFY(station.waitForFinished(10000));
    out += station.readAllStandardOutput();
    keepJsonRun(station, out);
    for (const QByteArray &line : out.trimmed().split('\n')) {
        objects << QJsonDocument::fromJson(line).object();
        if (objects.last().value("event") == "done")
            machine << objects.last();
    }
    QFile records(record);
    QVERIFY(records.open(QIODevice::ReadOnly));
    QList<QJsonObject> written;
    for (const QByteArray &line : records.readAll().trimmed().split('\n'))
        written << QJsonDocument::fromJson(line).object();
    QCOMPARE(written.size(), 5);
    machine << written;

    const Readme r = readme();
    const QSet<QString> spans(r.spans.begin(), r.spans.end());
    const QString man = sourceText("packaging/man/orvik-flash.1");
    QSet<QString> keys, events;
    for (const QJsonObject &o : qAsConst(objects) + written) {
        collectKeys(o, keys);
        if (o.contains("event"))
            events.insert(o.value("event").toString());
    }
    QVERIFY2((keys - spans).isEmpty(),
             qPrintable("fields the README does not name: " + listed((keys - spans).values())));
    QVERIFY2((events - spans).isEmpty(),
             qPrintable("events the README does not name: " + listed((events - spans).values())));
    for (const QString &event : qAsConst(events))
        QVERIFY2(man.contains('"' + event + '"'), qPrintable("the man page does not name " + event));
    QVERIFY2(events.contains("attempt") && events.contains("appeared") && events.contains("finding"),
             qPrintable(listed(events.values())));

    // The man page's --record names every field of a record.
    QString entry = man.mid(man.indexOf(".BI \\-\\-record"));
    entry.truncate(entry.indexOf("\n.TP"));
    for (const QString &field : written.first().keys())
        QVERIFY2(QRegularExpression("\\b" + field + "\\b").match(entry).hasMatch(),
                 qPrintable("the man page's --record does not name " + field));

    // The README's record, in two lines, has a real record's fields.
    const QString example = readmeSection("### A record of every radio");
    const int from = example.indexOf("{\"attempts\"");
    const QString shown = example.mid(from, example.indexOf("\"}\n", from) - from);
    QVERIFY2(shown.size() > 100, qPrintable(shown));
    const QSet<QString> shownFields = matches(shown, "\"(\\w+)\":");
    for (const QJsonObject &one : qAsConst(written)) {
        const QStringList fields = one.keys();
        QCOMPARE(QSet<QString>(fields.begin(), fields.end()), shownFields);
    }

    // The machine fields, named in the first column of the README's table, with the values of
    // kind and cause that its second column lists.
    const QHash<QString, QSet<QString>> values = machineFieldTable();
    const QStringList fieldList = values.keys();
    const QSet<QString> fields(fieldList.begin(), fieldList.end());
    QCOMPARE(fields, (QSet<QString> { "kind", "cause", "offset", "expected", "found" }));
    for (const QJsonObject &o : qAsConst(machine)) {
        for (const QString &field : qAsConst(fields))
            QVERIFY2(o.contains(field), QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
        for (const char *field : { "kind", "cause" })
            QVERIFY2(o.value(field).isNull() || values[field].contains(o.value(field).toString()),
                     QJsonDocument(o).toJson(QJsonDocument::Compact).constData());
    }
}

// The schema of orvik-flash --json is what the README's tables and the man page say, event by
// event and field by field, and its closed sets are the program's own.
void TestDocuments::schemaIsTheDocumentsAndTheProgramsOwn()
{
    const EventSchema schema = eventSchema();
    const QString section = readmeSection("### JSON events");
    // The events' table: | `event` | when | fields |, and the closed sets': | `field` [of a `event`] | values
    // |.
    QHash<QString, QSet<QString>> readmeFields;
    QList<QPair<QStringList, QSet<QString>>> readmeValues;
    for (const QString &row : matches(section, "(?m)^(\\| `[^\\n]*)$", 1)) {
        const QStringList cells = row.split(QStringLiteral(" | "));
        QStringList named; // in the order written
        for (QRegularExpressionMatchIterator it =
                 QRegularExpression("`([\\w-]+)`").globalMatch(cells.value(0));
             it.hasNext();)
            named.append(it.next().captured(1));
        if (cells.size() == 3)
            readmeFields.insert(named.value(0), matches(cells.value(2), "`([\\w-]+)`"));
        else
            readmeValues.append({ named, matches(cells.value(1), "`([\\w-]+)`") });
    }
    const QStringList readmeEventList = readmeFields.keys();
    QCOMPARE(listed(readmeEventList), listed(schema.events()));
    for (const QString &event : schema.events())
        QVERIFY2(
            readmeFields.value(event) == schema.fieldNames(event),
            qPrintable(QStringLiteral("%1: the README names %2, the schema has %3")
                           .arg(event, listed(readmeFields.value(event)), listed(schema.fieldNames(event)))));

    // Each closed set of names is in the README's table of values, or among the machine fields.
    const QHash<QString, QSet<QString>> machine = machineFieldTable();
    for (const auto &row : qAsConst(readmeValues)) {
        const QString field = row.first.value(0);
        for (const QString &event : schema.events()) {
            if ((row.first.size() > 1 && row.first.value(1) != event) ||
                !schema.fieldNames(event).contains(field))
                continue;
            QVERIFY2(
                schema.values(event, field) == row.second,
                qPrintable(QStringLiteral("%1 of %2: the README lists %3, the schema %4")
                               .arg(field, event, listed(row.second), listed(schema.values(event, field)))));
        }
    }
    for (const QString &event : schema.events())
        for (const QString &field : schema.fieldNames(event)) {
            if (schema.values(event, field).isEmpty())
                continue;
            const bool inTable = std::any_of(readmeValues.begin(), readmeValues.end(), [&](const auto &row) {
                return row.first.value(0) == field && (row.first.size() == 1 || row.first.value(1) == event);
            });
            QVERIFY2(inTable || machine.contains(field),
                     qPrintable(QStringLiteral("the README lists no values of %1 of %2").arg(field, event)));
        }
    QCOMPARE(listed(machine.value("kind")), listed(schema.values("done", "kind")));
    // Beside the kinds that have a cause.
    QCOMPARE(listed(machine.value("cause") - QSet<QString>({ "port-unavailable", "device-error", "null" })),
             listed(schema.values("done", "cause")));

    // The man page's --json names each event with its fields in the brackets behind it.
    const QString man = sourceText("packaging/man/orvik-flash.1");
    QString entry = man.mid(man.indexOf(".B \\-\\-json\nPrint one JSON object"));
    entry.truncate(entry.indexOf("\n.TP"));
    for (const QString &event : schema.events()) {
        const int at =
            entry.indexOf(QRegularExpression('"' + QRegularExpression::escape(event) + "\"\\s+\\("));
        QVERIFY2(at >= 0, qPrintable("the man page's --json does not name " + event));
        const QString bracket = entry.mid(at, entry.indexOf(')', at) - at);
        const QSet<QString> words = matches(bracket, "([\\w-]+)");
        QVERIFY2((schema.fieldNames(event) - words).isEmpty(),
                 qPrintable(QStringLiteral("the man page's %1 lacks %2")
                                .arg(event, listed(schema.fieldNames(event) - words))));
    }

    // The closed sets are the program's.
    using Kind = UpdateOutcome::Kind;
    QSet<QString> steps;
    for (int k = 0;; ++k) {
        try {
            steps.insert(QLatin1String(stepName(StepId(k))));
        } catch (const std::out_of_range &) {
            break;
        }
    }
    QCOMPARE(listed(schema.values("line", "step")), listed(steps));
    QCOMPARE(listed(schema.values("line", "kind")),
             listed(namesOf<LineKind>(lineKindName, int(LineKind::Notice) + 1)));
    QCOMPARE(listed(schema.values("done", "kind")),
             listed(namesOf<Kind>(kindName, int(Kind::DeviceError) + 1)));
    QCOMPARE(listed(schema.values("done", "cause")),
             listed(namesOf<SerialError::Kind>(serialErrorKindName, int(SerialError::Kind::Other) + 1)));
    QCOMPARE(listed(schema.values("record", "stage")),
             listed(namesOf<UpdateOutcome::Stage>(stageName, int(UpdateOutcome::Stage::Read) + 1)));
    QCOMPARE(listed(schema.values("record", "mode")),
             listed(namesOf<UpdateMode>(modeName, int(UpdateMode::Read) + 1)));
    const QStringList formatList = imageFormatNames();
    QSet<QString> formats(formatList.begin(), formatList.end());
    QCOMPARE(listed(schema.values("record", "format")), listed(formats));
    formats.remove("auto"); // a file is read as one of the others
    QCOMPARE(listed(schema.values("station", "format")), listed(formats));
    // Where an update leaves the radio, each way.
    UpdateOutcome untouched, erased, restarted, inBootloader, unknown;
    erased.flashErased = true;
    restarted.verified = inBootloader.verified = true;
    restarted.kind = Kind::Verified;
    restarted.path = UpdateOutcome::Path::AtFirmware;
    unknown.stateUnknown = true;
    QSet<QString> radio;
    for (const UpdateOutcome &o : { untouched, erased, restarted, inBootloader, unknown })
        radio.insert(radioStateName(o));
    QCOMPARE(listed(schema.values("done", "radio")), listed(radio));
    QSet<int> codes;
    for (const QJsonValue code : schema.definition("exitCode")["enum"].toArray())
        codes.insert(code.toInt());
    QCOMPARE(codes,
             (QSet<int> { Verified, UpdateFailed, Usage, PortUnavailable, DeviceFailed, Interrupted }));
}

// `make TARGET` is a target of the Makefile, and a file of the project the README names is there.
void TestDocuments::namedTargetsAndFilesExist()
{
    const Readme r = readme();
    const QSet<QString> targets = matches(sourceText("Makefile"), "(?m)^([a-z][\\w-]*):");
    QStringList missing;
    for (const QString &segment : r.spans + r.blockLines) {
        for (const QString &target : matches(segment.trimmed(), "^(?:\\w+=\\S+\\s+)*make ([a-z][\\w-]*)"))
            if (!targets.contains(target))
                missing << "make " + target;
        const QString path = segment.trimmed().section(QLatin1Char(' '), 0, 0);
        if (QRegularExpression("^(src|sim|tests|scripts|bench|packaging|docs)/[\\w./-]+$")
                .match(path)
                .hasMatch() &&
            !path.contains(QLatin1String("NAME")) && !QFileInfo::exists(sourceDir + QLatin1Char('/') + path))
            missing << path;
    }
    QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral(", "))));
}

// "Try it without a radio", as written, but for its folder and where the programs are: the
// simulator's port is awaited before orvik-flash opens it, as whoever types the lines does.
void TestDocuments::theTrialWithoutARadioRuns()
{
    const QString section = readmeSection("## Try it without a radio");
    const int start = section.indexOf("```\n") + 4;
    const QStringList lines =
        section.mid(start, section.indexOf("```", start) - start).split(QLatin1Char('\n'));
    QTemporaryDir dir;
    QString script = "set -u\n";
    for (QString line : lines) {
        if (line.startsWith(QLatin1String("make ")))
            continue; // built already
        // The README's /tmp/ first: the programs' own folder may be under /tmp too.
        line.replace(QLatin1String("/tmp/"), dir.path() + QLatin1Char('/'))
            .replace(QLatin1String("build/bin/"), binDir + QLatin1Char('/'));
        script += line + QLatin1Char('\n');
        const QRegularExpressionMatch link = QRegularExpression("--link (\\S+).*&").match(line);
        if (link.hasMatch())
            script += QStringLiteral("for i in $(seq 600); do [ -e %1 ] && break; sleep 0.05; done\n")
                          .arg(link.captured(1));
    }
    QProcess shell;
    shell.start("bash", { "-c", script });
    if (!shell.waitForFinished(60000)) {
        // What the lines said so far shows where they stopped.
        shell.kill();
        shell.waitForFinished();
        QFAIL((script.toUtf8() + shell.readAllStandardOutput() + shell.readAllStandardError()).constData());
    }
    const QByteArray out = shell.readAllStandardOutput();
    QVERIFY2(shell.exitCode() == 0, (script.toUtf8() + out + shell.readAllStandardError()).constData());
    QVERIFY2(out.endsWith("the radio holds the image\n"), out.constData());
}

QTEST_GUILESS_MAIN(TestDocuments)
#include "test_documents.moc"
