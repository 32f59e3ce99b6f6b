// orvik-flash with a database ledger while radios run: several processes into one SQLite file
// and into one PostgreSQL server at once, a server stopped and started during a station's run, a
// server that stalls, a refused row, a ledger of a newer schema, a queue that cannot be written,
// and --history in every form from every kind of ledger. Each radio is a simulator in its own
// process; the PostgreSQL server is the test's own.
#include "ledger.h"
#include "ledgerqueue.h"
#include "support/images.h"
#include "support/jsonruns.h"
#include "support/postgres.h"
#include "support/simprocess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sqlite3.h>

namespace {

const QString flashProgram = QStringLiteral(ORVIK_BIN "/orvik-flash");

QList<QJsonObject> jsonLines(const QByteArray &out)
{
    QList<QJsonObject> objects;
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty())
            objects.append(QJsonDocument::fromJson(line).object());
    return objects;
}

QString sqliteValue(const QString &path, const QString &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt *statement = nullptr;
    QString value;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    else if (sqlite3_step(statement) != SQLITE_DONE)
        qWarning("%s: %s", qPrintable(sql), sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

int linesIn(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
}

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

class TestLedgerRuns : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void kinds_data();
    void severalProcessesAtOnce_data() { kinds_data(); }
    void severalProcessesAtOnce();
    void serverStoppedAndStartedDuringAStation();
    void stalledServerHoldsUpTheEndOnlyByThePatience();
    void refusedRowIsHeldBackAndSentLater();
    void newerSchema_data() { kinds_data(); }
    void newerSchema();
    void queueThatCannotBeWrittenFailsTheRun();
    void historyForms_data();
    void historyForms();
    void historyUsageErrors_data();
    void historyUsageErrors();

private:
    QString ledger(const QString &kind, const QString &name);
    int rows(const QString &kind, const QString &ledger, const QString &what = "count(*)");
    Run run(const QStringList &args, int timeout = 60000);
    pgtest::Server &server();

    QTemporaryDir dir_;
    QProcessEnvironment env_ = QProcessEnvironment::systemEnvironment();
    std::unique_ptr<pgtest::Server> server_;
    QString image_;
};

void TestLedgerRuns::initTestCase()
{
    // The queues of every orvik-flash here, and of LedgerQueue in this process, in one place.
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir_.filePath("state")));
    env_.insert("XDG_STATE_HOME", dir_.filePath("state"));
    image_ = writeFile(dir_.filePath("firmware.bin"), imageOf(1500));
}

// Started by the first entry that needs it: each entry runs in a process of its own.
pgtest::Server &TestLedgerRuns::server()
{
    if (!server_) {
        server_ = std::make_unique<pgtest::Server>();
        if (!server_->error.isEmpty())
            qFatal("%s", qPrintable(server_->error));
    }
    return *server_;
}

void TestLedgerRuns::kinds_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("sqlite") << "sqlite";
    QTest::newRow("postgresql") << "postgresql";
}

QString TestLedgerRuns::ledger(const QString &kind, const QString &name)
{
    if (kind == "jsonl")
        return dir_.filePath(name + ".jsonl");
    if (kind == "sqlite")
        return dir_.filePath(name + ".db");
    return server().newDatabase(name);
}

int TestLedgerRuns::rows(const QString &kind, const QString &ledger, const QString &what)
{
    const QString sql = QStringLiteral("SELECT %1 FROM radio_updates").arg(what);
    if (kind == "sqlite")
        return sqliteValue(ledger, sql).toInt();
    return server().value(sql, ledger.section('/', 3).section('?', 0, 0)).toInt();
}

Run TestLedgerRuns::run(const QStringList &args, int timeout)
{
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start(flashProgram, args);
    Run r;
    if (!p.waitForFinished(timeout)) {
        p.kill();
        p.waitForFinished();
        qWarning("orvik-flash %s did not end", qPrintable(args.join(' ')));
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    keepJsonRun(p, r.out);
    return r;
}

// Four processes of three radios each at once: twelve rows, none lost to a lock, none twice.
void TestLedgerRuns::severalProcessesAtOnce()
{
    QFETCH(QString, kind);
    const QString target = ledger(kind, "several");
    std::vector<std::unique_ptr<SimProcess>> radios;
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int station = 0; station < 4; ++station) {
        QStringList args { "-q", "--record", target };
        for (int k = 0; k < 3; ++k) {
            radios.push_back(std::make_unique<SimProcess>(QStringList { "--bootloader" }));
            args << "-p" << radios.back()->port;
        }
        runs.push_back(std::make_unique<QProcess>());
        runs.back()->setProcessEnvironment(env_);
        runs.back()->start(flashProgram, args << image_);
    }
    for (const auto &p : runs) {
        QVERIFY(p->waitForFinished(60000));
        QVERIFY2(p->exitCode() == 0, p->readAllStandardError().constData());
        QCOMPARE(p->readAllStandardError(), QByteArray());
    }
    QCOMPARE(rows(kind, target), 12);
    QCOMPARE(rows(kind, target, "count(DISTINCT id)"), 12);
    QCOMPARE(rows(kind, target, "count(DISTINCT port)"), 12);
    QVERIFY(!QFile::exists(LedgerQueue(parseLedgerAddress(target)).path()));
}

// A station's server goes away between two radios and comes back: the record meanwhile waits
// in the queue, goes in by itself once the server is back, and every radio has its one row.
void TestLedgerRuns::serverStoppedAndStartedDuringAStation()
{
    const QString target = ledger("postgresql", "station");
    const QString queue = LedgerQueue(parseLedgerAddress(target)).path();
    const QString runtime = dir_.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    QProcess station;
    QProcessEnvironment env = env_;
    env.insert("XDG_RUNTIME_DIR", runtime);
    station.setProcessEnvironment(env);
    station.start(flashProgram,
                  { "--station", "--match", "*/simulated-radio-*", "--record", target, image_ });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("Waiting for radios"), 10000);

    SimProcess first({ "--bootloader" }, {}, runtime);
    QTRY_COMPARE_WITH_TIMEOUT(rows("postgresql", target), 1, 20000);
    QVERIFY(server().stop());
    SimProcess second({ "--bootloader" }, {}, runtime);
    QTRY_COMPARE_WITH_TIMEOUT(linesIn(queue), 1, 20000);
    QVERIFY(server().start());
    // Sent by the station on its own, without another radio to make it.
    QTRY_COMPARE_WITH_TIMEOUT(rows("postgresql", target), 2, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(queue), 5000);
    SimProcess third({ "--bootloader" }, {}, runtime);
    QTRY_COMPARE_WITH_TIMEOUT(rows("postgresql", target), 3, 20000);

    ::kill(pid_t(station.processId()), SIGINT);
    QVERIFY(station.waitForFinished(20000));
    const QByteArray err = station.readAllStandardError();
    QVERIFY2(station.exitCode() == 0, err.constData());
    QVERIFY2(err.contains("cannot reach the ledger " + target.toUtf8()), err.constData());
    QVERIFY2(!err.contains("held back in " + queue.toUtf8() + ", for"), err.constData()); // none at the end
    QCOMPARE(rows("postgresql", target, "count(DISTINCT id)"), 3);
    QCOMPARE(rows("postgresql", target), 3);
}

// A server that takes connections and answers nothing: the radio's run ends as it would, the
// record waits in the queue, the run says so once, and --history sends it later, once.
void TestLedgerRuns::stalledServerHoldsUpTheEndOnlyByThePatience()
{
    const QString target = ledger("postgresql", "stalled");
    const QString queue = LedgerQueue(parseLedgerAddress(target)).path();
    SimProcess radio({ "--bootloader" });
    server().pause();
    const Run r = run({ "--json", "-p", radio.port, "--record", target, image_ }, 30000);
    server().resume();
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.err.count("1 record held back in " + queue.toUtf8()), 1);
    const QList<QJsonObject> events = jsonLines(r.out);
    QVERIFY(std::any_of(events.begin(), events.end(), [&](const QJsonObject &e) {
        return e.value("event") == "held-back" && e.value("records") == 1 && e.value("queue") == queue;
    }));
    QCOMPARE(events.last().value("event"), "result");
    QCOMPARE(linesIn(queue), 1);
    for (int k = 0; k < 2; ++k) {
        const Run history = run({ "--history", "--json", "--record", target });
        QCOMPARE(history.exitCode, 0);
        QCOMPARE(jsonLines(history.out).size(), 1);
    }
    QCOMPARE(rows("postgresql", target), 1);
    QVERIFY(!QFile::exists(queue));
}

// The ledger refuses the row (a trigger of its own): the run is the success it was, the record
// waits, and once the ledger takes it again --history sends it.
void TestLedgerRuns::refusedRowIsHeldBackAndSentLater()
{
    const QString target = ledger("sqlite", "refusing");
    const QString queue = LedgerQueue(parseLedgerAddress(target)).path();
    QCOMPARE(run({ "--history", "--record", "sqlite:" + target }).exitCode, 1); // no ledger there yet
    SimProcess radio({ "--bootloader" });
    QCOMPARE(run({ "-q", "-p", radio.port, "--record", target, image_ }).exitCode, 0);
    sqliteValue(target, "CREATE TRIGGER closed BEFORE INSERT ON radio_updates "
                        "BEGIN SELECT RAISE(ABORT, 'the line is closed'); END");
    const Run r = run({ "-q", "-p", radio.port, "--record", target, image_ });
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.contains("refused the record of " + radio.port.toUtf8() + ": the line is closed"),
             r.err.constData());
    QVERIFY2(r.err.contains("1 record held back in " + queue.toUtf8()), r.err.constData());
    QCOMPARE(rows("sqlite", target), 1);
    sqliteValue(target, "DROP TRIGGER closed");
    const Run history = run({ "--history", "--csv", "--record", target });
    QCOMPARE(history.exitCode, 0);
    QCOMPARE(history.out.count('\n'), 3);
    QCOMPARE(rows("sqlite", target), 2);
    QVERIFY(!QFile::exists(queue));
}

// A ledger that a newer orvik-flash made: an SQLite file is refused before any radio; a server
// found so as the run goes keeps the records in the queue. Neither is touched.
void TestLedgerRuns::newerSchema()
{
    QFETCH(QString, kind);
    const QString target = ledger(kind, "newer");
    SimProcess radio({ "--bootloader" });
    QCOMPARE(run({ "-q", "-p", radio.port, "--record", target, image_ }).exitCode, 0);
    if (kind == "sqlite")
        sqliteValue(target, "UPDATE orvik_ledger_schema SET version = 7");
    else
        server().query("UPDATE orvik_ledger_schema SET version = 7", "newer");
    const Run r = run({ "-p", radio.port, "--record", target, image_ });
    QVERIFY2(
        r.err.contains("has schema version 7, newer than the 1 this orvik-flash knows: it is left as it is"),
        r.err.constData());
    QCOMPARE(r.exitCode, kind == "sqlite" ? 2 : 0);
    QCOMPARE(r.out.contains("Program flashed correctly!"), kind != "sqlite");
    QCOMPARE(rows(kind, target), 1);
    const Run history = run({ "--history", "--record", target });
    QCOMPARE(history.exitCode, 1);
    QVERIFY2(history.err.contains("newer than the 1"), history.err.constData());
}

// Neither the server nor the queue takes the record: the run fails, and says why.
void TestLedgerRuns::queueThatCannotBeWrittenFailsTheRun()
{
    const QString target = server().uri("no_such_database");
    const QString state = writeFile(dir_.filePath("state-is-a-file"), "not a folder");
    SimProcess radio({ "--bootloader" });
    QProcessEnvironment saved = env_;
    env_.insert("XDG_STATE_HOME", state);
    const Run r = run({ "-p", radio.port, "--record", target, image_ });
    env_ = saved;
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.out.contains("Program flashed correctly!"), r.out.constData());
    QVERIFY2(r.err.contains("the record of " + radio.port.toUtf8() +
                            " is lost: cannot hold records back in " + state.toUtf8()),
             r.err.constData());
}

void TestLedgerRuns::historyForms_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : { "jsonl", "sqlite", "postgresql" })
        QTest::newRow(kind) << kind;
}

// Two radios' runs into each kind of ledger, read back in every form and through the filters.
void TestLedgerRuns::historyForms()
{
    QFETCH(QString, kind);
    const QString target = ledger(kind, "forms_" + kind);
    SimProcess a({ "--bootloader" }), b({ "--bootloader" });
    QCOMPARE(run({ "-q", "-p", a.port, "--record", target, image_ }).exitCode, 0);
    QCOMPARE(run({ "-q", "-p", b.port, "--record", target, image_ }).exitCode, 0);

    const Run json = run({ "--history", "--json", "--record", target });
    QCOMPARE(json.exitCode, 0);
    const QList<QJsonObject> records = jsonLines(json.out);
    QCOMPARE(records.size(), 2);
    // Newest first (to the second, as recorded), each the record as the run made it.
    QVERIFY(records[0].value("time").toString() >= records[1].value("time").toString());
    QCOMPARE(QSet<QString>({ records[0].value("port").toString(), records[1].value("port").toString() }),
             QSet<QString>({ a.port, b.port }));
    QCOMPARE(records[0].value("kind"), "verified");
    QVERIFY(!QUuid::fromString(records[0].value("id").toString()).isNull());
    const QString sha = records[0].value("sha256").toString();

    const Run csv = run({ "--history", "--csv", "--record", target });
    const QList<QByteArray> lines = csv.out.split('\n');
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith("id,time,host,tool_version,port,usb_serial,usb_id,"));
    QVERIFY(lines[1].startsWith(records[0].value("id").toString().toUtf8() + ','));

    const Run table = run({ "--history", "--record", target });
    QCOMPARE(table.out.count('\n'), 3); // a header and two rows; the tally is for a terminal
    QVERIFY(table.out.startsWith("TIME "));
    QVERIFY(table.out.contains(sha.left(12).toUtf8()));

    // On a terminal, the tally follows.
    QProcess terminal;
    terminal.setProcessEnvironment(env_);
    terminal.start(
        "script",
        { "-qec", QStringLiteral("'%1' --history --record '%2'").arg(flashProgram, target), "/dev/null" });
    QVERIFY(terminal.waitForFinished(30000));
    QVERIFY2(
        terminal.readAllStandardOutput().contains("2 runs: 2 verified, 0 not; 0 radios with a serial number"),
        "no tally on a terminal");

    const QList<QPair<QStringList, int>> filters {
        { { "--port", a.port }, 1 },
        { { "-p", b.port }, 1 },
        { { "--image", sha.left(8).toUpper() }, 2 },
        { { "--kind", "mismatch" }, 0 },
        { { "--since", "2000-01-01" }, 2 },
        { { "--since", QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate) }, 0 },
        { { "--serial", "A10K3F2Q" }, 0 },
    };
    for (const auto &filter : filters) {
        const Run picked = run(QStringList { "--history", "--json", "--record", target } + filter.first);
        QCOMPARE(picked.exitCode, 0);
        QVERIFY2(jsonLines(picked.out).size() == filter.second, qPrintable(filter.first.join(' ')));
    }
}

void TestLedgerRuns::historyUsageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("said");
    QTest::newRow("no ledger") << QStringList { "--history" }
                               << "--history reads the ledger that --record names";
    QTest::newRow("not hex") << QStringList { "--history", "--record", "x.db", "--image", "9g" }
                             << "--image wants";
    QTest::newRow("no date") << QStringList { "--history", "--record", "x.db", "--since", "last week" }
                             << "--since wants";
    QTest::newRow("no kind") << QStringList { "--history", "--record", "x.db", "--kind", "fine" }
                             << "--kind wants";
    QTest::newRow("both forms") << QStringList { "--history", "--record", "x.db", "--json", "--csv" }
                                << "--json and --csv exclude each other";
    QTest::newRow("without --history")
        << QStringList { "--csv", "-p", "/dev/null", "fw.bin" } << "--csv belongs to --history";
    QTest::newRow("password") << QStringList { "--history", "--record", "postgresql://u:pw@h/db" }
                              << "~/.pgpass";
}

void TestLedgerRuns::historyUsageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QString, said);
    const Run r = run(args);
    QCOMPARE(r.exitCode, 2);
    // With --json the error is an event on standard output.
    QVERIFY2((r.err + r.out).contains(said.toUtf8()), (r.err + r.out).constData());
}

QTEST_GUILESS_MAIN(TestLedgerRuns)
#include "test_ledger_runs.moc"
