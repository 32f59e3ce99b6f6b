// orvik-flash --read and --backup against the simulated radio's known flash: what the file holds
// (raw, and Intel HEX as objcopy reads it back), and that a read that fails or is stopped leaves
// no file under the name asked for and, before an update, leaves the radio as it was.
#include "support/images.h"
#include "support/sendsignal.h"
#include "support/simprocess.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>

namespace {

const QString binDir = QStringLiteral(ORVIK_BIN);

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run flash(const QStringList &args)
{
    QProcess p;
    p.start(binDir + "/orvik-flash", args);
    p.waitForFinished(60000);
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
             p.readAllStandardError() };
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The flash as the simulator was loaded: an old firmware, then erased cells.
QByteArray oldFirmware()
{
    QByteArray old = imageOf(1500);
    std::reverse(old.begin(), old.end());
    return old;
}

QStringList filesIn(const QTemporaryDir &dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

} // namespace

class TestFlashCopy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readKnownFlash_data();
    void readKnownFlash();
    void failedReadLeavesNoFile();
    void stoppedReadLeavesNoFile();
    void severalPortsReadEachIntoItsFile();
    void backupBeforeTheUpdate();
    void failedBackupLeavesTheRadioUntouched();
    void usageErrors_data();
    void usageErrors();
};

void TestFlashCopy::readKnownFlash_data()
{
    QTest::addColumn<QStringList>("radio");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("length");
    QTest::addColumn<int>("bytes");
    QTest::newRow("raw, from the bootloader") << QStringList { "--bootloader" } << "copy.bin"
                                              << "1000" << 1000;
    QTest::newRow("raw, past the firmware") << QStringList { "--bootloader" } << "copy.img"
                                            << "2K" << 2048;
    QTest::newRow("Intel HEX") << QStringList { "--bootloader" } << "copy.hex"
                               << "1500" << 1500;
    QTest::newRow("Intel HEX across a 64 KiB segment") << QStringList { "--bootloader" } << "copy.hex"
                                                       << "36K" << 36864;
    QTest::newRow("from the AT firmware, restarted") << QStringList { "--handover-delay", "0" } << "copy.HEX"
                                                     << "248" << 248;
}

void TestFlashCopy::readKnownFlash()
{
    QFETCH(QStringList, radio);
    QFETCH(QString, file);
    QFETCH(QString, length);
    QFETCH(int, bytes);
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    const QString record = dir.filePath("records.jsonl");
    SimProcess sim(radio << "--load" << loaded);
    const Run run =
        flash({ "-p", sim.port, "--read", dir.filePath(file), "--length", length, "--record", record });
    QCOMPARE(run.exitCode, 0);
    QByteArray expected = oldFirmware().leftJustified(bytes, char(0xFF), true);
    QByteArray got = contents(dir.filePath(file));
    if (file.endsWith(".hex", Qt::CaseInsensitive)) {
        // What the toolchain makes of the file, from the load address.
        QProcess objcopy;
        objcopy.start("objcopy",
                      { "-I", "ihex", "-O", "binary", dir.filePath(file), dir.filePath("back.bin") });
        QVERIFY(objcopy.waitForFinished(10000));
        QCOMPARE(objcopy.exitCode(), 0);
        got = contents(dir.filePath("back.bin"));
        QVERIFY(contents(dir.filePath(file)).startsWith(":020000040800F2\n"));
    }
    QCOMPARE(got, expected);
    QVERIFY(run.out.contains("Read " + QByteArray::number(bytes) + " bytes into "));
    QCOMPARE(run.out.contains("Device reboot"), !radio.contains("--bootloader"));
    QVERIFY(run.out.contains("The radio was not changed: it keeps the firmware it had.\n"));
    const QJsonObject r = QJsonDocument::fromJson(contents(record).trimmed()).object();
    QCOMPARE(r["mode"].toString(), QStringLiteral("read"));
    QCOMPARE(r["outcome"].toString(), QStringLiteral("read"));
    QCOMPARE(r["imageBytes"].toInt(), bytes);
    QCOMPARE(r["sha256"].toString(),
             QString::fromLatin1(QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex()));
}

// The radio goes silent half-way: the name asked for keeps what it held, nothing is left beside it.
void TestFlashCopy::failedReadLeavesNoFile()
{
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    const QString earlier = writeFile(dir.filePath("copy.bin"), "an earlier copy");
    SimProcess sim({ "--bootloader", "--load", loaded, "--silent-after", "4" });
    const Run run = flash({ "-p", sim.port, "--read", earlier, "--length", "1500" });
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.contains("Error. The read failed: nothing was written to " + earlier.toLocal8Bit()),
             run.out.constData());
    QCOMPARE(contents(earlier), QByteArray("an earlier copy"));
    QCOMPARE(filesIn(dir), (QStringList { "copy.bin", "old.bin" }));
}

void TestFlashCopy::stoppedReadLeavesNoFile()
{
    QTemporaryDir dir;
    SimProcess sim({ "--bootloader", "--baud-pace", "38400" });
    QProcess p;
    p.start(binDir + "/orvik-flash",
            { "--json", "-p", sim.port, "--read", dir.filePath("copy.bin"), "--length", "16K" });
    QVERIFY(p.waitForStarted());
    // A stop once the read is under way.
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("\"event\":\"progress\""), 20000);
    QVERIFY(sendSignal(pid_t(p.processId()), SIGINT));
    QVERIFY(p.waitForFinished(20000));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitCode(), 130);
    QVERIFY2(out.contains("Error. The read was stopped: nothing was written to"), out.constData());
    QCOMPARE(filesIn(dir), QStringList());
}

void TestFlashCopy::severalPortsReadEachIntoItsFile()
{
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    SimProcess a({ "--bootloader", "--load", loaded });
    SimProcess b({ "--bootloader" });
    const Run run =
        flash({ "-p", a.port, "-p", b.port, "--read", dir.filePath("copy-%p.bin"), "--length", "600" });
    QCOMPARE(run.exitCode, 0);
    const auto copyOf = [&](const QString &port) {
        return contents(dir.filePath("copy-" + QFileInfo(port).fileName() + ".bin"));
    };
    QCOMPARE(copyOf(a.port), oldFirmware().left(600));
    QCOMPARE(copyOf(b.port), QByteArray(600, char(0xFF)));
}

void TestFlashCopy::backupBeforeTheUpdate()
{
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    const QString image = writeFile(dir.filePath("new.bin"), imageOf(1000));
    SimProcess sim({ "--bootloader", "--load", loaded }, dir.filePath("flash.bin"));
    const Run run =
        flash({ "-p", sim.port, "--backup", dir.filePath("backup.bin"), "--length", "1500", image });
    QCOMPARE(run.exitCode, 0);
    // The copy is kept before the erase.
    QVERIFY(run.out.indexOf("Read 1500 bytes into") < run.out.indexOf("Erasing flash..."));
    QCOMPARE(contents(dir.filePath("backup.bin")), oldFirmware());
    sim.stop();
    QCOMPARE(contents(dir.filePath("flash.bin")), imageOf(1000));
}

void TestFlashCopy::failedBackupLeavesTheRadioUntouched()
{
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    const QString image = writeFile(dir.filePath("new.bin"), imageOf(1000));
    SimProcess sim(
        { "--bootloader", "--load", loaded, "--silent-after", "3", "--log", dir.filePath("frames.log") },
        dir.filePath("flash.bin"));
    const Run run =
        flash({ "-p", sim.port, "--backup", dir.filePath("backup.bin"), "--length", "1500", image });
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.contains("Error. No backup of the radio's flash: the update stops before the erase"),
             run.out.constData());
    QVERIFY(run.out.contains("The radio was not changed: it keeps the firmware it had."));
    QVERIFY(!run.out.contains("Erasing flash..."));
    QVERIFY(!QFile::exists(dir.filePath("backup.bin")));
    sim.stop();
    QCOMPARE(contents(dir.filePath("flash.bin")), oldFirmware());
    QVERIFY(!contents(dir.filePath("frames.log")).contains("23 20")); // no erase frame
}

// Refused before any port is opened, with exit status 2 and what is wrong.
void TestFlashCopy::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("no length") << QStringList { "-p", "/dev/null", "--read", "c.bin" }
                               << QByteArray("--read wants --length N");
    QTest::newRow("length 0") << QStringList { "-p", "/dev/null", "--read", "c.bin", "--length", "0" }
                              << QByteArray("--length wants a number of bytes from 1 to 256M");
    QTest::newRow("too long") << QStringList { "-p", "/dev/null", "--read", "c.bin", "--length", "257M" }
                              << QByteArray("not '257M'");
    QTest::newRow("no number") << QStringList { "-p", "/dev/null", "--read", "c.bin", "--length", "12Q" }
                               << QByteArray("not '12Q'");
    QTest::newRow("several ports, one name")
        << QStringList { "-p", "/dev/a", "-p", "/dev/b", "--read", "c.bin", "--length", "1K" }
        << QByteArray("wants %p in its file name");
    QTest::newRow("a firmware file too")
        << QStringList { "-p", "/dev/null", "--read", "c.bin", "--length", "1K", "fw.bin" }
        << QByteArray("--read takes no firmware file");
    QTest::newRow("read and backup") << QStringList { "-p",       "/dev/null", "--read",   "c.bin",
                                                      "--backup", "d.bin",     "--length", "1K" }
                                     << QByteArray("--read and --backup exclude each other");
    QTest::newRow("a length alone") << QStringList { "-p", "/dev/null", "--length", "1K", "fw.bin" }
                                    << QByteArray("--length belongs to --read or --backup");
    QTest::newRow("a station") << QStringList { "--station", "--read", "c-%p.bin", "--length", "1K" }
                               << QByteArray("--read and --backup take -p, not --station");
}

void TestFlashCopy::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, says);
    const Run run = flash(args);
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(says), run.err.constData());
}

QTEST_GUILESS_MAIN(TestFlashCopy)
#include "test_flashcopy.moc"
