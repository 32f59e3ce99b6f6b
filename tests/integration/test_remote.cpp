// orvik-flash through ssh:// ports, against a real OpenSSH server that the test starts on
// loopback (support/sshd.h).
#include "support/endings.h"
#include "support/images.h"
#include "support/loopback.h"
#include "support/sendsignal.h"
#include "support/simprocess.h"
#include "support/sshd.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

using sshtest::readAll;

struct Run {
    int exitCode = -1;
    QByteArray out, err;
};

Run flash(const QStringList &args, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORVIK_BIN "/orvik-flash"), args);
    Run run;
    if (!p.waitForFinished(60000))
        p.kill();
    run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput();
    run.err = p.readAllStandardError();
    return run;
}

// The processes that run `orvik-flash --remote-session` for `device`: only this test's own, since
// other entries of the suite run their remote updates at the same time.
QList<pid_t> remoteSessions(const QString &device)
{
    QList<pid_t> found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (pid.toInt() <= 0 || pid.toInt() == ::getpid())
            continue;
        const QByteArray command = readAll(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // The remote side's own arguments, not ssh's command line that names them in one word.
        if (command.contains(QByteArray("\0--remote-session\0", 18) + device.toUtf8() + '\0'))
            found.append(pid_t(pid.toInt()));
    }
    return found;
}

bool remoteSessionsLeft(const QString &device)
{
    return !remoteSessions(device).isEmpty();
}

// Cuts the connection that carries the remote update of `device`: its parent is the sshd process
// of that connection (sshd may have left its listener's family by then).
void cutConnectionOf(const QString &device)
{
    for (const pid_t pid : remoteSessions(device)) {
        // "PID (NAME) STATE PPID ...": the name may hold spaces, not a ')'.
        const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() > 1)
            ::kill(pid_t(fields[1].toInt()), SIGKILL);
    }
}

} // namespace

class TestRemote : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void sameAsLocal_data();
    void sameAsLocal();
    void malformedNamesAreUsageErrors();
    void failuresBeforeTheRadio_data();
    void failuresBeforeTheRadio();
    void stops_data();
    void stops();
    void connectionCut();
    void severalRemotesWithALocalOne();

private:
    std::unique_ptr<Sshd> sshd_;
};

void TestRemote::initTestCase()
{
    QVERIFY2(QFile::exists(sshdProgram), "sshd is missing: run scripts/install-deps (openssh-server)");
    sshd_ = std::make_unique<Sshd>();
    QVERIFY2(sshd_->error.isEmpty(), qPrintable(sshd_->error));
}

// The remote update's lines, exit code and flash are those of the same update on a local port.
void TestRemote::sameAsLocal_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("link"); // a name of the radio's device on the remote, or none
    QTest::newRow("a host of the ssh configuration") << "radio-host" << QString();
    QTest::newRow("user, address and port") << "%u@127.0.0.1:%p" << QString();
    QTest::newRow("a device path with a space, a quote and a ;") << "radio-host"
                                                                 << "radio's port; rm x";
}

void TestRemote::sameAsLocal()
{
    QFETCH(QString, host);
    QFETCH(QString, link);
    host.replace("%u", sshd_->user).replace("%p", QString::number(sshd_->port));
    QTemporaryDir dir;
    const QString firmware = writeFile(dir.filePath("fw.bin"), imageOf(3000));
    SimProcess local({ "--bootloader" }, dir.filePath("local.bin"));
    SimProcess remote({ "--bootloader" }, dir.filePath("remote.bin"));
    QString device = remote.port;
    if (!link.isEmpty()) {
        device = dir.filePath(link);
        QVERIFY(QFile::link(remote.port, device));
    }
    const Run here = flash({ "-p", local.port, firmware }, QProcessEnvironment::systemEnvironment());
    const Run there =
        flash({ "-p", QStringLiteral("ssh://%1%2").arg(host, device), firmware }, sshd_->environment());
    QCOMPARE(here.exitCode, 0);
    QVERIFY2(there.exitCode == 0, there.err.constData());
    QCOMPARE(there.out, here.out);
    QVERIFY(there.out.endsWith("Program flashed correctly!\n" + Ending::inBootloader.toUtf8() + "\n"));
    local.stop();
    remote.stop();
    QCOMPARE(readAll(dir.filePath("remote.bin")), imageOf(3000));
}

// Refused before ssh is started: what a shell or ssh could misread never reaches either.
void TestRemote::malformedNamesAreUsageErrors()
{
    QTemporaryDir dir;
    const Run run = flash({ "-p", "ssh://-oProxyCommand=touch${IFS}" + dir.filePath("x") + "/dev/ttyUSB0",
                            writeFile(dir.filePath("fw.bin"), imageOf(100)) },
                          sshd_->environment());
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("starts with '-'"), run.err.constData());
    QVERIFY(!QFile::exists(dir.filePath("x")));
}

// Each its own words and exit code 3, before any radio is addressed.
void TestRemote::failuresBeforeTheRadio_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ssh");         // ORVIK_SSH; empty: the test's client
    QTest::addColumn<QString>("remoteFlash"); // ORVIK_REMOTE_FLASH; empty: the one on the PATH
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("the remote command missing")
        << "ssh://radio-host%1" << QString() << "/nonexistent/orvik-flash"
        << QByteArray("/nonexistent/orvik-flash was not found on radio-host: install orvik-flash there, "
                      "or name the command with ORVIK_REMOTE_FLASH");
    // What an orvik-flash from before ssh:// ports says to the option.
    QTest::newRow("an older orvik-flash")
        << "ssh://radio-host%1" << QString()
        << "echo \"orvik-flash: Unknown option 'remote-session'.\" >&2; exit 2; :"
        << QByteArray("the orvik-flash on radio-host is too old to update a radio for another machine");
    QTest::newRow("the device missing there") << "ssh://radio-host/dev/nonexistent-radio" << QString()
                                              << QString() << QByteArray("Error. Unable to open port");
    QTest::newRow("an unknown host key") << "ssh://localhost:%2%1" << QString() << QString()
                                         << QByteArray("the host key of localhost is not known here");
    QTest::newRow("no ssh client here") << "ssh://radio-host%1"
                                        << "no-such-ssh -F /dev/null" << QString()
                                        << QByteArray("the ssh client no-such-ssh is not installed here");
    QTest::newRow("nothing listening")
        << "ssh://127.0.0.1:1%1" << QString() << QString() << QByteArray("cannot reach 127.0.0.1");
}

void TestRemote::failuresBeforeTheRadio()
{
    QFETCH(QString, name);
    QFETCH(QString, ssh);
    QFETCH(QString, remoteFlash);
    QFETCH(QByteArray, says);
    QTemporaryDir dir;
    SimProcess radio({ "--bootloader", "--log", dir.filePath("frames.log") });
    name.replace("%1", radio.port).replace("%2", QString::number(sshd_->port));
    QProcessEnvironment env = sshd_->environment(remoteFlash);
    if (!ssh.isEmpty())
        env.insert("ORVIK_SSH", ssh);
    const Run run = flash({ "-p", name, writeFile(dir.filePath("fw.bin"), imageOf(1000)) }, env);
    QCOMPARE(run.exitCode, 3);
    QVERIFY2((run.out + run.err).contains(says), (run.out + run.err).constData());
    QVERIFY2(run.out.endsWith(Ending::notReached.toUtf8() + "\n"), run.out.constData());
    radio.stop();
    QVERIFY(!readAll(dir.filePath("frames.log")).contains(" 21 20\n")); // not even a sync
}

// Ctrl-C reaches the remote update as its stop request: before the erase no erase frame comes.
void TestRemote::stops_data()
{
    QTest::addColumn<QStringList>("radio");
    QTest::addColumn<QByteArray>("waitFor");
    QTest::addColumn<int>("count"); // of SIGINT
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("erased");
    QTest::newRow("before the erase") << QStringList {} << QByteArray("Enabling bootlader") << 1
                                      << "Error. Update stopped before the flash was erased\n" +
                                             Ending::untouchedInBootloader.toUtf8() + '\n'
                                      << false;
    // Paced at 115200 baud, 32 KiB take about 3 s to write: time for the signal.
    QTest::newRow("during the write") << QStringList { "--bootloader", "--baud-pace", "115200" }
                                      << QByteArray("Downloading program...") << 1
                                      << "Error while flashing\n" + Ending::stoppedDuring("write").toUtf8() +
                                             '\n' + Ending::erased.toUtf8() + '\n'
                                      << true;
    // The second ends this side at once; the remote update sees its input end and stops too.
    QTest::newRow("twice during the write")
        << QStringList { "--bootloader", "--baud-pace", "115200" } << QByteArray("Downloading program...")
        << 2 << QByteArray() << true;
}

void TestRemote::stops()
{
    QFETCH(QStringList, radio);
    QFETCH(QByteArray, waitFor);
    QFETCH(int, count);
    QFETCH(QByteArray, tail);
    QFETCH(bool, erased);
    QTemporaryDir dir;
    SimProcess sim(radio + QStringList { "--log", dir.filePath("frames.log") });
    QProcess p;
    p.setProcessEnvironment(sshd_->environment());
    p.start(QStringLiteral(ORVIK_BIN "/orvik-flash"),
            { "-p", "ssh://radio-host" + sim.port, writeFile(dir.filePath("fw.bin"), imageOf(32 * 1024)) });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains(waitFor), 60000);
    for (int k = 0; k < count; ++k)
        QVERIFY(sendSignal(pid_t(p.processId()), SIGINT));
    QVERIFY(p.waitForFinished(20000));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitCode(), 130);
    QVERIFY(out.contains("Stopping firmware update...\n"));
    QVERIFY2(out.endsWith(tail), out.constData());
    QTRY_VERIFY_WITH_TIMEOUT(!remoteSessionsLeft(sim.port), 10000);
    sim.stop();
    QCOMPARE(readAll(dir.filePath("frames.log")).contains(" 23 20\n"), erased);
}

// The connection cut during the write: a device failure that says so and claims nothing of the
// radio; the remote update stops at its next stop point on its own.
void TestRemote::connectionCut()
{
    QTemporaryDir dir;
    SimProcess sim({ "--bootloader", "--baud-pace", "115200", "--log", dir.filePath("frames.log") });
    QProcess p;
    p.setProcessEnvironment(sshd_->environment());
    p.start(QStringLiteral(ORVIK_BIN "/orvik-flash"),
            { "-p", "ssh://radio-host" + sim.port, writeFile(dir.filePath("fw.bin"), imageOf(32 * 1024)) });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("Downloading program..."), 60000);
    cutConnectionOf(sim.port);
    QVERIFY(p.waitForFinished(20000));
    out += p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitCode(), 4);
    QVERIFY2(out.contains("Error. The radio's port failed: the connection to radio-host was lost during the "
                          "update, and the radio's state is unknown until it is checked\n"),
             out.constData());
    QVERIFY(out.endsWith("The radio's state is unknown until it is checked: run orvik-flash --verify-only, "
                         "or update it again.\n"));
    QVERIFY(err.contains("the device failed"));
    // The remote update saw the end of its input and stopped mid-write.
    QTRY_VERIFY_WITH_TIMEOUT(!remoteSessionsLeft(sim.port), 10000);
    sim.stop();
    QVERIFY(readAll(dir.filePath("frames.log")).contains(" 23 20\n"));
}

// Several ssh:// ports with a local one at once; each record names the image that was written.
void TestRemote::severalRemotesWithALocalOne()
{
    QTemporaryDir dir;
    SimProcess a({ "--bootloader" }, dir.filePath("a.bin")), b({ "--bootloader" }, dir.filePath("b.bin")),
        c({ "--bootloader" }, dir.filePath("c.bin"));
    const QStringList ports { "ssh://radio-host" + a.port,
                              QStringLiteral("ssh://127.0.0.1:%1%2").arg(sshd_->port).arg(b.port), c.port };
    const Run run = flash({ "-p", ports[0], "-p", ports[1], "-p", ports[2], "--record",
                            dir.filePath("runs.jsonl"), writeFile(dir.filePath("fw.bin"), imageOf(2000)) },
                          sshd_->environment());
    QVERIFY2(run.exitCode == 0, (run.out + run.err).constData());
    QVERIFY(run.out.contains("Summary:"));
    a.stop();
    b.stop();
    c.stop();
    for (const char *dump : { "a.bin", "b.bin", "c.bin" })
        QCOMPARE(readAll(dir.filePath(dump)), imageOf(2000));
    QStringList recorded;
    for (const QByteArray &line : readAll(dir.filePath("runs.jsonl")).split('\n')) {
        if (line.isEmpty())
            continue;
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        recorded << record.value("port").toString();
        QCOMPARE(record.value("outcome").toString(), QStringLiteral("verified"));
        QCOMPARE(record.value("radio").toString(), QStringLiteral("bootloader"));
        QCOMPARE(record.value("sha256").toString().toLatin1(),
                 QCryptographicHash::hash(imageOf(2000), QCryptographicHash::Sha256).toHex());
    }
    recorded.sort();
    QStringList expected = ports;
    expected.sort();
    QCOMPARE(recorded, expected);
}

QTEST_GUILESS_MAIN(TestRemote)
#include "test_remote.moc"
