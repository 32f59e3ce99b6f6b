// orvik-flash --doctor and --udev-rule: the findings on this machine, as real ports, holders and
// configuration files make them.
#include "doctor.h"
#include "udevrule.h"

#include "serial/simulatorregistry.h"
#include "support/jsonruns.h"
#include "support/loopback.h"
#include "support/pty.h"
#include "support/ptyopener.h"
#include "support/simprocess.h"
#include "support/sshd.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

#include <poll.h>

namespace {

// Every run starts the orvik-flash program from the folder the build names in ORVIK_BIN.
const QString binDir = QStringLiteral(ORVIK_BIN);

// What a row sets up: the port to look at (its path), kept alive by what it returns.
using Setup = std::function<std::shared_ptr<void>(QTemporaryDir &dir, QString &port)>;

// Holds `device` as another program would, from its return on: with a lock (`locked`; flock(1)
// says so once it has taken it, and keeps it while cat waits for its standard input) or merely
// open (the file is opened before the program starts). Both end with the row.
std::shared_ptr<QProcess> holder(const QString &device, bool locked)
{
    // The deleter first closes the write channel so that cat ends, then kills the process, waits
    // for it and frees it. This way nothing keeps the device after the row.
    auto p = std::shared_ptr<QProcess>(new QProcess, [](QProcess *q) {
        q->closeWriteChannel(); // cat, flock's child, ends with it
        q->kill();
        q->waitForFinished();
        delete q;
    });
    if (locked) {
        // The device itself is the lock file, so the exclusive lock is held on the port the doctor
        // examines.
        p->start(QStringLiteral("flock"), { "--exclusive", device, "sh", "-c", "echo locked; exec cat" });
        // A holder that never prints "locked" only warns; the row's expected finding then decides
        // the test.
        if (!p->waitForReadyRead(10000) || p->readLine().trimmed() != "locked")
            qWarning("flock did not take the lock on %s", qPrintable(device));
    } else {
        // The device becomes sleep's standard input, so it stays open in another process for up to
        // 60 s without a lock.
        p->setStandardInputFile(device);
        p->start(QStringLiteral("sleep"), { "60" });
        p->waitForStarted();
    }
    return p;
}

// A StopToken that no test in this file triggers, passed wherever examinePort needs one.
const StopToken noStop;

// A TCP server on loopback that takes connections into its backlog and never says a word.
struct Listener {
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves sin_port at 0, so bind lets the kernel pick a free port, which
        // getsockname then reads back.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
    }
    // The destructor closes the socket, which is why copying is deleted: a copy would close the
    // same descriptor twice.
    ~Listener() { ::close(fd); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    // Whether a client has connected within `ms`.
    bool connected(int ms) const
    {
        // On a listening socket, POLLIN means a connection waits in the backlog; poll returns 1
        // then, and 0 when ms pass first.
        pollfd p { fd, POLLIN, 0 };
        return ::poll(&p, 1, ms) == 1;
    }
    int fd = -1;
    int port = 0;
};

// exitCode stays -1 only if the process never reports one.
struct Doctor {
    int exitCode = -1;
    QList<QJsonObject> findings;
    QJsonObject result;
};

// orvik-flash --doctor --json with `args`, its findings and result.
Doctor runDoctor(const QStringList &args,
                 const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(binDir + "/orvik-flash", QStringList { "--doctor", "--json" } + args);
    Doctor d;
    // A run over 60 s is killed, and whatever it printed is still read.
    if (!p.waitForFinished(60000))
        p.kill();
    d.exitCode = p.exitCode();
    const QByteArray out = p.readAllStandardOutput();
    keepJsonRun(p, out);
    // Lines that are not JSON parse to empty objects whose "event" matches neither branch, so they
    // are skipped.
    for (const QByteArray &line : out.split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(line).object();
        if (event["event"] == "finding")
            d.findings.append(event);
        else if (event["event"] == "result")
            d.result = event;
    }
    return d;
}

// Debian puts ser2net in /usr/sbin, which is on root's PATH but not on an ordinary user's.
QString ser2netProgram()
{
    // The PATH search comes first; the sbin folders are only a fallback.
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
    return !onPath.isEmpty()
               ? onPath
               : QStandardPaths::findExecutable(QStringLiteral("ser2net"),
                                                { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") });
}

} // namespace

// Registering the metatype lets a Setup be a QTest data column.
Q_DECLARE_METATYPE(Setup)

class TestDoctor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void portFindings_data();
    void portFindings();
    void networkPorts();
    void sshPortsAreLookedAtOnTheirMachine_data();
    void sshPortsAreLookedAtOnTheirMachine();
    void ser2netAccepters_data();
    void ser2netAccepters();
    void ser2netCountsOnlyWhenItRuns();
    void doctorRunsOnThisMachine();
    void simulatorsAreLookedAtAsListShowsThem();
    void namesAreReadAsPortNames_data();
    void namesAreReadAsPortNames();
    void aStopEndsTheWaitForAServer();
    void udevRule_data();
    void udevRule();

private:
    // The sshd is created on the first ssh row and kept, so all rows share one server.
    std::unique_ptr<Sshd> sshd_;
};

// Each setup fills in the port path and returns whatever must stay alive while examinePort runs;
// an empty pointer means nothing needs keeping.
void TestDoctor::portFindings_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fix");

    QTest::newRow("a free port") << Setup([](QTemporaryDir &, QString &port) {
        auto pty = std::make_shared<PtyMaster>();
        port = pty->slavePath();
        return pty;
    }) << true << "a serial port that opens"
                                 << "";
    QTest::newRow("held with a lock") << Setup([](QTemporaryDir &, QString &port) {
        auto pty = std::make_shared<PtyMaster>();
        port = pty->slavePath();
        auto held = holder(port, true);
        // std::pair destroys its members in reverse order, so the lock holder ends before the pty
        // master is closed.
        return std::make_shared<std::pair<std::shared_ptr<PtyMaster>, std::shared_ptr<QProcess>>>(pty, held);
    }) << false << "cannot be opened: in use by another program"
                                      << "in use by flock (pid";
    QTest::newRow("open in another program") << Setup([](QTemporaryDir &, QString &port) {
        auto pty = std::make_shared<PtyMaster>();
        port = pty->slavePath();
        auto held = std::make_shared<PtyOpener>(port);
        return std::make_shared<std::pair<std::shared_ptr<PtyMaster>, std::shared_ptr<PtyOpener>>>(pty, held);
    }) << false << "cannot be opened: in use by another program"
                                             << "in use by pty-opener (pid";
    // The simulator keeps its own end of the line open, yet the port still counts as one that
    // opens.
    QTest::newRow("a simulated radio, which keeps its own line open")
        << Setup([](QTemporaryDir &, QString &port) {
               auto sim = std::make_shared<SimProcess>(QStringList {});
               port = sim->port;
               return sim;
           })
        << true << "a serial port that opens"
        << "";
    // The path is inside the temporary folder and is never created.
    QTest::newRow("missing") << Setup([](QTemporaryDir &dir, QString &port) {
        port = dir.filePath("ttyUSB9");
        return std::shared_ptr<void>();
    }) << false << "does not exist"
                             << "no such port";
    // Opening for writing creates an empty regular file at the path.
    QTest::newRow("a plain file") << Setup([](QTemporaryDir &dir, QString &port) {
        port = dir.filePath("firmware.bin");
        QFile f(port);
        f.open(QIODevice::WriteOnly);
        return std::shared_ptr<void>();
    }) << false << "is no device but a file or folder"
                                  << "orvik-flash --list";
    // /dev/null is a character device but not a terminal.
    QTest::newRow("a device but no tty") << Setup([](QTemporaryDir &, QString &port) {
        port = QStringLiteral("/dev/null");
        return std::shared_ptr<void>();
    }) << false << "is a device but no serial port"
                                         << "orvik-flash --list";
}

void TestDoctor::portFindings()
{
    QFETCH(Setup, setup);
    QFETCH(bool, ok);
    QFETCH(QString, text);
    QFETCH(QString, fix);
    QTemporaryDir dir;
    QString port;
    // keep holds what the setup returned until the test ends.
    const std::shared_ptr<void> keep = setup(dir, port);
    const QList<DoctorFinding> findings = examinePort(parsePortAddress(port), noStop);
    // Each row yields exactly one finding, whose subject is the path exactly as given.
    QCOMPARE(findings.size(), 1);
    const DoctorFinding &f = findings.first();
    QCOMPARE(f.subject, port);
    QCOMPARE(f.ok, ok);
    QVERIFY2(f.text.startsWith(text), qPrintable(f.text));
    // An empty expected fix means the finding must carry no fix at all.
    if (fix.isEmpty())
        QVERIFY2(f.fix.isEmpty(), qPrintable(f.fix));
    else
        QVERIFY2(f.fix.contains(fix), qPrintable(f.fix));
}

// said is checked against the fix when the finding is a problem, and against the text when it is
// fine.
void TestDoctor::ser2netAccepters_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("inUse"); // a ser2net reads it
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("said"); // the fix of a problem, or what the text says
    const QByteArray raw("connection: &r\n  accepter: tcp,7301\n  connector: serialdev,/dev/ttyUSB0\n");
    // The fix repeats the accepter line with "tcp" turned into "tcp(nodelay)".
    QTest::newRow("raw TCP") << raw << true << false << "accepter: tcp(nodelay),7301, then restart ser2net";
    QTest::newRow("RFC 2217")
        << QByteArray("connection: &r\n  accepter: telnet(rfc2217),tcp,127.0.0.1,7302\n") << true << false
        << "accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,7302, then restart ser2net";
    QTest::newRow("with nodelay") << QByteArray("connection: &r\n  accepter: tcp(nodelay),7301\n") << true
                                  << true << "every TCP accepter has nodelay";
    // A file no ser2net reads is reported as fine, with only a note about its accepters.
    QTest::newRow("not in use: a note")
        << raw << false << true
        << "it is not in use; if it were, the accepters on lines 2 would send "
           "without nodelay";
}

void TestDoctor::ser2netAccepters()
{
    QFETCH(QByteArray, config);
    QFETCH(bool, inUse);
    QFETCH(bool, ok);
    QFETCH(QString, said);
    QTemporaryDir dir;
    QFile file(dir.filePath("ser2net.yaml"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config);
    file.close();
    const QStringList used = inUse ? QStringList { file.fileName() } : QStringList {};
    // The absent file is listed first and produces no finding of its own; only the written file is
    // reported.
    const QList<DoctorFinding> findings =
        examineSer2net({ dir.filePath("absent.yaml"), file.fileName() }, used);
    QCOMPARE(findings.size(), 1);
    const DoctorFinding &f = findings.first();
    QCOMPARE(f.ok, ok);
    if (ok) {
        QVERIFY2(f.text.contains(said), qPrintable(f.text));
        QCOMPARE(f.subject, file.fileName());
        return;
    }
    QCOMPARE(f.fix, said);
    QCOMPARE(f.subject, file.fileName() + QStringLiteral(":2"));
}

// A ser2net that runs reads its configuration; once it has stopped, the same file is a note.
void TestDoctor::ser2netCountsOnlyWhenItRuns()
{
    const QString program = ser2netProgram();
    QVERIFY2(!program.isEmpty(),
             "ser2net is missing from PATH, /usr/sbin and /sbin: run scripts/install-deps");
    QTemporaryDir dir;
    PtyMaster pty;
    // freeLoopbackPort supplies the loopback port that ser2net's accepter will listen on.
    const int port = freeLoopbackPort();
    const QString config = dir.filePath("ser2net.yaml");
    QFile f(config);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(
        QStringLiteral(
            "connection: &radio\n  accepter: tcp,127.0.0.1,%1\n  connector: serialdev,%2,115200n81,local\n")
            .arg(port)
            .arg(pty.slavePath())
            .toUtf8());
    f.close();
    QProcess ser2net;
    ser2net.start(program, { "-n", "-u", "-c", config, "-P", dir.filePath("ser2net.pid") });
    // ser2net accepting on the port shows it has read the configuration before the doctor is asked
    // about it.
    QTRY_VERIFY_WITH_TIMEOUT(acceptsOnLoopback(port), 5000);

    QVERIFY2(ser2netConfigsInUse().contains(config), qPrintable(ser2netConfigsInUse().join(' ')));
    QList<DoctorFinding> findings = examineSer2net({}, ser2netConfigsInUse());
    QVERIFY(std::any_of(findings.begin(), findings.end(), [&](const DoctorFinding &d) {
        return d.subject == config + QStringLiteral(":2") && !d.ok;
    }));

    // Once ser2net is killed and reaped, its configuration must no longer show as in use.
    ser2net.kill();
    ser2net.waitForFinished();
    QVERIFY(!ser2netConfigsInUse().contains(config));
    // Named explicitly, the same file is now fine and only says it is not in use.
    findings = examineSer2net({ config }, ser2netConfigsInUse());
    QVERIFY(std::any_of(findings.begin(), findings.end(), [&](const DoctorFinding &d) {
        return d.subject == config && d.ok && d.text.contains("not in use");
    }));
}

// A network port is looked at as far as it can be from here: its server takes a connection; what
// is behind it is said to be unchecked.
void TestDoctor::networkPorts()
{
    // The Listener takes the doctor's connection into its backlog, which is all the doctor checks.
    Listener server;
    const QList<DoctorFinding> open =
        examinePort(parsePortAddress(QStringLiteral("socket://127.0.0.1:%1").arg(server.port)), noStop);
    QCOMPARE(open.size(), 1);
    QVERIFY2(open.first().ok, qPrintable(open.first().text));
    QVERIFY2(open.first().text.contains("accepts a connection") &&
                 open.first().text.contains("the radio behind it are not looked at from here"),
             qPrintable(open.first().text));
    // freeLoopbackPort gives a port where nothing listens, so the connection is refused and the
    // fix names the host and port to check.
    const QList<DoctorFinding> refused = examinePort(
        parsePortAddress(QStringLiteral("socket://127.0.0.1:%1").arg(freeLoopbackPort())), noStop);
    QCOMPARE(refused.size(), 1);
    QVERIFY(!refused.first().ok);
    QVERIFY2(refused.first().text.contains("connection refused"), qPrintable(refused.first().text));
    QVERIFY2(refused.first().fix.contains("runs on 127.0.0.1 and listens on port"),
             qPrintable(refused.first().fix));
}

// Port 1 on loopback has no sshd, so the last row can never be reached.
void TestDoctor::sshPortsAreLookedAtOnTheirMachine_data()
{
    QTest::addColumn<QString>("host"); // %p: the sshd's port
    QTest::addColumn<bool>("radio");   // the device is a simulated radio's; else one that is missing
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("text"); // the port's finding's text begins so
    QTest::addColumn<QString>("fix");
    QTest::newRow("a radio there") << "radio-host" << true << true
                                   << "on radio-host: a serial port that opens"
                                   << "";
    QTest::newRow("no such device there") << "radio-host" << false << false << "on radio-host: does not exist"
                                          << "on radio-host: no such port";
    QTest::newRow("a host ssh cannot reach")
        << "127.0.0.1:1" << true << false
        << "cannot be looked at on 127.0.0.1 through ssh, as an update reaches it"
        << "cannot reach 127.0.0.1";
}

// An ssh:// port is checked where its update would run, by the orvik-flash there, reached through
// a real sshd as an update reaches it; the findings say where they were made.
void TestDoctor::sshPortsAreLookedAtOnTheirMachine()
{
    QFETCH(QString, host);
    QFETCH(bool, radio);
    QFETCH(bool, ok);
    QFETCH(QString, text);
    QFETCH(QString, fix);
    QVERIFY2(QFile::exists(sshdProgram), "sshd is missing: run scripts/install-deps (openssh-server)");
    // The first ssh row starts the sshd; a non-empty error means it did not come up.
    if (!sshd_)
        sshd_ = std::make_unique<Sshd>();
    QVERIFY2(sshd_->error.isEmpty(), qPrintable(sshd_->error));
    SimProcess sim({});
    const QString device = radio ? sim.port : QStringLiteral("/nonexistent/ttyUSB7");
    const QString name = QStringLiteral("ssh://%1%2").arg(host, device);
    // The sshd's environment is what lets the ssh connection reach this server.
    const Doctor d = runDoctor({ name }, sshd_->environment());
    const auto port = std::find_if(d.findings.begin(), d.findings.end(), [&](const QJsonObject &f) {
        return f["check"] == "port" && f["subject"] == name;
    });
    QVERIFY(port != d.findings.end());
    QCOMPARE((*port)["ok"].toBool(), ok);
    QVERIFY2((*port)["text"].toString().startsWith(text), qPrintable((*port)["text"].toString()));
    QVERIFY2((*port)["fix"].toString().contains(fix), qPrintable((*port)["fix"].toString()));
    // The process exit code and the result event's "exit" must agree; a port that fails makes it
    // 1.
    QCOMPARE(d.exitCode, d.result["exit"].toInt());
    if (!ok)
        QCOMPARE(d.exitCode, 1);
}

// The whole run on this machine: one finding a check and a result, the exit code saying whether
// anything is wrong. A missing port is wrong anywhere.
void TestDoctor::doctorRunsOnThisMachine()
{
    // Two runs: one with only the free pty, and one that adds a missing port, which must make the
    // exit 1 whatever else is found.
    PtyMaster pty;
    for (const QString &missing : { QString(), QStringLiteral("/nonexistent/ttyUSB7") }) {
        QProcess p;
        QStringList args { "--doctor", "--json", pty.slavePath() };
        if (!missing.isEmpty())
            args.append(missing);
        p.start(binDir + "/orvik-flash", args);
        QVERIFY(p.waitForFinished(20000));
        const QByteArray out = p.readAllStandardOutput();
        keepJsonRun(p, out);
        QStringList checks;
        bool allOk = true;
        QJsonObject result;
        for (const QByteArray &line : out.split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event["event"] == "result") {
                result = event;
                continue;
            }
            QCOMPARE(event["event"].toString(), QStringLiteral("finding"));
            QVERIFY(!event["text"].toString().isEmpty());
            // A finding carries a fix exactly when it is not ok.
            QCOMPARE(event.contains("fix"), !event["ok"].toBool());
            allOk = allOk && event["ok"].toBool();
            if (!checks.contains(event["check"].toString()))
                checks.append(event["check"].toString());
        }
        // Checks are recorded in the order they first appear, so this also fixes the order in
        // which they run.
        QCOMPARE(checks, (QStringList { "port", "modemmanager", "brltty", "groups", "ser2net" }));
        QCOMPARE(result["ok"].toBool(), allOk);
        // The exit code is 0 only when every finding is ok, and 1 otherwise.
        QCOMPARE(p.exitCode(), allOk ? 0 : 1);
        if (!missing.isEmpty())
            QCOMPARE(p.exitCode(), 1);
    }
}

// With no port named, the ports --list shows, simulated radios among them.
void TestDoctor::simulatorsAreLookedAtAsListShowsThem()
{
    // The simulator shows up in SimulatorRegistry; the doctor, given no port, must report it under
    // the registry entry's name rather than its target path.
    SimProcess sim({});
    QVERIFY(!sim.port.isEmpty());
    const auto entries = SimulatorRegistry::list();
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const SimulatorRegistry::Entry &e) { return e.target == sim.port; });
    QVERIFY(entry != entries.end());
    const Doctor d = runDoctor({});
    QVERIFY(std::any_of(d.findings.begin(), d.findings.end(), [&](const QJsonObject &f) {
        return f["check"] == "port" && f["subject"] == entry->name && f["ok"].toBool();
    }));
}

void TestDoctor::namesAreReadAsPortNames_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("a host with a space") << QStringList { "socket://bad host:x" };
    // A bad name after -p fails the whole run even though /dev/null beside it parses.
    QTest::newRow("with -p, beside a good name") << QStringList { "/dev/null", "-p", "rfc2217://host:0" };
    QTest::newRow("ssh:// without a device") << QStringList { "ssh://radio-host" };
}

// What -p refuses is a usage error here too, before anything is looked at.
void TestDoctor::namesAreReadAsPortNames()
{
    QFETCH(QStringList, args);
    const Doctor d = runDoctor(args);
    // Exit 2 is a usage error; a result event is still printed with the same exit code, and no
    // findings come before it.
    QCOMPARE(d.exitCode, 2);
    QCOMPARE(d.result["exit"].toInt(), 2);
    QVERIFY(d.findings.isEmpty());
}

// Ctrl-C while the doctor waits for a server that never negotiates ends it: 130, the port's
// finding left out, since it says nothing, and the result last.
void TestDoctor::aStopEndsTheWaitForAServer()
{
    // The Listener accepts the connection but never speaks, so the doctor waits for negotiation
    // that never comes.
    Listener server;
    const QString name = QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.port);
    QProcess p;
    p.start(binDir + "/orvik-flash", { "--doctor", "--json", name });
    // SIGINT is sent only after the doctor has connected, so it arrives while the doctor is
    // waiting.
    QVERIFY(server.connected(20000));
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 130);
    const QByteArray out = p.readAllStandardOutput();
    keepJsonRun(p, out);
    // Since the port's finding is left out, the port name must not appear anywhere in the output.
    QVERIFY2(!out.contains(name.toUtf8()), out.constData());
    // The last line must be the result, and its exit code must be 130.
    const QJsonObject result = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
    QCOMPARE(result["event"].toString(), QStringLiteral("result"));
    QCOMPARE(result["exit"].toInt(), 130);
}

// A VID:PID is lower-cased and padded to four hex digits each, so "403:6001" gives vendor 0403. An
// empty match marks an id that must be refused.
void TestDoctor::udevRule_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("match");
    QTest::newRow("FTDI") << "0403:6015"
                          << R"(ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6015")";
    QTest::newRow("upper case, short") << "10C4:EA60"
                                       << R"(ATTRS{idVendor}=="10c4", ATTRS{idProduct}=="ea60")";
    QTest::newRow("padded") << "403:6001"
                            << R"(ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001")";
    QTest::newRow("no colon") << "04036015"
                              << "";
    QTest::newRow("not hex") << "04g3:6015"
                             << "";
    QTest::newRow("too long") << "04030:6015"
                              << "";
}

void TestDoctor::udevRule()
{
    QFETCH(QString, id);
    QFETCH(QString, match);
    QProcess p;
    p.start(binDir + "/orvik-flash", { "--udev-rule", id });
    QVERIFY(p.waitForFinished(10000));
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    if (match.isEmpty()) {
        // A refused id is a usage error, exit 2, and the error output names the expected VID:PID
        // form.
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(QString::fromLocal8Bit(p.readAllStandardError()).contains("VID:PID"));
        return;
    }
    QCOMPARE(p.exitCode(), 0);
    QStringList rules;
    for (const QString &line : out.split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            rules.append(line);
    // Leaving out blank and comment lines, exactly four rule lines remain; the second and third
    // carry the id's match.
    QCOMPARE(rules.size(), 4);
    QVERIFY(rules[1].startsWith(R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", )" + match));
    QVERIFY(rules[1].endsWith(R"(ENV{ID_MM_DEVICE_IGNORE}="1")"));
    QVERIFY(rules[2].startsWith(R"(SUBSYSTEM=="tty", )" + match + R"(, TAG+="uaccess")"));
    QVERIFY(rules[2].contains(R"(ENV{ID_MM_PORT_IGNORE}="1")"));
    QString error;
    // The library function must produce exactly the text the command line printed.
    QCOMPARE(::udevRule(id, &error), out);

    // With --json the same rule, then the result.
    QProcess json;
    json.start(binDir + "/orvik-flash", { "--json", "--udev-rule", id });
    QVERIFY(json.waitForFinished(10000));
    const QByteArray events = json.readAllStandardOutput();
    keepJsonRun(json, events);
    const QList<QByteArray> lines = events.trimmed().split('\n');
    // With --json, exactly two lines: the rule text first, then the result with exit 0.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(QJsonDocument::fromJson(lines[0]).object()["rule"].toString(), out);
    QCOMPARE(QJsonDocument::fromJson(lines[1]).object()["exit"].toInt(), 0);
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, which is enough since no widgets are
// used.
QTEST_GUILESS_MAIN(TestDoctor)
#include "test_doctor.moc"
