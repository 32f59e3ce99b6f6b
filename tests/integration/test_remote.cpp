// orvik-flash through ssh:// ports, against a real OpenSSH server that the test starts on
// loopback (support/sshd.h); and the far side's exchange itself, orvik-flash --remote-session
// driven through its standard input and output.
#include "support/endings.h"
#include "support/images.h"
#include "support/loopback.h"
#include "support/sendsignal.h"
#include "support/simprocess.h"
#include "support/sshd.h"
#include "update/firmwareimage.h"
#include "update/remoteprotocol.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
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

// The flash a simulator is loaded with: an old firmware, then erased cells.
QByteArray oldFirmware()
{
    QByteArray old = imageOf(1500);
    std::reverse(old.begin(), old.end());
    return old;
}

// Each JSON line of a run, without what names its port or its time: the rest is the same for the
// same radio on a local port and on an ssh:// one.
QJsonArray eventsOf(const QByteArray &out)
{
    QJsonArray events;
    for (const QByteArray &line : out.split('\n')) {
        QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event.isEmpty())
            continue;
        for (const char *key : { "port", "seconds" })
            event.remove(key);
        // A result names each port it ran on, with its time, as an event does.
        if (event.contains("ports")) {
            QJsonArray ports;
            for (const QJsonValue &port : event.value("ports").toArray()) {
                QJsonObject p = port.toObject();
                for (const char *key : { "port", "seconds" })
                    p.remove(key);
                ports.append(p);
            }
            event.insert("ports", ports);
        }
        events.append(event);
    }
    return events;
}

// The records of a file the same way.
QJsonArray recordsOf(const QString &path)
{
    QJsonArray records;
    for (QJsonValue record : eventsOf(readAll(path))) {
        QJsonObject r = record.toObject();
        for (const char *key : { "id", "time" })
            r.remove(key);
        records.append(r);
    }
    return records;
}

QStringList replaced(QStringList args, const QString &from, const QString &to)
{
    for (QString &arg : args)
        arg.replace(from, to);
    return args;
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
    void copiesAndAttemptsAsLocal_data();
    void copiesAndAttemptsAsLocal();
    void aCopyThatCannotBeWrittenHere_data();
    void aCopyThatCannotBeWrittenHere();
    void theFarSideErasesOnlyAKeptBackup_data();
    void theFarSideErasesOnlyAKeptBackup();
    void theFarSideRefusesAnotherProtocol();
    void aDamagedCopyIsNotKept_data();
    void aDamagedCopyIsNotKept();
    void malformedNamesAreUsageErrors();
    void failuresBeforeTheRadio_data();
    void failuresBeforeTheRadio();
    void stops_data();
    void stops();
    void stopsDuringACopy_data();
    void stopsDuringACopy();
    void aStopBetweenAttempts();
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

// A read, a backup and attempts through ssh:// as through a local port: the same JSON events, the
// same records, the same copy in the same file here, the same flash left there. %d stands for the
// folder of the copies, %f for the firmware file.
void TestRemote::copiesAndAttemptsAsLocal_data()
{
    QTest::addColumn<QStringList>("radio");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("copy"); // the file in %d, or none
    QTest::addColumn<int>("attempts");
    QTest::newRow("a read, raw") << QStringList { "--bootloader" }
                                 << QStringList { "--read", "%d/copy.bin", "--length", "1500" } << "copy.bin"
                                 << 1;
    QTest::newRow("a read from the AT firmware into Intel HEX")
        << QStringList { "--handover-delay", "0" }
        << QStringList { "--read", "%d/copy.hex", "--length", "2K" } << "copy.hex" << 1;
    QTest::newRow("a backup before the update")
        << QStringList { "--bootloader" }
        << QStringList { "--backup", "%d/backup.bin", "--length", "1500", "%f" } << "backup.bin" << 1;
    QTest::newRow("a radio that fails its first update")
        << QStringList { "--bootloader", "--fail-updates", "1" } << QStringList { "--attempts", "3", "%f" }
        << QString() << 2;
    QTest::newRow("a backup once a run of attempts")
        << QStringList { "--bootloader", "--fail-updates", "1" }
        << QStringList { "--backup", "%d/backup.bin", "--length", "1500", "--attempts", "2", "%f" }
        << "backup.bin" << 2;
}

void TestRemote::copiesAndAttemptsAsLocal()
{
    QFETCH(QStringList, radio);
    QFETCH(QStringList, args);
    QFETCH(QString, copy);
    QFETCH(int, attempts);
    QTemporaryDir dir;
    const QString copies = dir.filePath("copies");
    QVERIFY(QDir().mkpath(copies));
    const QString old = writeFile(dir.filePath("old.bin"), oldFirmware());
    args = replaced(replaced(args, "%d", copies), "%f", writeFile(dir.filePath("fw.bin"), imageOf(2000)));
    struct Side {
        QString port;
        QProcessEnvironment env;
        QString name; // of its files in dir
    };
    SimProcess local(radio + QStringList { "--load", old }, dir.filePath("local.flash"));
    SimProcess remote(radio + QStringList { "--load", old }, dir.filePath("remote.flash"));
    const Side sides[] = { { local.port, QProcessEnvironment::systemEnvironment(), "local" },
                           { "ssh://radio-host" + remote.port, sshd_->environment(), "remote" } };
    QJsonArray events[2], records[2];
    for (int k = 0; k < 2; ++k) {
        const Side &side = sides[k];
        const QString record = dir.filePath(side.name + ".jsonl");
        const Run run = flash(QStringList { "--json", "-p", side.port, "--record", record } + args, side.env);
        QVERIFY2(run.exitCode == 0, (run.out + run.err).constData());
        // The port's name differs, and is in the copy's name with %p only.
        events[k] = eventsOf(run.out);
        records[k] = recordsOf(record);
        QCOMPARE(records[k].size(), 1);
        QCOMPARE(records[k][0].toObject().value("attempts").toInt(), attempts);
        if (!copy.isEmpty())
            QVERIFY(QFile::rename(copies + '/' + copy, dir.filePath(side.name + ".copy")));
    }
    QCOMPARE(events[1], events[0]);
    QCOMPARE(records[1], records[0]);
    if (!copy.isEmpty()) {
        QCOMPARE(readAll(dir.filePath("remote.copy")), readAll(dir.filePath("local.copy")));
        QVERIFY(!readAll(dir.filePath("remote.copy")).isEmpty());
    }
    QCOMPARE(QDir(copies).entryList(QDir::Files | QDir::Hidden), QStringList());
    local.stop();
    remote.stop();
    QCOMPARE(readAll(dir.filePath("remote.flash")), readAll(dir.filePath("local.flash")));
    QCOMPARE(readAll(dir.filePath("remote.flash")), args.contains("--read") ? oldFirmware() : imageOf(2000));
}

// The copy goes into a folder that was there when the run began and is gone when the bytes come
// (the remote command removes it before the far side starts): nothing is written, and a backup
// that is not in its file here leaves the radio there untouched.
void TestRemote::aCopyThatCannotBeWrittenHere_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("a read") << QStringList { "--read", "%d/copy.bin", "--length", "1500" }
                            << QByteArray("The radio was not changed: it keeps the firmware it had.\n");
    QTest::newRow("a backup") << QStringList { "--backup", "%d/copy.bin", "--length", "1500", "%f" }
                              << QByteArray("Error. No backup of the radio's flash: the update stops before "
                                            "the erase\nThe radio was not changed: it keeps the firmware it "
                                            "had.\n");
}

void TestRemote::aCopyThatCannotBeWrittenHere()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, says);
    QTemporaryDir dir;
    const QString gone = dir.filePath("gone");
    QVERIFY(QDir().mkpath(gone));
    SimProcess sim({ "--bootloader", "--load", writeFile(dir.filePath("old.bin"), oldFirmware()), "--log",
                     dir.filePath("frames.log") },
                   dir.filePath("flash.bin"));
    const QString record = dir.filePath("runs.jsonl");
    args = replaced(replaced(args, "%d", gone), "%f", writeFile(dir.filePath("fw.bin"), imageOf(1000)));
    const Run run = flash(QStringList { "-p", "ssh://radio-host" + sim.port, "--record", record } + args,
                          sshd_->environment(QStringLiteral("rmdir %1 && orvik-flash").arg(gone)));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(
        run.out.contains("\nError. cannot write " + gone.toUtf8() + "/copy.bin: the folder " + gone.toUtf8()),
        run.out.constData());
    QVERIFY2(run.out.endsWith(says), run.out.constData());
    QVERIFY(!run.out.contains("Erasing flash..."));
    QVERIFY(!QFile::exists(gone));
    const QJsonObject r = recordsOf(record)[0].toObject();
    QCOMPARE(r.value("kind").toString(), QStringLiteral("failed"));
    QCOMPARE(r.value("stage").toString(), QStringLiteral("read"));
    QCOMPARE(r.value("radio").toString(), QStringLiteral("untouched"));
    sim.stop();
    QCOMPARE(readAll(dir.filePath("flash.bin")), oldFirmware());
    QVERIFY(!readAll(dir.filePath("frames.log")).contains(" 23 20\n")); // no erase frame
}

// The far side itself: it sends the backup's bytes and erases only once they are kept. Its
// copy's name is the other machine's; nothing is written where it runs.
void TestRemote::theFarSideErasesOnlyAKeptBackup_data()
{
    QTest::addColumn<QByteArray>("answer"); // none: its input ends
    QTest::addColumn<bool>("erased");
    QTest::newRow("kept") << QByteArray("kept\n") << true;
    QTest::newRow("not kept") << QByteArray("not-kept\n") << false;
    QTest::newRow("the input ends") << QByteArray() << false;
}

void TestRemote::theFarSideErasesOnlyAKeptBackup()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, erased);
    QTemporaryDir dir, there;
    SimProcess sim({ "--bootloader", "--load", writeFile(dir.filePath("old.bin"), oldFirmware()), "--log",
                     dir.filePath("frames.log") },
                   dir.filePath("flash.bin"));
    RemoteRequest request;
    request.reading = readFirmwareFile(writeFile(dir.filePath("fw.bin"), imageOf(1000)));
    request.flashCopy = QStringLiteral("backup.bin");
    request.flashCopyLength = 1500;
    QProcess p;
    p.setWorkingDirectory(there.path());
    p.start(QStringLiteral(ORVIK_BIN "/orvik-flash"), { "--remote-session", sim.port });
    p.write(remoteRequestLine(request) + request.reading.image);
    QByteArray out;
    const QByteArray header = "{\"bytes\":1500,\"event\":\"copy\",\"sha256\":\"" +
                              QCryptographicHash::hash(oldFirmware(), QCryptographicHash::Sha256).toHex() +
                              "\"}\n";
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).indexOf(header) >= 0 &&
                                 out.size() >= out.indexOf(header) + header.size() + 1500,
                             20000);
    QCOMPARE(out.mid(out.indexOf(header) + header.size(), 1500), oldFirmware());
    QVERIFY(!out.contains("erasing-flash"));
    if (answer.isEmpty())
        p.closeWriteChannel();
    else
        p.write(answer);
    QVERIFY(p.waitForFinished(20000));
    out += p.readAllStandardOutput();
    const QJsonObject outcome =
        QJsonDocument::fromJson(out.trimmed().mid(out.trimmed().lastIndexOf('\n') + 1)).object();
    QCOMPARE(outcome.value("event").toString(), QStringLiteral("outcome"));
    QCOMPARE(outcome.value("kind").toString(),
             erased ? QStringLiteral("verified") : QStringLiteral("failed"));
    QCOMPARE(outcome.value("flashErased").toBool(), erased);
    QCOMPARE(p.exitCode(), erased ? 0 : 1);
    // Whatever came of it, the copy was not kept where the radio is.
    QCOMPARE(QDir(there.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    sim.stop();
    QCOMPARE(readAll(dir.filePath("frames.log")).contains(" 23 20\n"), erased);
    QCOMPARE(readAll(dir.filePath("flash.bin")), erased ? imageOf(1000) : oldFirmware());
}

// An older orvik-flash's request is refused before the radio, with the far side's protocol.
void TestRemote::theFarSideRefusesAnotherProtocol()
{
    QTemporaryDir dir;
    SimProcess sim({ "--bootloader", "--log", dir.filePath("frames.log") });
    QProcess p;
    p.start(QStringLiteral(ORVIK_BIN "/orvik-flash"), { "--remote-session", sim.port });
    p.write(R"({"protocol":2,"mode":"update","bytes":3,"imageSha256":""})"
            "\nabc");
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 1);
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QCOMPARE(QJsonDocument::fromJson(lines[0]).object().value("protocol").toInt(), kRemoteProtocol);
    const UpdateOutcome outcome = outcomeFromMessage(QJsonDocument::fromJson(lines[1]).object());
    QCOMPARE(outcome.kind, UpdateOutcome::Kind::Failed);
    QVERIFY(outcome.remoteFailure);
    QCOMPARE(outcome.remoteFailure->kind, RemoteFailure::Kind::RequestRefused);
    QCOMPARE(outcome.remoteFailure->remoteProtocol, kRemoteProtocol);
    sim.stop();
    QVERIFY(!readAll(dir.filePath("frames.log")).contains(" 21 20\n")); // not even a sync
}

// A far side that sends a copy of another length than asked, or whose bytes are not what its line
// says, is answered "not-kept"; nothing is written here, and the update says why.
void TestRemote::aDamagedCopyIsNotKept_data()
{
    QTest::addColumn<int>("bytes");
    QTest::newRow("another length") << 4;
    QTest::newRow("another SHA-256") << 1500;
}

void TestRemote::aDamagedCopyIsNotKept()
{
    QFETCH(int, bytes);
    QTemporaryDir dir;
    const QString answer = dir.filePath("answer");
    // Reads the request, says hello and sends zeros as the copy, then keeps the answer.
    const QString farSide =
        QStringLiteral(R"(read -r request; printf '%s\n' '{"event":"hello","protocol":%1,"version":"x"}' )"
                       R"('{"event":"copy","bytes":%2,"sha256":"%3"}'; head -c %2 /dev/zero; )"
                       R"(read -r answer; echo "$answer" > %4; )"
                       R"(echo '{"event":"outcome","kind":"failed","stage":"read"}'; exit 1; :)")
            .arg(kRemoteProtocol)
            .arg(bytes)
            .arg(QString(64, '0'), answer);
    const Run run = flash(
        { "-p", "ssh://radio-host/dev/ttyUSB0", "--read", dir.filePath("copy.bin"), "--length", "1500" },
        sshd_->environment(farSide));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.contains("Error. The update failed: the copy of the flash that radio-host sent arrived "
                              "damaged, and was not kept\n"),
             run.out.constData());
    QCOMPARE(readAll(answer), QByteArray("not-kept\n"));
    QVERIFY(!QFile::exists(dir.filePath("copy.bin")));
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
    QTest::newRow("another protocol there")
        << "ssh://radio-host%1" << QString()
        << R"(echo '{"event":"hello","protocol":2,"version":"0.9"}'; exit 0; :)"
        << QByteArray("the orvik-flash on radio-host (0.9) speaks another version of the remote protocol: "
                      "install orvik-flash ");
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

// Ctrl-C during the read of the flash, for a read and for a backup: nothing is written here, the
// radio there is not erased, and the record says the run was stopped with the radio untouched.
void TestRemote::stopsDuringACopy_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("tail");
    QTest::newRow("a read") << QStringList { "--read", "%d/copy.bin", "--length", "16K" }
                            << "Error. The read was stopped: nothing was written to %d/copy.bin\n" +
                                   Ending::untouched.toUtf8() + '\n';
    QTest::newRow("a backup") << QStringList { "--backup", "%d/copy.bin", "--length", "16K", "%f" }
                              << "Error. The read was stopped: nothing was written to %d/copy.bin\nError. No "
                                 "backup of the radio's flash: the update stops before the erase\n" +
                                     Ending::untouched.toUtf8() + '\n';
}

void TestRemote::stopsDuringACopy()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, tail);
    QTemporaryDir dir;
    const QString copies = dir.filePath("copies");
    QVERIFY(QDir().mkpath(copies));
    tail.replace("%d", copies.toUtf8());
    // Paced at 38400 baud, 16 KiB take about 4 s to read: time for the signal.
    SimProcess sim({ "--bootloader", "--baud-pace", "38400", "--log", dir.filePath("frames.log") });
    const QString record = dir.filePath("runs.jsonl");
    QProcess p;
    p.setProcessEnvironment(sshd_->environment());
    p.start(
        QStringLiteral(ORVIK_BIN "/orvik-flash"),
        QStringList { "-p", "ssh://radio-host" + sim.port, "--record", record } +
            replaced(replaced(args, "%d", copies), "%f", writeFile(dir.filePath("fw.bin"), imageOf(1000))));
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += p.readAllStandardOutput()).contains("Reading 16384 bytes of the radio's flash"), 20000);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(20000));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitCode(), 130);
    QVERIFY2(out.endsWith(tail), out.constData());
    QCOMPARE(QDir(copies).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    const QJsonObject r = recordsOf(record)[0].toObject();
    QCOMPARE(r.value("kind").toString(), QStringLiteral("stopped"));
    QCOMPARE(r.value("radio").toString(), QStringLiteral("untouched"));
    QTRY_VERIFY_WITH_TIMEOUT(!remoteSessionsLeft(sim.port), 10000);
    sim.stop();
    QVERIFY(!readAll(dir.filePath("frames.log")).contains(" 23 20\n"));
}

// Ctrl-C in the pause after a failed attempt: the remote runs no further attempt, and the JSON
// says which attempt was not made.
void TestRemote::aStopBetweenAttempts()
{
    QTemporaryDir dir;
    SimProcess sim({ "--silent" });
    QProcess p;
    p.setProcessEnvironment(sshd_->environment());
    p.start(QStringLiteral(ORVIK_BIN "/orvik-flash"),
            { "--json", "--attempts", "3", "-p", "ssh://radio-host" + sim.port,
              writeFile(dir.filePath("fw.bin"), imageOf(300)) });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("\"step\":\"attempt-failed\""),
                             30000);
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(20000));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitCode(), 130);
    const QJsonArray events = eventsOf(out);
    QStringList steps;
    for (const QJsonValue &e : events)
        if (e.toObject().contains("step"))
            steps << e.toObject().value("step").toString();
    QCOMPARE(steps.count("updating-firmware"), 1);
    QCOMPARE(steps.mid(steps.indexOf("attempt-failed")),
             QStringList({ "attempt-failed", "stopped-before-attempt" }));
    QVERIFY2(out.contains("Error. Update stopped before attempt 2 of 3"), out.constData());
    const QJsonObject result = events.last().toObject();
    QCOMPARE(result.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(result.value("kind").toString(), QStringLiteral("stopped"));
    QTRY_VERIFY_WITH_TIMEOUT(!remoteSessionsLeft(sim.port), 10000);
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
