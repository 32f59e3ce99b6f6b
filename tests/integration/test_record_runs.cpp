// orvik-flash's records while radios run: a record file held by another process delays only
// the records, a second Ctrl-C ends at once, and a record file deleted during a station's run is
// noticed. Each radio is a simulator in its own process.
#include "support/endings.h"
#include "support/folders.h"
#include "support/images.h"
#include "support/jsonruns.h"
#include "support/lockholder.h"
#include "support/sendsignal.h"
#include "support/simprocess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

const QString flashProgram = QStringLiteral(ORVIK_BIN "/orvik-flash");

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int linesIn(const QString &path)
{
    return contents(path).count('\n');
}

// The JSON events of one kind among the lines read so far.
QList<QJsonObject> events(const QByteArray &out, const QString &kind)
{
    QList<QJsonObject> found;
    for (const QByteArray &line : out.split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.value("event").toString() == kind)
            found.append(event);
    }
    return found;
}

} // namespace

class TestRecordRuns : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void heldLockDelaysOnlyTheRecords();
    void secondSignalEndsAtOnceWhileARecordWaits_data();
    void secondSignalEndsAtOnceWhileARecordWaits();
    void stationNoticesADeletedRecordFile();

private:
    OwnRuntimeDir runtime_;
};

// Both radios end, with their own seconds, while another process holds the lock; the records
// follow once it lets go, and the run is then a success.
void TestRecordRuns::heldLockDelaysOnlyTheRecords()
{
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(2000));
    const QString record = dir.filePath("record.jsonl");
    SimProcess a({ "--bootloader" }), b({ "--bootloader" });
    OtherProcessLock other(record);
    QVERIFY(other.locked);

    QProcess p;
    p.start(flashProgram, { "--json", "-p", a.port, "-p", b.port, "--record", record, image });
    QByteArray out;
    // Well within a record's 10 s of patience: the lock holds up no radio's ending.
    QTRY_VERIFY_WITH_TIMEOUT(events(out += p.readAllStandardOutput(), "done").size() == 2, 8000);
    for (const QJsonObject &done : events(out, "done")) {
        QCOMPARE(done.value("exit").toInt(-1), 0);
        QVERIFY(done.value("seconds").toDouble() < 8);
    }
    QCOMPARE(p.state(), QProcess::Running); // the records still wait
    QCOMPARE(linesIn(record), 0);
    other.release();
    QVERIFY(p.waitForFinished(10000));
    out += p.readAllStandardOutput();
    keepJsonRun(p, out);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(events(out, "error").size(), 0);
    QCOMPARE(events(out, "result").size(), 1);
    QCOMPARE(linesIn(record), 2);
}

// The update is over, its record waits for the lock: the second signal ends the program now, with
// --json after its result.
void TestRecordRuns::secondSignalEndsAtOnceWhileARecordWaits_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("text") << QStringList();
    QTest::newRow("JSON") << QStringList { "--json" };
}

void TestRecordRuns::secondSignalEndsAtOnceWhileARecordWaits()
{
    QFETCH(QStringList, options);
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(2000));
    const QString record = dir.filePath("record.jsonl");
    SimProcess radio({ "--bootloader" });
    OtherProcessLock other(record);
    QVERIFY(other.locked);

    QProcess p;
    p.start(flashProgram, options + QStringList { "-p", radio.port, "--record", record, image });
    QByteArray out;
    // The radio's last line comes as its update ends, and its record is queued with it.
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains(Ending::inBootloader.toUtf8()),
                             8000);
    QVERIFY(sendSignal(pid_t(p.processId()), SIGINT));
    QVERIFY(sendSignal(pid_t(p.processId()), SIGINT));
    // Far less than the record's patience.
    QVERIFY(p.waitForFinished(3000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 130);
    keepJsonRun(p, out + p.readAllStandardOutput());
}

// The file is deleted between two radios: the second record makes it again at its path, and
// standard error says what happened.
void TestRecordRuns::stationNoticesADeletedRecordFile()
{
    QTemporaryDir dir;
    const QString runtime = dir.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(1000));
    const QString record = dir.filePath("record.jsonl");
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    station.setProcessEnvironment(env);
    station.start(flashProgram, { "--station", "--match", "*/simulated-radio-*", "--record", record, image });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("Waiting for radios"), 5000);

    SimProcess first({ "--bootloader" }, {}, runtime);
    QTRY_VERIFY_WITH_TIMEOUT(linesIn(record) == 1, 20000);
    QVERIFY(QFile::remove(record));
    SimProcess second({ "--bootloader" }, {}, runtime);
    QTRY_VERIFY_WITH_TIMEOUT(linesIn(record) == 1, 20000);
    const QJsonObject written = QJsonDocument::fromJson(contents(record)).object();
    QCOMPARE(QFileInfo(written.value("port").toString()).canonicalFilePath(),
             QFileInfo(second.port).canonicalFilePath());

    QVERIFY(sendSignal(pid_t(station.processId()), SIGINT));
    QVERIFY(station.waitForFinished(10000));
    QCOMPARE(station.exitCode(), 0);
    const QByteArray err = station.readAllStandardError();
    QVERIFY2(err.contains("orvik-flash: the record file " + QFile::encodeName(record) +
                          " was deleted during the run"),
             err.constData());
}

QTEST_GUILESS_MAIN(TestRecordRuns)
#include "test_record_runs.moc"
