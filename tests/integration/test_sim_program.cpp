// orvik-radio-sim as a user runs it: path on the first line, a link, a log and a dump, and a
// clean exit on SIGTERM.
#include "radio/radiolink.h"
#include "serial/posixserialport.h"
#include "support/folders.h"
#include "support/sendsignal.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

class TestSimProgram : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void servesUntilTerminatedAndSavesWhatWasWritten();
    void rejectsBadOptions();

private:
    OwnRuntimeDir runtime_; // the simulators it starts register here, and nowhere else
};

void TestSimProgram::servesUntilTerminatedAndSavesWhatWasWritten()
{
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("radio"));
    QProcess sim;
    sim.start(QStringLiteral(ORVIK_BIN "/orvik-radio-sim"),
              { "--bootloader", "--link", link, "--log", dir.filePath("frames.log"), "--dump",
                dir.filePath("flash.bin") });
    // The simulator prints its pseudo-terminal path as its first line; waiting for that also
    // ensures it is ready.
    QVERIFY(sim.waitForReadyRead(5000));
    const QString path = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY(path.startsWith(QLatin1String("/dev/pts/")));
    // The --link path must be a symbolic link to that same pseudo-terminal.
    QCOMPARE(QFileInfo(link).symLinkTarget(), path);

    const QByteArray image("\x01\x20\x03\xff\x00", 5);
    {
        auto port = PosixSerialPort::open(link);
        RadioLink radio(port.get(), image);
        // The steps run in the bootloader's order: check bootloader mode, erase, load the address,
        // then write the five bytes from offset 0.
        QVERIFY(radio.isBootloaderModeActive());
        QVERIFY(radio.eraseFlash());
        QVERIFY(radio.loadAddress());
        QVERIFY(radio.writeFlash_multi(0, 5));
    }
    QVERIFY(sendSignal(pid_t(sim.processId()), SIGTERM));
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);

    QFile dump(dir.filePath("flash.bin"));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    QCOMPARE(dump.readAll(), image);
    QFile log(dir.filePath("frames.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLatin1(log.readAll()).split('\n', Qt::SkipEmptyParts);
    // Empty lines are skipped, so a trailing newline does not add to the count.
    QCOMPARE(lines.size(), 5); // four frames and the summary
    // Index 3 is the fourth frame, which must end with the five image bytes between 27 05 and 20.
    QVERIFY(lines.at(3).endsWith(QLatin1String(" 27 05 01 20 03 ff 00 20")));
    // The simulator removes its link when it exits after SIGTERM.
    QVERIFY(!QFileInfo::exists(link));
}

void TestSimProgram::rejectsBadOptions()
{
    QProcess sim;
    // "soon" is not a valid value for --erase-delay, so the simulator must refuse to start.
    sim.start(QStringLiteral(ORVIK_BIN "/orvik-radio-sim"), { "--erase-delay", "soon" });
    QVERIFY(sim.waitForFinished(5000));
    // Exit code 2 signals an option error, and standard error names the option that was refused.
    QCOMPARE(sim.exitCode(), 2);
    QVERIFY(sim.readAllStandardError().contains("--erase-delay"));
}

QTEST_GUILESS_MAIN(TestSimProgram)
#include "test_sim_program.moc"
