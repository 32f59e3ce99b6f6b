// The ledgers behind --record: what --record takes, records through SQLite on a real file and a
// PostgreSQL server of the test's own and back, a row sent twice, a refused row, a ledger of a
// newer schema, and the local queue that keeps what a ledger cannot take, replayed once.
#include "ledger.h"
#include "ledgerqueue.h"
#include "ledgerrecords.h"
#include "support/postgres.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <sqlite3.h>

Q_DECLARE_METATYPE(HistoryFilter)
Q_DECLARE_METATYPE(LedgerAddress::Kind)

namespace {

// Builds one complete record. Each call draws a fresh UUID for "id", so no two calls share an id.
// An empty serial becomes JSON null. Only the "mismatch" kind gets numbers for offset, expected
// and found; the other kinds get null. "exit" is 0 only for "verified". The sha argument is padded
// with 60 zeros, so "9f2c" gives a 64-character digest. The firmware name holds a comma and quotes
// so that CSV or SQL quoting is exercised.
QJsonObject record(const QString &time, const QString &serial, const QString &kind,
                   const QString &sha = "9f2c")
{
    return { { "id", QUuid::createUuid().toString(QUuid::WithoutBraces) },
             { "time", time },
             { "host", "line3" },
             { "version", "1.0.3" },
             { "port", "/dev/ttyUSB0" },
             { "serial", serial.isEmpty() ? QJsonValue() : QJsonValue(serial) },
             { "usb", "0403:6001" },
             { "firmware", "fw, \"2.4\".hex" },
             { "format", "ihex" },
             { "mode", "update" },
             { "imageBytes", 30212 },
             { "sha256", sha + QString(60, QLatin1Char('0')) },
             { "fileSha256", "5be0" + QString(60, QLatin1Char('1')) },
             { "outcome", kind },
             { "stage", "verify" },
             { "radio", "restarted" },
             { "kind", kind },
             { "cause", QJsonValue() },
             { "offset", kind == "mismatch" ? QJsonValue(300) : QJsonValue() },
             { "expected", kind == "mismatch" ? QJsonValue(238) : QJsonValue() },
             { "found", kind == "mismatch" ? QJsonValue(255) : QJsonValue() },
             { "seconds", 12.4 },
             { "exit", kind == "verified" ? 0 : 1 },
             { "attempts", 1 } };
}

// Compares result lists by id, so a wrong order or a missing row shows up as a short list of ids
// rather than whole objects.
QStringList ids(const QList<QJsonObject> &records)
{
    QStringList list;
    for (const QJsonObject &r : records)
        list.append(r.value("id").toString());
    return list;
}

// A deadline ten seconds ahead on the steady clock, roomy enough for any single ledger call in
// these tests.
LedgerDeadline soon()
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

// Opens the SQLite file directly, bypassing the ledger code, so a test can tamper with a ledger
// behind its back. A failing statement only logs a warning; the test then fails later on the
// outcome it checks.
void sqliteExec(const QString &path, const QString &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    char *message = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &message) != SQLITE_OK)
        qWarning("%s: %s", qPrintable(sql), message);
    sqlite3_free(message);
    sqlite3_close(db);
}

} // namespace

// Each slot that has a _data companion runs once per data row; most rows pick either SQLite or
// PostgreSQL.
class TestLedger : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void addresses_data();
    void addresses();
    void kinds_data();
    // Reuses the kind column, so the test runs once against a SQLite file and once against a
    // PostgreSQL database.
    void roundTrip_data() { kinds_data(); }
    void roundTrip();
    void sentTwiceLandsOnce_data() { kinds_data(); }
    void sentTwiceLandsOnce();
    void filters_data();
    void filters();
    void refusedRow_data() { kinds_data(); }
    void refusedRow();
    void newerSchemaIsLeftAlone_data() { kinds_data(); }
    void newerSchemaIsLeftAlone();
    void queueReplayedExactlyOnce();
    void queueThatCannotBeWritten();
    void stalledServerCostsOnePatience();

private:
    // A fresh ledger of the row's kind.
    LedgerAddress fresh();
    // Runs raw SQL against the ledger at the given address, for setting up states the ledger code
    // itself would never create.
    void execIn(const LedgerAddress &address, const QString &sql);

    // Holds the SQLite ledgers and the state folder where queues are kept; it is removed when the
    // test object is destroyed.
    QTemporaryDir dir_;
    // One PostgreSQL server for the whole run; each test gets its own database on it, not its own
    // server.
    std::unique_ptr<pgtest::Server> server_;
    // Counter behind the unique ledger names handed out by fresh().
    int made_ = 0;
};

// XDG_STATE_HOME is set before any queue is created, so held-back records go into the temporary
// folder and not the user's own state. If the server cannot start, its error message aborts the
// whole run.
void TestLedger::initTestCase()
{
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir_.filePath("state")));
    server_ = std::make_unique<pgtest::Server>();
    QVERIFY2(server_->error.isEmpty(), qPrintable(server_->error));
}

void TestLedger::kinds_data()
{
    QTest::addColumn<LedgerAddress::Kind>("kind");
    QTest::newRow("sqlite") << LedgerAddress::Kind::Sqlite;
    QTest::newRow("postgresql") << LedgerAddress::Kind::Postgres;
}

// QFETCH reads the "kind" column of the current data row, so this may only be called from tests
// whose data has that column. Names run ledger1, ledger2 and so on, so every call yields an
// untouched ledger: a file path for SQLite, or the URI of a new database for PostgreSQL.
LedgerAddress TestLedger::fresh()
{
    QFETCH(LedgerAddress::Kind, kind);
    const QString name = QStringLiteral("ledger%1").arg(++made_);
    return parseLedgerAddress(kind == LedgerAddress::Kind::Sqlite ? dir_.filePath(name + ".sqlite")
                                                                  : server_->newDatabase(name));
}

void TestLedger::execIn(const LedgerAddress &address, const QString &sql)
{
    if (address.kind == LedgerAddress::Kind::Sqlite)
        sqliteExec(address.target, sql);
    else
        server_->query(sql, address.target.section('/', 3).section('?', 0, 0));
}

// The error column holds only a fragment of the expected message. The rows show what decides the
// kind: the extension, compared without regard to case; no extension, which means JSON lines; or a
// "sqlite:" prefix, which wins over any extension. A password written into the URI still yields
// the kind and target, but with an error that points to ~/.pgpass or PGPASSWORD. An empty password
// is no error. An unknown parameter is rejected.
void TestLedger::addresses_data()
{
    using K = LedgerAddress::Kind;
    QTest::addColumn<QString>("given");
    QTest::addColumn<K>("kind");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("error"); // a part of it; empty for none
    QTest::newRow("json lines") << "records.jsonl" << K::JsonLines << "records.jsonl"
                                << "";
    QTest::newRow("no extension") << "/srv/line3" << K::JsonLines << "/srv/line3"
                                  << "";
    QTest::newRow(".db") << "/srv/line3.db" << K::Sqlite << "/srv/line3.db"
                         << "";
    QTest::newRow(".sqlite") << "line3.SQLITE" << K::Sqlite << "line3.SQLITE"
                             << "";
    QTest::newRow("sqlite:") << "sqlite:line3.records" << K::Sqlite << "line3.records"
                             << "";
    QTest::newRow("sqlite: alone") << "sqlite:" << K::Sqlite << ""
                                   << "wants a path";
    QTest::newRow("postgresql") << "postgresql://line@db.example/records?sslmode=require" << K::Postgres
                                << "postgresql://line@db.example/records?sslmode=require"
                                << "";
    QTest::newRow("postgres") << "postgres:///records?host=/run/postgresql" << K::Postgres
                              << "postgres:///records?host=/run/postgresql"
                              << "";
    QTest::newRow("password in the user part")
        << "postgresql://line:secret@db/records" << K::Postgres << "postgresql://line:secret@db/records"
        << "~/.pgpass";
    QTest::newRow("password as a parameter") << "postgresql://db/records?password=secret" << K::Postgres
                                             << "postgresql://db/records?password=secret"
                                             << "PGPASSWORD";
    QTest::newRow("empty password") << "postgresql://line:@db/records" << K::Postgres
                                    << "postgresql://line:@db/records"
                                    << "";
    QTest::newRow("not a URI") << "postgresql://db/records?nosuchparameter=1" << K::Postgres
                               << "postgresql://db/records?nosuchparameter=1"
                               << "no PostgreSQL connection URI";
}

// Kind and target are checked even for addresses with an error, so a refused address still says
// what it would have been.
void TestLedger::addresses()
{
    QFETCH(QString, given);
    QFETCH(LedgerAddress::Kind, kind);
    QFETCH(QString, target);
    QFETCH(QString, error);
    const LedgerAddress address = parseLedgerAddress(given);
    QCOMPARE(address.kind, kind);
    QCOMPARE(address.target, target);
    if (error.isEmpty())
        QCOMPARE(address.error, QString());
    else
        QVERIFY2(address.error.contains(error), qPrintable(address.error));
}

// Every field comes back as it went in, nulls, numbers, a field without a column of its own and
// text that CSV or SQL would quote included.
void TestLedger::roundTrip()
{
    // Both records must come back whole, so this slot runs once for each database kind.
    const LedgerAddress address = fresh();
    // The second record has no serial, which is sent as null, and is a mismatch, so it carries
    // offset, expected and found.
    QList<QJsonObject> records { record("2026-12-16T14:17:48Z", "A10K3F2Q", "verified"),
                                 record("2026-12-16T14:18:02Z", "", "mismatch") };
    // A nested field with no column of its own; it must survive storage untouched.
    records[1].insert("later", QJsonObject { { "field", "of a newer version" } });
    const std::unique_ptr<Ledger> ledger = makeLedger(address);
    QStringList refusals;
    const LedgerError error = ledger->insert(records, soon(), &refusals);
    QVERIFY2(!error, qPrintable(error.text));
    // One refusal entry per record; an empty string means the record was accepted.
    QCOMPARE(refusals, QStringList({ QString(), QString() }));
    QList<QJsonObject> rows;
    QVERIFY(!ledger->read({}, soon(), &rows));
    // read() returns rows newest first, hence the reversed order. QCOMPARE compares whole objects,
    // so every field, nulls included, must match.
    QCOMPARE(rows, (QList<QJsonObject> { records[1], records[0] }));
}

void TestLedger::sentTwiceLandsOnce()
{
    // The same record is sent twice in one batch, then again over a second connection. Neither
    // send counts as a refusal, yet only one row exists at the end.
    const LedgerAddress address = fresh();
    const QJsonObject one = record("2026-12-16T14:17:48Z", "A", "verified");
    QStringList refusals;
    for (int k = 0; k < 2; ++k) {
        // Another process, another connection: the id decides.
        const std::unique_ptr<Ledger> ledger = makeLedger(address);
        QVERIFY(!ledger->insert({ one, one }, soon(), &refusals));
        QCOMPARE(refusals, QStringList({ QString(), QString() }));
    }
    QList<QJsonObject> rows;
    QVERIFY(!makeLedger(address)->read({}, soon(), &rows));
    QCOMPARE(rows, QList<QJsonObject> { one });
}

// Each HistoryFilter row sets five fields in order; the first, third, fourth and fifth act as
// serial, image prefix, since and kind. The image prefix matches either digest: "5be01" matches
// every record's fileSha256 and so picks all four. "since" is inclusive: 14:18:02Z picks record 1,
// which has exactly that time. The picked list pairs with the filters by position, so both lists
// must keep the same order.
void TestLedger::filters_data()
{
    QTest::addColumn<LedgerAddress::Kind>("kind");
    QTest::addColumn<HistoryFilter>("filter");
    QTest::addColumn<QList<int>>("picked"); // of the records below, newest first
    // 0: A verified 9f2c, 1: B mismatch 9f2c, 2: A verified 77aa, 3: C no-radio 77aa
    const QList<QPair<const char *, HistoryFilter>> filters {
        { "everything", {} },
        { "serial", { "A", {}, {}, {}, {} } },
        { "image", { {}, {}, "9f2", {}, {} } },
        { "file image", { {}, {}, "5be01", {}, {} } },
        { "whole digest", { {}, {}, "77aa" + QString(60, QLatin1Char('0')), {}, {} } },
        { "since", { {}, {}, {}, "2026-12-16T14:18:02Z", {} } },
        { "kind", { {}, {}, {}, {}, "verified" } },
        { "serial and image", { "A", {}, "77", {}, {} } },
        { "nothing", { "Z", {}, {}, {}, {} } },
    };
    const QList<QList<int>> picked { { 3, 2, 1, 0 }, { 2, 0 }, { 1, 0 },
                                     { 3, 2, 1, 0 }, { 3, 2 }, { 3, 2, 1 },
                                     { 2, 0 },       { 2 },    {} };
    // Each filter is added once per database kind, giving rows named like "sqlite serial".
    for (const char *kind : { "sqlite", "postgresql" })
        for (int k = 0; k < filters.size(); ++k)
            QTest::addRow("%s %s", kind, filters[k].first)
                << (qstrcmp(kind, "sqlite") == 0 ? LedgerAddress::Kind::Sqlite
                                                 : LedgerAddress::Kind::Postgres)
                << filters[k].second << picked[k];
}

// Each filter picks the same records from either database and from the records themselves.
void TestLedger::filters()
{
    // Besides the database query, the same filter is run in memory through matches() and
    // sortNewestFirst(). SQL and in-process filtering must agree on the same records and the same
    // order.
    QFETCH(HistoryFilter, filter);
    QFETCH(QList<int>, picked);
    const QList<QJsonObject> records { record("2026-12-16T14:17:48Z", "A", "verified"),
                                       record("2026-12-16T14:18:02Z", "B", "mismatch"),
                                       record("2026-12-17T09:00:00Z", "A", "verified", "77aa"),
                                       record("2026-12-17T09:00:01Z", "C", "no-radio", "77aa") };
    const LedgerAddress address = fresh();
    const std::unique_ptr<Ledger> ledger = makeLedger(address);
    QStringList refusals;
    QVERIFY(!ledger->insert(records, soon(), &refusals));
    QList<QJsonObject> rows;
    QVERIFY(!ledger->read(filter, soon(), &rows));
    QList<QJsonObject> expected;
    for (int k : picked)
        expected.append(records[k]);
    QCOMPARE(ids(rows), ids(expected));
    QList<QJsonObject> kept;
    for (const QJsonObject &r : records)
        if (matches(filter, r))
            kept.append(r);
    sortNewestFirst(kept);
    QCOMPARE(ids(kept), ids(expected));
}

// The ledger refuses one row (here a check of its own on the host): that one is held back, the
// others land.
void TestLedger::refusedRow()
{
    const LedgerAddress address = fresh();
    // open(true, …) creates the schema first, so that radio_updates exists for the trigger or
    // constraint to attach to.
    QVERIFY(!makeLedger(address)->open(true, soon()));
    // SQLite has no CHECK that can be added later, so a trigger aborts the insert instead. Either
    // way, a host of "line9" is refused by the database itself.
    if (address.kind == LedgerAddress::Kind::Sqlite)
        execIn(address, "CREATE TRIGGER no_line9 BEFORE INSERT ON radio_updates WHEN new.host = 'line9' "
                        "BEGIN SELECT RAISE(ABORT, 'line9 is closed'); END");
    else
        execIn(address, "ALTER TABLE radio_updates ADD CONSTRAINT no_line9 CHECK (host <> 'line9')");
    QList<QJsonObject> records { record("2026-12-16T14:17:48Z", "A", "verified"),
                                 record("2026-12-16T14:17:49Z", "B", "verified"),
                                 record("2026-12-16T14:17:50Z", "C", "verified") };
    records[1].insert("host", "line9");
    // write() takes one entry per record: the record, the label used in messages, and a third
    // field left empty here. Its errors stay empty because a refused record is held back, not
    // lost.
    LedgerRecords sink(address);
    QCOMPARE(sink.check(), QString());
    sink.begin();
    const QStringList errors =
        sink.write({ { records[0], "a", {} }, { records[1], "b", {} }, { records[2], "c", {} } });
    QCOMPARE(errors, QStringList({ QString(), QString(), QString() }));
    const QStringList notices = sink.takeNotices();
    // Exactly one notice, naming the label "b" and the queue file where that record now waits.
    QCOMPARE(notices.size(), 1);
    QVERIFY2(notices.first().contains("refused the record of b") &&
                 notices.first().contains(sink.queue().path()),
             qPrintable(notices.first()));
    QList<QJsonObject> rows;
    QVERIFY(!sink.ledger().read({}, soon(), &rows));
    // The rows on either side of the refused one have landed: C and A, newest first.
    QCOMPARE(ids(rows), ids({ records[2], records[0] }));
    const RecordSink::HeldBack held = sink.finish();
    QCOMPARE(held.records, 1);
    QCOMPARE(held.queue, sink.queue().path());
    QList<QJsonObject> queued;
    // A queue opened fresh for the same address finds record B, so the queue is keyed by the
    // address and persists on disk.
    QCOMPARE(LedgerQueue(address).load(&queued), QString());
    QCOMPARE(ids(queued), ids({ records[1] }));
}

// Written by a newer program: refused with a clear message, and not one byte of it changed.
void TestLedger::newerSchemaIsLeftAlone()
{
    const LedgerAddress address = fresh();
    // Creates a current schema, then makes it look as if a newer program wrote it: the version is
    // raised to 2 and an extra column is added.
    QVERIFY(!makeLedger(address)->open(true, soon()));
    execIn(address, "UPDATE orvik_ledger_schema SET version = 2");
    execIn(address, "ALTER TABLE radio_updates ADD COLUMN newer_field integer");
    const std::unique_ptr<Ledger> ledger = makeLedger(address);
    QStringList refusals;
    const LedgerError error =
        ledger->insert({ record("2026-12-16T14:17:48Z", "A", "verified") }, soon(), &refusals);
    QCOMPARE(error.kind, LedgerError::Kind::NewerSchema);
    QVERIFY2(error.text.contains("schema version 2, newer than the 1 this orvik-flash knows"),
             qPrintable(error.text));
    QList<QJsonObject> rows;
    // Reading is refused as well, not only writing.
    QCOMPARE(makeLedger(address)->read({}, soon(), &rows).kind, LedgerError::Kind::NewerSchema);
    // Neither a row nor a table of its own was added.
    if (address.kind == LedgerAddress::Kind::Sqlite) {
        LedgerRecords sink(address);
        QVERIFY(sink.check().contains("newer than"));
    } else {
        const QString db = address.target.section('/', 3).section('?', 0, 0);
        QCOMPARE(server_->value("SELECT count(*) FROM radio_updates", db), QString("0"));
        QCOMPARE(server_->value("SELECT max(version) FROM orvik_ledger_schema", db), QString("2"));
    }
}

// The server goes away: the records wait in the queue; it comes back: they land, once, and the
// queue is empty; a second replay sends nothing more.
void TestLedger::queueReplayedExactlyOnce()
{
    const QString uri = server_->newDatabase("replayed");
    const LedgerAddress address = parseLedgerAddress(uri);
    const QList<QJsonObject> records { record("2026-12-16T14:17:48Z", "A", "verified"),
                                       record("2026-12-16T14:17:49Z", "B", "verified") };
    // The server is stopped before anything is written, so both records must go to the queue.
    QVERIFY(server_->stop());
    {
        LedgerRecords sink(address);
        sink.begin();
        QCOMPARE(sink.write({ { records[0], "a", {} }, { records[1], "b", {} } }), QStringList({ "", "" }));
        const QStringList notices = sink.takeNotices();
        // One notice covers both records. retryAt() not being the maximum shows that a later retry
        // is scheduled.
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first().startsWith("cannot reach the ledger " + uri), qPrintable(notices.first()));
        QVERIFY(sink.retryAt() != RecordSink::Clock::time_point::max());
        QCOMPARE(sink.finish().records, 2);
    }
    QVERIFY(server_->start());
    // A record that a first replay sent and whose removal from the queue was lost (a crash in
    // between) is sent again, and lands once.
    {
        const std::unique_ptr<Ledger> ledger = makeLedger(address);
        QStringList refusals;
        // Lands record A directly, as if a replay had sent it but crashed before removing it from
        // the queue.
        QVERIFY(!ledger->insert({ records[0] }, soon(), &refusals));
    }
    for (int k = 0; k < 2; ++k) {
        LedgerRecords sink(address);
        const LedgerRecords::Sent sent = sink.sendHeld();
        QCOMPARE(sent.error, QString());
        // The first replay sends both queued records, A included, and A still ends up with one
        // row. The second replay finds an empty queue and sends nothing.
        QCOMPARE(sent.sent, k == 0 ? 2 : 0);
        QCOMPARE(sent.left, 0);
    }
    QCOMPARE(server_->value("SELECT count(*) FROM radio_updates", "replayed"), QString("2"));
    QCOMPARE(server_->value("SELECT count(DISTINCT id) FROM radio_updates", "replayed"), QString("2"));
    // Once every record has been sent, the queue file itself is removed.
    QVERIFY(!QFile::exists(LedgerQueue(address).path()));
}

// Neither the ledger nor the queue can take the record: it is lost, and said to be.
void TestLedger::queueThatCannotBeWritten()
{
    // A plain file stands where the state folder should be, so no queue can be created under it.
    const QString state = dir_.filePath("not-a-folder");
    QFile file(state);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("XDG_STATE_HOME", QFile::encodeName(state));
    // A database of a server that is not there.
    const LedgerAddress address =
        parseLedgerAddress("postgresql:///nowhere?host=" + dir_.filePath("no-server"));
    LedgerRecords sink(address);
    sink.begin();
    const QStringList errors = sink.write({ { record("2026-12-16T14:17:48Z", "A", "verified"), "a", {} } });
    // The state folder is restored before any check, because a failing QCOMPARE returns at once
    // and would otherwise leave later tests without a usable queue.
    qputenv("XDG_STATE_HOME", QFile::encodeName(dir_.filePath("state")));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith("the record of a is lost: cannot hold records back in " + state),
             qPrintable(errors.first()));
}

// A server that stops answering mid-run: the first exchange gives up at its deadline; the
// records after it go straight to the queue, costing nothing more.
void TestLedger::stalledServerCostsOnePatience()
{
    const LedgerAddress address = parseLedgerAddress(server_->newDatabase("stalled"));
    LedgerRecords sink(address);
    sink.begin();
    // The first record lands while the server is still answering.
    QCOMPARE(sink.write({ { record("2026-12-16T14:17:48Z", "A", "verified"), "a", {} } }),
             QStringList({ "" }));
    server_->pause();
    // The run ends now: its end waits no longer than this.
    sink.endBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    QElapsedTimer timer;
    timer.start();
    // B waits on the paused server only until that deadline, then goes to the queue. C is queued
    // without another exchange.
    QCOMPARE(sink.write({ { record("2026-12-16T14:17:49Z", "B", "verified"), "b", {} } }),
             QStringList({ "" }));
    QCOMPARE(sink.write({ { record("2026-12-16T14:17:50Z", "C", "verified"), "c", {} } }),
             QStringList({ "" }));
    const RecordSink::HeldBack held = sink.finish();
    // Ended by the deadline, not by the server (which answers nothing until resumed).
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
    // The server is resumed before the remaining checks, so a failure here does not leave it
    // paused.
    server_->resume();
    // Both B and C are held back; the notice says the server gave no answer.
    QCOMPARE(held.records, 2);
    QVERIFY(sink.takeNotices().first().contains("no answer while"));
}

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is declared in this source file.
QTEST_GUILESS_MAIN(TestLedger)
#include "test_ledger.moc"
