// orvik-flash as scripts run it, against orvik-radio-sim on a pseudo-terminal.
#include "serial/posixserialport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

const QString binDir = QStringLiteral(ORVIK_BIN);

// A simulated radio in its own process, stopped and awaited when it goes out of scope.
struct Radio {
    explicit Radio(QStringList options, const QString &dump = {})
    {
        if (!dump.isEmpty())
            options << "--dump" << dump;
        process.start(binDir + "/orvik-radio-sim", options);
        if (process.waitForReadyRead(5000))
            port = QString::fromLocal8Bit(process.readLine()).trimmed();
    }
    ~Radio() { stop(); }
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process.processId()), SIGTERM);
        process.waitForFinished(5000);
    }
    QProcess process;
    QString port;
};

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run flash(const QStringList &args, int timeoutMs = 20000)
{
    QProcess p;
    p.start(binDir + "/orvik-flash", args);
    p.waitForFinished(timeoutMs);
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
             p.readAllStandardError() };
}

QString writeImage(QTemporaryDir &dir, int size)
{
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = char(i * 31 + 7);
    const QString path = dir.filePath(QStringLiteral("firmware.bin"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(image);
    return path;
}

} // namespace

class TestFlashCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fullUpdateWritesTheImage();
    void exitCodes_data();
    void exitCodes();
    void heldPortExitsThree();
    void jsonIsOneObjectPerLine();
    void ctrlCDuringTheWriteExits130();
    void linksNoDisplayLibraries();
};

void TestFlashCli::fullUpdateWritesTheImage()
{
    QTemporaryDir dir;
    const QString image = writeImage(dir, 5000);
    Radio radio({ "--bootloader" }, dir.filePath("dump.bin"));
    const Run run = flash({ "-p", radio.port, image });
    QCOMPARE(run.exitCode, 0);
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    QCOMPARE(lines.first(), QByteArray("Updating firmware..."));
    QCOMPARE(lines.last(), QByteArray("Program flashed correctly!"));
    QVERIFY(!run.err.contains('\x1b')); // standard error is no terminal here: no bar
    radio.stop();
    QFile dump(dir.filePath("dump.bin")), original(image);
    QVERIFY(dump.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
    QCOMPARE(dump.readAll(), original.readAll());
}

void TestFlashCli::exitCodes_data()
{
    QTest::addColumn<QStringList>("radio");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("flipped byte") << QStringList { "--bootloader", "--corrupt", "300" } << "image" << 1
                                  << QByteArray("Byte error detected!");
    QTest::newRow("no radio") << QStringList { "--silent" } << "image" << 1
                              << QByteArray("Error. No Orvik Quorvel Telemetry radio detected.");
    QTest::newRow("unplugged") << QStringList { "--bootloader", "--unplug-after", "5" } << "image" << 4
                               << QByteArray("device failed");
    QTest::newRow("missing file") << QStringList { "--bootloader" } << "missing" << 2
                                  << QByteArray("not found");
    QTest::newRow("no port") << QStringList { "--bootloader" } << "no port" << 2 << QByteArray("Ports found");
    QTest::newRow("missing port") << QStringList { "--bootloader" } << "missing port" << 3
                                  << QByteArray("no such port");
}

void TestFlashCli::exitCodes()
{
    QFETCH(QStringList, radio);
    QFETCH(QString, file);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, says);
    QTemporaryDir dir;
    const QString image = writeImage(dir, 1000);
    Radio sim(radio);
    QStringList args { "-p", sim.port, image };
    if (file == "missing")
        args.last() = dir.filePath("nothing.bin");
    else if (file == "no port")
        args = QStringList { image };
    else if (file == "missing port")
        args[1] = "/dev/ttyNOSUCHPORT";
    const Run run = flash(args);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2((run.out + run.err).contains(says), run.out + run.err);
}

void TestFlashCli::heldPortExitsThree()
{
    QTemporaryDir dir;
    Radio radio({ "--bootloader" });
    auto holder = PosixSerialPort::open(radio.port);
    const Run run = flash({ "-p", radio.port, writeImage(dir, 10) });
    QCOMPARE(run.exitCode, 3);
    QVERIFY(run.err.contains("in use by another program"));
}

void TestFlashCli::jsonIsOneObjectPerLine()
{
    QTemporaryDir dir;
    Radio radio({ "--bootloader" });
    const Run run = flash({ "--json", "-p", radio.port, writeImage(dir, 600) });
    QCOMPARE(run.exitCode, 0);
    QStringList passes;
    QJsonObject last;
    for (const QByteArray &line : run.out.trimmed().split('\n')) {
        QJsonParseError error;
        last = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        if (last.value("event") == "progress")
            passes << QStringLiteral("%1 %2")
                          .arg(last.value("pass").toString())
                          .arg(last.value("percent").toInt());
    }
    QCOMPARE(passes, (QStringList { "writing 41", "writing 82", "writing 100", "verifying 0", "verifying 41",
                                    "verifying 82", "verifying 100" }));
    QCOMPARE(last.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(last.value("ok").toBool(), true);
    QCOMPARE(last.value("exit").toInt(), 0);
}

void TestFlashCli::ctrlCDuringTheWriteExits130()
{
    QTemporaryDir dir;
    // Paced at 115200 baud, 32 KiB take about 3 s to write: time to press Ctrl-C.
    Radio radio({ "--bootloader", "--baud-pace", "115200" });
    QProcess p;
    p.start(binDir + "/orvik-flash", { "-p", radio.port, writeImage(dir, 32 * 1024) });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("Downloading program..."), 10000);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(10000));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitCode(), 130);
    QVERIFY(out.contains("Stopping firmware update...\n"));
    QVERIFY(out.endsWith("Error while flashing\n"));
}

void TestFlashCli::linksNoDisplayLibraries()
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), { "-d", binDir + "/orvik-flash" });
    QVERIFY(readelf.waitForFinished(10000));
    const QByteArray needed = readelf.readAllStandardOutput();
    QVERIFY(needed.contains("libQt5Core"));
    QVERIFY(!needed.contains("libQt5Gui"));
    QVERIFY(!needed.contains("libQt5Widgets"));
}

QTEST_GUILESS_MAIN(TestFlashCli)
#include "test_flash_cli.moc"
