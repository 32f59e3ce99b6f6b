// orvik-flash --doctor and --udev-rule: the findings on this machine, as real ports, holders and
// configuration files make them.
#include "doctor.h"
#include "udevrule.h"

#include "support/pty.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

const QString binDir = QStringLiteral(ORVIK_BIN);

// What a row sets up: the port to look at (its path), kept alive by what it returns.
using Setup = std::function<std::shared_ptr<void>(QTemporaryDir &dir, QString &port)>;

// Holds `device` as another program would, from its return on: with a lock (`locked`; flock(1)
// says so once it has taken it, and keeps it while cat waits for its standard input) or merely
// open (the file is opened before the program starts). Both end with the row.
std::shared_ptr<QProcess> holder(const QString &device, bool locked)
{
    auto p = std::shared_ptr<QProcess>(new QProcess, [](QProcess *q) {
        q->closeWriteChannel(); // cat, flock's child, ends with it
        q->kill();
        q->waitForFinished();
        delete q;
    });
    if (locked) {
        p->start(QStringLiteral("flock"), { "--exclusive", device, "sh", "-c", "echo locked; exec cat" });
        if (!p->waitForReadyRead(10000) || p->readLine().trimmed() != "locked")
            qWarning("flock did not take the lock on %s", qPrintable(device));
    } else {
        p->setStandardInputFile(device);
        p->start(QStringLiteral("sleep"), { "60" });
        p->waitForStarted();
    }
    return p;
}

} // namespace

Q_DECLARE_METATYPE(Setup)

class TestDoctor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void portFindings_data();
    void portFindings();
    void ser2netAccepters_data();
    void ser2netAccepters();
    void doctorRunsOnThisMachine();
    void udevRule_data();
    void udevRule();
};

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
        return std::make_shared<std::pair<std::shared_ptr<PtyMaster>, std::shared_ptr<QProcess>>>(pty, held);
    }) << false << "cannot be opened: in use by another program"
                                      << "in use by flock (pid";
    QTest::newRow("open in another program") << Setup([](QTemporaryDir &, QString &port) {
        auto pty = std::make_shared<PtyMaster>();
        port = pty->slavePath();
        auto held = holder(port, false);
        return std::make_shared<std::pair<std::shared_ptr<PtyMaster>, std::shared_ptr<QProcess>>>(pty, held);
    }) << false << "opens, but sleep (pid"
                                             << "close it before an update";
    QTest::newRow("missing") << Setup([](QTemporaryDir &dir, QString &port) {
        port = dir.filePath("ttyUSB9");
        return std::shared_ptr<void>();
    }) << false << "does not exist"
                             << "no such port";
    QTest::newRow("a plain file") << Setup([](QTemporaryDir &dir, QString &port) {
        port = dir.filePath("firmware.bin");
        QFile f(port);
        f.open(QIODevice::WriteOnly);
        return std::shared_ptr<void>();
    }) << false << "is no device but a file or folder"
                                  << "orvik-flash --list";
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
    const std::shared_ptr<void> keep = setup(dir, port);
    const QList<DoctorFinding> findings = examinePort(port);
    QCOMPARE(findings.size(), 1);
    const DoctorFinding &f = findings.first();
    QCOMPARE(f.subject, port);
    QCOMPARE(f.ok, ok);
    QVERIFY2(f.text.startsWith(text), qPrintable(f.text));
    if (fix.isEmpty())
        QVERIFY2(f.fix.isEmpty(), qPrintable(f.fix));
    else
        QVERIFY2(f.fix.contains(fix), qPrintable(f.fix));
}

void TestDoctor::ser2netAccepters_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("fix");
    QTest::newRow("raw TCP")
        << QByteArray("connection: &r\n  accepter: tcp,7301\n  connector: serialdev,/dev/ttyUSB0\n") << false
        << "accepter: tcp(nodelay),7301, then restart ser2net";
    QTest::newRow("RFC 2217")
        << QByteArray("connection: &r\n  accepter: telnet(rfc2217),tcp,127.0.0.1,7302\n") << false
        << "accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,7302, then restart ser2net";
    QTest::newRow("with nodelay") << QByteArray("connection: &r\n  accepter: tcp(nodelay),7301\n") << true
                                  << "";
}

void TestDoctor::ser2netAccepters()
{
    QFETCH(QByteArray, config);
    QFETCH(bool, ok);
    QFETCH(QString, fix);
    QTemporaryDir dir;
    QFile file(dir.filePath("ser2net.yaml"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config);
    file.close();
    const QList<DoctorFinding> findings = examineSer2net({ dir.filePath("absent.yaml"), file.fileName() });
    QCOMPARE(findings.size(), 1);
    QCOMPARE(findings.first().ok, ok);
    QCOMPARE(findings.first().fix, fix);
    if (!ok)
        QCOMPARE(findings.first().subject, file.fileName() + QStringLiteral(":2"));
}

// The whole run on this machine: one finding a check and a result, the exit code saying whether
// anything is wrong. A missing port is wrong anywhere.
void TestDoctor::doctorRunsOnThisMachine()
{
    PtyMaster pty;
    for (const QString &missing : { QString(), QStringLiteral("/nonexistent/ttyUSB7") }) {
        QProcess p;
        QStringList args { "--doctor", "--json", pty.slavePath() };
        if (!missing.isEmpty())
            args.append(missing);
        p.start(binDir + "/orvik-flash", args);
        QVERIFY(p.waitForFinished(20000));
        QStringList checks;
        bool allOk = true;
        QJsonObject result;
        for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject event = QJsonDocument::fromJson(line).object();
            if (event["event"] == "result") {
                result = event;
                continue;
            }
            QCOMPARE(event["event"].toString(), QStringLiteral("finding"));
            QVERIFY(!event["text"].toString().isEmpty());
            QCOMPARE(event.contains("fix"), !event["ok"].toBool());
            allOk = allOk && event["ok"].toBool();
            if (!checks.contains(event["check"].toString()))
                checks.append(event["check"].toString());
        }
        QCOMPARE(checks, (QStringList { "port", "modemmanager", "brltty", "groups", "ser2net" }));
        QCOMPARE(result["ok"].toBool(), allOk);
        QCOMPARE(p.exitCode(), allOk ? 0 : 1);
        if (!missing.isEmpty())
            QCOMPARE(p.exitCode(), 1);
    }
}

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
        QCOMPARE(p.exitCode(), 2);
        QVERIFY(QString::fromLocal8Bit(p.readAllStandardError()).contains("VID:PID"));
        return;
    }
    QCOMPARE(p.exitCode(), 0);
    QStringList rules;
    for (const QString &line : out.split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            rules.append(line);
    QCOMPARE(rules.size(), 4);
    QVERIFY(rules[1].startsWith(R"(SUBSYSTEM=="usb", ENV{DEVTYPE}=="usb_device", )" + match));
    QVERIFY(rules[1].endsWith(R"(ENV{ID_MM_DEVICE_IGNORE}="1")"));
    QVERIFY(rules[2].startsWith(R"(SUBSYSTEM=="tty", )" + match + R"(, TAG+="uaccess")"));
    QVERIFY(rules[2].contains(R"(ENV{ID_MM_PORT_IGNORE}="1")"));
    QString error;
    QCOMPARE(::udevRule(id, &error), out);
}

QTEST_GUILESS_MAIN(TestDoctor)
#include "test_doctor.moc"
