// Why a port cannot be used: who holds it, how the user stands to its group, and what to do, as
// the open itself finds out on this machine and as orvik-flash says it.
#include "serial/portdiagnosis.h"
#include "serial/posixserialport.h"
#include "support/jsonruns.h"
#include "support/pty.h"
#include "support/simprocess.h"
#include "words/portwords.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(PortProblem)

namespace {

const QString binDir = QStringLiteral(ORVIK_BIN);

// A program that holds the port the way another terminal program would: a lock on it, for as
// long as it runs.
// Holds `device` with a lock from its construction on: flock(1) says so once it has taken it, and
// keeps it while cat waits for its standard input, which the destructor closes. Nothing opens the
// device before then: an open of a pty's slave that meets another's close can wait.
class Holder {
public:
    explicit Holder(const QString &device)
    {
        process_.start(QStringLiteral("flock"),
                       { QStringLiteral("--exclusive"), device, QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("echo locked; exec cat") });
        if (!process_.waitForReadyRead(10000) || process_.readLine().trimmed() != "locked")
            qWarning("flock did not take the lock on %s", qPrintable(device));
    }
    ~Holder()
    {
        process_.closeWriteChannel(); // cat, flock's child, ends with it
        process_.kill();
        process_.waitForFinished();
    }
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
};

// The error that opening `device` gives once the holder has it; none when it opened.
std::optional<SerialError> openError(const QString &device)
{
    try {
        PosixSerialPort::open(device);
    } catch (const SerialError &e) {
        return e;
    }
    return std::nullopt;
}

PortProblem busy(QList<PortHolder> holders, bool hidden, std::optional<PortHolder> modemManager,
                 const QString &usbId = {})
{
    PortProblem p;
    p.kind = SerialError::Kind::Busy;
    p.device = QStringLiteral("/dev/ttyUSB0");
    p.usbId = usbId;
    p.holders = std::move(holders);
    p.holdersHidden = hidden;
    p.modemManager = std::move(modemManager);
    return p;
}

PortProblem denied(bool owned, bool groupMayUse, bool inGroup, bool loginHasIt)
{
    PortProblem p;
    p.kind = SerialError::Kind::Denied;
    p.device = QStringLiteral("/dev/ttyUSB0");
    p.user = QStringLiteral("alice");
    p.group = QStringLiteral("dialout");
    p.mode = groupMayUse ? 0660 : 0600;
    p.ownedByUser = owned;
    p.groupMayUse = groupMayUse;
    p.userInGroup = inGroup;
    p.loginHasGroup = loginHasIt;
    return p;
}

} // namespace

class TestPortDiagnosis : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void advice_data();
    void advice();
    void busyPortNamesItsHolder();
    void orvikFlashSaysWhoHoldsThePort();
    void announcedJobIsInTheLockTable();
    void aRunUnderWayIsWaitedFor_data();
    void aRunUnderWayIsWaitedFor();
    void deviceTheUserMayNotOpen();
};

void TestPortDiagnosis::advice_data()
{
    QTest::addColumn<PortProblem>("problem");
    QTest::addColumn<QString>("advice");
    const PortHolder mm { 812, QStringLiteral("ModemManager") };
    const QString mmFix = QStringLiteral(
        "ModemManager probes every new serial port for a few seconds: wait and try again, or have it "
        "leave the adapter alone for good (orvik-flash --udev-rule 0403:6015 prints the udev rule; "
        "sudo systemctl stop ModemManager for now)");
    QTest::newRow("held by ModemManager")
        << busy({ mm }, false, mm, "0403:6015") << "in use by ModemManager (pid 812): " + mmFix;
    QTest::newRow("held by two programs")
        << busy({ { 4242, "minicom" }, { 99, "screen" } }, true, std::nullopt)
        << "in use by minicom (pid 4242) and screen (pid 99): close them first";
    // Our own programs say what they do with the port: a radio halfway through its update is
    // waited for, and what updates it never closed.
    auto own = [](const char *name, PortJob job) {
        return busy({ { 4242, QString::fromLatin1(name), job } }, false, std::nullopt);
    };
    QTest::newRow("orvik-flash updating")
        << own("orvik-flash", PortJob::Changing)
        << "orvik-flash (pid 4242) is updating this radio: wait until it ends, then try again";
    QTest::newRow("orvik-flash reading")
        << own("orvik-flash", PortJob::Reading)
        << "orvik-flash (pid 4242) is reading this radio: wait until it ends, then try again";
    QTest::newRow("orvik-flash, nothing announced")
        << own("orvik-flash", PortJob::None)
        << "orvik-flash (pid 4242) is using this radio: wait until it ends, then try again";
    QTest::newRow("the window updating")
        << own("orvik-programmer", PortJob::Changing)
        << "orvik-programmer (pid 4242) is updating this radio: wait until it ends, then try again";
    QTest::newRow("the window, connected only")
        << own("orvik-programmer", PortJob::None)
        << "orvik-programmer (pid 4242) has this port connected, with no update under way: press "
           "Disconnect in its window (or close the window), then try again";
    QTest::newRow("holder hidden, ModemManager runs")
        << busy({}, true, mm, "0403:6015")
        << "in use by another program, which this user may not look into (sudo orvik-flash --doctor "
           "/dev/ttyUSB0 names it); ModemManager (pid 812) runs here: " +
               mmFix;
    QTest::newRow("holder hidden") << busy({}, true, std::nullopt)
                                   << "in use by another program, which this user may not look into "
                                      "(sudo orvik-flash --doctor /dev/ttyUSB0 names it): close it first";
    QTest::newRow("not in the group")
        << denied(false, true, false, false)
        << "permission denied: /dev/ttyUSB0 belongs to the group dialout, and alice is not in it: sudo "
           "usermod -aG dialout alice, then log out and in again";
    QTest::newRow("in the group, not yet this login")
        << denied(false, true, true, false)
        << "permission denied: /dev/ttyUSB0 belongs to the group dialout; alice is in it, but this login "
           "is not yet: log out and in again (or run newgrp dialout in this terminal)";
    QTest::newRow("this login has the group")
        << denied(false, true, true, true)
        << "permission denied: /dev/ttyUSB0 belongs to the group dialout, which this login has; "
           "something else keeps alice out (an access list, a sandbox or a security module)";
    QTest::newRow("the group may not use it")
        << denied(false, false, true, true)
        << "permission denied: /dev/ttyUSB0 (group dialout, mode 0600) lets no group in: give the user "
           "at the seat access with a udev rule (orvik-flash --udev-rule VID:PID prints one)";
    PortProblem vanished;
    vanished.kind = SerialError::Kind::Missing;
    vanished.usbName = true;
    vanished.brlttyInstalled = true;
    QTest::newRow("vanished, brltty installed")
        << vanished
        << "no such port: the radio is unplugged or the name is wrong; if the adapter appeared and "
           "vanished at once, brltty (a braille display driver, installed here) took it: sudo apt "
           "remove brltty";
    vanished.brlttyInstalled = false;
    QTest::newRow("missing") << vanished << "no such port: the radio is unplugged or the name is wrong";
}

void TestPortDiagnosis::advice()
{
    QFETCH(PortProblem, problem);
    QFETCH(QString, advice);
    QCOMPARE(portProblemAdvice(problem, QStringLiteral("/dev/ttyUSB0")), advice);
}

// The open looks at /proc while the holder still has the port: its name and pid come along,
// whoever runs the suite (the lock table names the holders of locks for everyone).
void TestPortDiagnosis::busyPortNamesItsHolder()
{
    PtyMaster pty;
    Holder holder(pty.slavePath());
    std::optional<SerialError> error;
    QTRY_VERIFY_WITH_TIMEOUT((error = openError(pty.slavePath())).has_value(), 5000);
    QCOMPARE(error->kind(), SerialError::Kind::Busy);
    QVERIFY(error->problem());
    const QString advice = openFailureAdvice(*error);
    QVERIFY2(advice.startsWith(QStringLiteral("in use by flock (pid %1)").arg(holder.pid())),
             qPrintable(advice));
}

void TestPortDiagnosis::orvikFlashSaysWhoHoldsThePort()
{
    PtyMaster pty;
    Holder holder(pty.slavePath());
    QTRY_VERIFY_WITH_TIMEOUT(openError(pty.slavePath()).has_value(), 5000);
    QTemporaryDir dir;
    QFile image(dir.filePath("firmware.bin"));
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(16, '\x01')); // not text, which would be refused before the port
    image.close();
    const QString who = QStringLiteral("in use by flock (pid %1)").arg(holder.pid());

    QProcess text;
    text.start(binDir + "/orvik-flash", { "-p", pty.slavePath(), image.fileName() });
    QVERIFY(text.waitForFinished(20000));
    QCOMPARE(text.exitCode(), 3);
    const QString err = QString::fromLocal8Bit(text.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("cannot open %1: %2").arg(pty.slavePath(), who)), qPrintable(err));

    QProcess json;
    json.start(binDir + "/orvik-flash", { "--json", "-p", pty.slavePath(), image.fileName() });
    QVERIFY(json.waitForFinished(20000));
    const QByteArray out = json.readAllStandardOutput();
    keepJsonRun(json, out);
    QCOMPARE(json.exitCode(), 3);
    QJsonObject problem;
    for (const QByteArray &line : out.split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event["event"] == "error")
            problem = event["portProblem"].toObject();
    }
    QCOMPARE(problem["kind"].toString(), QStringLiteral("busy"));
    QVERIFY(problem["advice"].toString().startsWith(who));
    const QJsonArray holders = problem["holders"].toArray();
    QVERIFY(std::any_of(holders.begin(), holders.end(), [&](const QJsonValue &h) {
        return h["pid"].toVariant().toLongLong() == holder.pid() && h["name"] == "flock";
    }));
}

// What a port's holder announces it does is in the lock table, which every user may read, and
// comes back with the holder.
void TestPortDiagnosis::announcedJobIsInTheLockTable()
{
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    for (PortJob job : { PortJob::Changing, PortJob::Reading, PortJob::None }) {
        port->announceJob(job);
        const QList<PortHolder> holders = portHolders(pty.slavePath());
        QCOMPARE(holders.size(), 1);
        QCOMPARE(holders.first().pid, qint64(::getpid()));
        QCOMPARE(int(holders.first().job), int(job));
    }
}

void TestPortDiagnosis::aRunUnderWayIsWaitedFor_data()
{
    QTest::addColumn<QStringList>("radio"); // the simulator's options
    QTest::addColumn<QStringList>("first"); // the first orvik-flash's, besides -p
    QTest::addColumn<QString>("underWay");  // a line of the first's once it is at work
    QTest::addColumn<QString>("advice");    // what the second says, after the first's name
    QTest::newRow("an update") << QStringList { "--bootloader", "--erase-delay", "60" }
                               << QStringList { "firmware.bin" } << "Erasing flash..."
                               << "is updating this radio: wait until it ends, then try again";
    QTest::newRow("a read") << QStringList { "--bootloader", "--baud-pace", "1200" }
                            << QStringList { "--read", "copy.bin", "--length", "64K" }
                            << "Reading 65536 bytes of the radio's flash..."
                            << "is reading this radio: wait until it ends, then try again";
}

// A second orvik-flash on a radio that another is at work on, by another name of its port: told
// to wait, never to close the first, which would leave the radio erased.
void TestPortDiagnosis::aRunUnderWayIsWaitedFor()
{
    QFETCH(QStringList, radio);
    QFETCH(QStringList, first);
    QFETCH(QString, underWay);
    QFETCH(QString, advice);
    QTemporaryDir dir;
    QFile image(dir.filePath("firmware.bin"));
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(QByteArray(4096, '\x01'));
    image.close();
    SimProcess sim(radio);
    // In the middle of a long erase or a slow reply: ended at once, on every way out.
    struct Killed {
        SimProcess &sim;
        ~Killed() { sim.stop(SIGKILL); }
    } killed { sim };
    QVERIFY(!sim.port.isEmpty());
    const QString link = dir.filePath("radio");
    QVERIFY(QFile::link(sim.port, link));

    QProcess running;
    running.setWorkingDirectory(dir.path());
    running.start(binDir + "/orvik-flash", QStringList { "-p", sim.port } + first);
    QByteArray said;
    while (!said.contains(underWay.toUtf8()) && running.waitForReadyRead(20000))
        said += running.readAllStandardOutput();
    QVERIFY2(said.contains(underWay.toUtf8()), said.constData());

    QProcess second;
    second.setWorkingDirectory(dir.path());
    second.start(binDir + "/orvik-flash", { "-p", link, "firmware.bin" });
    QVERIFY(second.waitForFinished(20000));
    const QString err = QString::fromLocal8Bit(second.readAllStandardError());
    QCOMPARE(second.exitCode(), 3);
    QVERIFY2(err.contains(QStringLiteral("cannot open %1: orvik-flash (pid %2) %3")
                              .arg(link)
                              .arg(running.processId())
                              .arg(advice)),
             qPrintable(err));
    QVERIFY2(!err.contains("close"), qPrintable(err));
    QCOMPARE(running.state(), QProcess::Running); // untouched by the second
    running.kill();
    running.waitForFinished();
}

// As root every device opens, so this runs as an ordinary user only (CI runs the suite both
// ways). A pseudo-terminal is ours, so the case it shows is an owner whom the mode keeps out; the
// group cases are worded in advice().
void TestPortDiagnosis::deviceTheUserMayNotOpen()
{
    if (::geteuid() == 0)
        QSKIP("root opens every device: permission denied is shown when the suite runs as an ordinary user");
    PtyMaster pty;
    const QByteArray path = pty.slavePath().toLocal8Bit();
    QCOMPARE(::chmod(path.constData(), 0060), 0);
    const std::optional<SerialError> error = openError(pty.slavePath());
    QVERIFY(error);
    QCOMPARE(error->kind(), SerialError::Kind::Denied);
    QVERIFY(error->problem());
    const PortProblem &p = *error->problem();
    QVERIFY(p.ownedByUser);
    QVERIFY(p.groupMayUse);
    QVERIFY(!p.group.isEmpty());
    QCOMPARE(openFailureAdvice(*error),
             QStringLiteral("permission denied: %1 is yours (%2), but its mode 0060 keeps its owner out: "
                            "chmod u+rw %1")
                 .arg(pty.slavePath(), p.user));
}

QTEST_GUILESS_MAIN(TestPortDiagnosis)
#include "test_portdiagnosis.moc"
