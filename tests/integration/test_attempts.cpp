// orvik-flash --attempts against a simulated radio that fails its first updates, as a bench with
// a loose contact does: the whole update again while the radio still answers, never after an
// ending that another try cannot mend.
#include "support/endings.h"
#include "support/images.h"
#include "support/jsonruns.h"
#include "support/sendsignal.h"
#include "support/simprocess.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Every run starts the orvik-flash program from the folder the build names in ORVIK_BIN.
const QString binDir = QStringLiteral(ORVIK_BIN);

// exitCode stays -1 when the process did not exit normally (crashed or killed), so such a run
// never matches an expected code.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QList<QJsonObject> events; // with --json
};

// Waits up to 60 s, then splits standard output into lines and parses each non-empty one as JSON.
// Without --json the lines are not JSON, fromJson yields a null document, and each such line
// becomes an empty object; events only means something in JSON runs.
Run flash(const QStringList &args)
{
    QProcess p;
    p.start(binDir + "/orvik-flash", args);
    p.waitForFinished(60000);
    Run run { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(), {} };
    keepJsonRun(p, run.out);
    for (const QByteArray &line : run.out.split('\n'))
        if (!line.isEmpty())
            run.events.append(QJsonDocument::fromJson(line).object());
    return run;
}

// The record file holds one JSON object per line; this returns the object on the final line.
QJsonObject lastRecord(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    // trimmed() drops the trailing newline, so the last element of the split is the final record
    // and not an empty string.
    const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object();
}

} // namespace

class TestAttempts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void attempts_data();
    void attempts();
    void attemptsAreEventsInJson();
    void severalPortsEachTryAgain();
    void aStopDuringThePauseEndsTheUpdate();
    void aFailedBackupRestartsTheRadio();
    void theStationTriesAgain();
};

void TestAttempts::attempts_data()
{
    QTest::addColumn<QStringList>("radio");
    QTest::addColumn<int>("allowed");
    QTest::addColumn<int>("made");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("imageWritten");
    QTest::addColumn<QString>("left");   // the record's "radio"
    QTest::addColumn<QString>("ending"); // the last line before the end
    // The simulator fails the first 2 updates, so with 3 allowed the third succeeds: 3 made, exit
    // 0, image written.
    QTest::newRow("two failures, three attempts")
        << QStringList { "--bootloader", "--fail-updates", "2" } << 3 << 3 << 0 << true << "bootloader"
        << Ending::inBootloader;
    // The first attempt sent the radio to its bootloader; the one that verifies sends it back.
    QTest::newRow("from the AT firmware") << QStringList { "--fail-updates", "1", "--handover-delay", "0" }
                                          << 2 << 2 << 0 << true << "restarted" << Ending::restarted;
    // With only 2 allowed, both fail: 2 made, exit 1, and the radio is left erased without the
    // image.
    QTest::newRow("two failures, two attempts") << QStringList { "--bootloader", "--fail-updates", "2" } << 2
                                                << 2 << 1 << false << "erased" << Ending::erased;
    QTest::newRow("the default is one") << QStringList { "--bootloader", "--fail-updates", "1" } << 1 << 1
                                        << 1 << false << "erased" << Ending::erased;
    QTest::newRow("a verify mismatch") << QStringList { "--bootloader", "--corrupt", "5" } << 2 << 2 << 1
                                       << true << "erased" << Ending::erased;
    QTest::newRow("no radio answers")
        << QStringList { "--silent" } << 2 << 2 << 1 << false << "untouched" << Ending::notReached;
    // The second attempt finds nobody; the first had erased the radio, and the run says so.
    QTest::newRow("erased, then silent") << QStringList { "--bootloader", "--silent-after", "4" } << 2 << 2
                                         << 1 << false << "erased" << Ending::erased;
    // A device failure stops the retries: 3 are allowed but only 1 is made, and the exit code is
    // 4.
    QTest::newRow("unplugged: never again") << QStringList { "--bootloader", "--unplug-after", "3" } << 3 << 1
                                            << 4 << false << "erased" << Ending::erasedAfterDeviceFailure;
}

void TestAttempts::attempts()
{
    QFETCH(QStringList, radio);
    QFETCH(int, allowed);
    QFETCH(int, made);
    QFETCH(int, exitCode);
    QFETCH(bool, imageWritten);
    QFETCH(QString, left);
    QFETCH(QString, ending);
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(600));
    const QString record = dir.filePath("records.jsonl");
    SimProcess sim(radio, dir.filePath("flash.bin"));
    QStringList args { "-p", sim.port, "--record", record, image };
    // --attempts is left off when one is allowed, so the "default is one" row checks the program's
    // default.
    if (allowed != 1)
        args << "--attempts" << QString::number(allowed);
    const Run run = flash(args);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.out.count("Updating firmware..."), made);
    // The first attempt prints no "Attempt" line, so the loop starts at 2; with made 3 and allowed
    // 3 it expects "Attempt 2 of 3" and "Attempt 3 of 3".
    for (int k = 2; k <= made; ++k)
        QVERIFY2(run.out.contains(QStringLiteral("Attempt %1 of %2\n").arg(k).arg(allowed).toLatin1()),
                 run.out.constData());
    // The row's ending must be the very last line of output.
    QVERIFY2(run.out.endsWith((ending + "\n").toUtf8()), run.out.constData());
    const QJsonObject last = lastRecord(record);
    QCOMPARE(last["attempts"].toInt(), made);
    QCOMPARE(last["radio"].toString(), left);
    // The simulator is stopped before its flash file is read, so the read happens after the
    // simulator has ended.
    sim.stop();
    QFile flash(dir.filePath("flash.bin"));
    QVERIFY(flash.open(QIODevice::ReadOnly));
    QCOMPARE(flash.readAll() == imageOf(600), imageWritten);
}

// One failure with two attempts gives exactly one "attempt" event, for the second try, carrying
// the port, its number and the total; the final event is a successful result.
void TestAttempts::attemptsAreEventsInJson()
{
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(300));
    SimProcess sim({ "--bootloader", "--fail-updates", "1" });
    const Run run = flash({ "--json", "--attempts", "2", "-p", sim.port, image });
    QCOMPARE(run.exitCode, 0);
    QList<QJsonObject> attempts;
    for (const QJsonObject &e : run.events)
        if (e["event"] == "attempt")
            attempts.append(e);
    QCOMPARE(attempts.size(), 1);
    QCOMPARE(attempts.first()["port"].toString(), sim.port);
    QCOMPARE(attempts.first()["attempt"].toInt(), 2);
    QCOMPARE(attempts.first()["attempts"].toInt(), 2);
    QCOMPARE(run.events.last()["event"].toString(), QStringLiteral("result"));
    QVERIFY(run.events.last()["ok"].toBool());
}

// One radio's retries hold up no other, and each counts its own.
void TestAttempts::severalPortsEachTryAgain()
{
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(600));
    const QString record = dir.filePath("records.jsonl");
    SimProcess steady({ "--bootloader" });
    SimProcess flaky({ "--bootloader", "--fail-updates", "1" });
    const Run run =
        flash({ "--attempts", "2", "--record", record, "-p", steady.port, "-p", flaky.port, image });
    QCOMPARE(run.exitCode, 0);
    QFile f(record);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Keyed by port, so if a port has several records, insert keeps the last one's count.
    QMap<QString, int> made;
    for (const QByteArray &line : f.readAll().trimmed().split('\n')) {
        const QJsonObject r = QJsonDocument::fromJson(line).object();
        made.insert(r["port"].toString(), r["attempts"].toInt());
    }
    // The steady radio succeeds at once and keeps a count of 1, even though the flaky radio beside
    // it needs 2.
    QCOMPARE(made.value(steady.port), 1);
    QCOMPARE(made.value(flaky.port), 2);
}

// A silent radio fails every attempt, which leaves time to interrupt during the pause after the
// first failure.
void TestAttempts::aStopDuringThePauseEndsTheUpdate()
{
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(300));
    SimProcess sim({ "--silent" });
    QProcess p;
    p.start(binDir + "/orvik-flash", { "--attempts", "3", "-p", sim.port, image });
    QVERIFY(p.waitForStarted());
    QByteArray out;
    // readAllStandardOutput drains what it returns, so each poll appends to out; the check
    // succeeds once the first failure has been printed.
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("Attempt 1 of 3 failed"), 20000);
    QVERIFY(sendSignal(pid_t(p.processId()), SIGINT));
    QVERIFY(p.waitForFinished(20000));
    out += p.readAllStandardOutput();
    // 130 is the exit code for an update ended by SIGINT; the checks below require that only one
    // update began and that the radio was left unchanged.
    QCOMPARE(p.exitCode(), 130);
    QVERIFY2(out.contains("Error. Update stopped before attempt 2 of 3\n"), out.constData());
    QCOMPARE(out.count("Updating firmware..."), 1);
    QVERIFY(out.contains("The radio was not changed: it keeps the firmware it had.\n"));
}

// A backup that fails leaves the flash as it was: a radio that came from its AT firmware is sent
// back to it, as after a read.
void TestAttempts::aFailedBackupRestartsTheRadio()
{
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(600));
    const QString log = dir.filePath("frames.log");
    // The sync and the address are answered, the backup's first read is not.
    SimProcess sim({ "--handover-delay", "0", "--silent-after", "2", "--log", log });
    const Run run =
        flash({ "-p", sim.port, "--backup", dir.filePath("backup.bin"), "--length", "1K", image });
    QCOMPARE(run.exitCode, 1);
    // The radio came from its AT firmware, so the failed backup must be followed by a reboot back
    // to it.
    QVERIFY2(run.out.contains("Device reboot\n"), run.out.constData());
    QVERIFY2(run.out.endsWith((Ending::untouched + "\n").toUtf8()), run.out.constData());
    sim.stop();
    QFile frames(log);
    QVERIFY(frames.open(QIODevice::ReadOnly));
    const QByteArray logged = frames.readAll();
    QVERIFY2(logged.contains(" 30 20\n"), logged.constData());  // the reboot
    QVERIFY2(!logged.contains(" 23 20\n"), logged.constData()); // and never an erase
    // The failed backup leaves no backup file behind.
    QVERIFY(!QFile::exists(dir.filePath("backup.bin")));
}

// Station mode waits for radios whose names match the pattern and updates each one as it appears.
// The station and the simulator are given the same XDG_RUNTIME_DIR, so the station finds the radio
// there.
void TestAttempts::theStationTriesAgain()
{
    QTemporaryDir dir;
    const QString runtime = dir.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(600));
    const QString record = dir.filePath("records.jsonl");
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    station.setProcessEnvironment(env);
    station.start(binDir + "/orvik-flash", { "--station", "--match", "*/simulated-radio-*", "--attempts", "2",
                                             "--record", record, image });
    QByteArray out;
    // The simulator is started only after the station says it is waiting, so the station sees the
    // radio appear.
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("Waiting for radios"), 5000);
    SimProcess flaky({ "--bootloader", "--fail-updates", "1" }, dir.filePath("flash.bin"), runtime);
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += station.readAllStandardOutput()).contains("Tally: 1 flashed, 1 verified"), 20000);
    QVERIFY(sendSignal(pid_t(station.processId()), SIGINT));
    QVERIFY(station.waitForFinished(10000));
    // A station ended by SIGINT exits 0, unlike a single update stopped the same way, which exits
    // 130.
    QCOMPARE(station.exitCode(), 0);
    QCOMPARE(lastRecord(record)["attempts"].toInt(), 2);
    flaky.stop();
    QFile flash(dir.filePath("flash.bin"));
    QVERIFY(flash.open(QIODevice::ReadOnly));
    QCOMPARE(flash.readAll(), imageOf(600));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, which is enough since no widgets are
// used.
QTEST_GUILESS_MAIN(TestAttempts)
#include "test_attempts.moc"
