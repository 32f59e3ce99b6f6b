// orvik-flash with several radios: in parallel, and as a station that flashes every radio that
// appears. Each radio is a simulator in its own process.
#include "serial/posixserialport.h"
#include "serial/simulatorregistry.h"
#include "support/folders.h"
#include "support/images.h"
#include "support/jsonruns.h"
#include "support/sendsignal.h"
#include "support/simprocess.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

const QString flashProgram = QStringLiteral(ORVIK_BIN "/orvik-flash");

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Frames of one code in a simulator's log.
int framesLogged(const QString &log, const QByteArray &code)
{
    int n = 0;
    for (const QByteArray &line : contents(log).split('\n'))
        n += line.mid(line.indexOf(' ') + 1).startsWith(code + ' ');
    return n;
}

} // namespace

class TestManyRadios : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void parallelOutcomes_data();
    void parallelOutcomes();
    void parallelJsonNamesThePorts();
    void oneRadioNamedTwice_data();
    void oneRadioNamedTwice();
    void theFileChangingDuringTheRunChangesNoRadio_data();
    void theFileChangingDuringTheRunChangesNoRadio();
    void stationFlashesEachNewRadioOnce();
    void stationSaysWhatPortsSay_data();
    void stationSaysWhatPortsSay();
    void stationTallyCountsTheRadiosItReached();
    void openFileLimits_data();
    void openFileLimits();
    void stationAtItsOpenFileLimit();
    void threadLimits_data();
    void threadLimits();

private:
    OwnRuntimeDir runtime_; // the simulators it starts register here, and nowhere else
};

// The first radio is always healthy; the second is as the row says. One radio's failure never
// disturbs the other, and the exit code is the most serious of the two.
void TestManyRadios::parallelOutcomes_data()
{
    QTest::addColumn<QStringList>("second");
    QTest::addColumn<bool>("secondHeld");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("secondSays");
    QTest::newRow("all verified") << QStringList { "--bootloader" } << false << 0 << QByteArray("verified");
    QTest::newRow("one unplugged") << QStringList { "--bootloader", "--unplug-after", "5" } << false << 4
                                   << QByteArray("device error (write)");
    QTest::newRow("one silent") << QStringList { "--silent" } << false << 1
                                << QByteArray("failed (bootloader)");
    QTest::newRow("one busy") << QStringList { "--bootloader" } << true << 3
                              << QByteArray("port unavailable: in use by test_many_radios (pid ") +
                                     QByteArray::number(QCoreApplication::applicationPid());
}

void TestManyRadios::parallelOutcomes()
{
    QFETCH(QStringList, second);
    QFETCH(bool, secondHeld);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, secondSays);
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(3000));
    SimProcess a({ "--bootloader" }, dir.filePath("a.bin"));
    SimProcess b(second, dir.filePath("b.bin"));
    std::unique_ptr<SerialPort> holder;
    if (secondHeld)
        holder = PosixSerialPort::open(b.port);

    QProcess p;
    p.start(flashProgram, { "-p", a.port, "-p", b.port, image });
    QVERIFY(p.waitForFinished(30000));
    const QByteArray out = p.readAllStandardOutput();
    QCOMPARE(p.exitCode(), exitCode);
    // Without a terminal every line names its port; the summary ends the run.
    QVERIFY2(out.contains(a.port.toLocal8Bit() + ": Program flashed correctly!\n"), out.constData());
    const QByteArray summary = out.mid(out.indexOf("Summary:\n"));
    QVERIFY2(summary.contains(a.port.toLocal8Bit()) && summary.contains(secondSays), out.constData());

    a.stop();
    b.stop();
    QCOMPARE(contents(dir.filePath("a.bin")), imageOf(3000));
    if (exitCode == 0)
        QCOMPARE(contents(dir.filePath("b.bin")), imageOf(3000));
}

void TestManyRadios::parallelJsonNamesThePorts()
{
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(600));
    SimProcess a({ "--bootloader" }), b({ "--bootloader" });
    QProcess p;
    p.start(flashProgram, { "--json", "-p", a.port, "-p", b.port, image });
    QVERIFY(p.waitForFinished(30000));
    const QByteArray out = p.readAllStandardOutput();
    keepJsonRun(p, out);
    QCOMPARE(p.exitCode(), 0);
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QSet<QString> seen;
    for (const QByteArray &line : lines.mid(0, lines.size() - 1)) {
        QJsonParseError error;
        const QJsonObject event = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QVERIFY2(event.value("port").isString(), line.constData());
        seen.insert(event.value("port").toString());
    }
    QCOMPARE(seen, (QSet<QString> { a.port, b.port }));
    const QJsonObject result = QJsonDocument::fromJson(lines.last()).object();
    QCOMPARE(result.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(result.value("exit").toInt(), 0);
    QCOMPARE(result.value("ports").toArray().size(), 2);
}

// Two names for -p, given the simulated radio's port and a folder to make links in.
using TwoNames = std::function<QStringList(const QString &port, const QTemporaryDir &dir)>;
Q_DECLARE_METATYPE(TwoNames)

void TestManyRadios::oneRadioNamedTwice_data()
{
    QTest::addColumn<TwoNames>("names");
    QTest::newRow("one path twice") << TwoNames([](const QString &port, const QTemporaryDir &) {
        return QStringList { port, port };
    });
    QTest::newRow("a link to it") << TwoNames([](const QString &port, const QTemporaryDir &dir) {
        QFile::link(port, dir.filePath("radio"));
        return QStringList { port, dir.filePath("radio") };
    });
    QTest::newRow("its simulator's name and a link to the link")
        << TwoNames([](const QString &port, const QTemporaryDir &dir) {
               const auto entries = SimulatorRegistry::list();
               const auto entry =
                   std::find_if(entries.begin(), entries.end(),
                                [&](const SimulatorRegistry::Entry &e) { return e.target == port; });
               const QString name = entry == entries.end() ? QString() : entry->name;
               QFile::link(name, dir.filePath("radio"));
               return QStringList { name, dir.filePath("radio") };
           });
    QTest::newRow("raw TCP and RFC 2217 at one host and port")
        << TwoNames([](const QString &, const QTemporaryDir &) {
               return QStringList { "socket://Radio-Host.:7301", "rfc2217://radio-host:7301" };
           });
    QTest::newRow("one IPv6 address written two ways")
        << TwoNames([](const QString &, const QTemporaryDir &) {
               return QStringList { "socket://[::1]:7301", "net:[0:0::1]:7301" };
           });
    QTest::newRow("ssh:// as two users") << TwoNames([](const QString &, const QTemporaryDir &) {
        return QStringList { "ssh://alice@radio-host/dev/ttyUSB0", "ssh://radio-host/dev/./ttyUSB0" };
    });
}

// The same radio twice in one run is a usage error that names both names, before any port is
// opened: the simulated radio hears nothing. A name of another radio beside them changes nothing.
void TestManyRadios::oneRadioNamedTwice()
{
    QFETCH(TwoNames, names);
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(600));
    SimProcess radio({ "--bootloader", "--log", dir.filePath("frames.log") });
    QVERIFY(!radio.port.isEmpty());
    const QStringList twice = names(radio.port, dir);
    QVERIFY(!twice.first().isEmpty());
    QProcess p;
    p.start(flashProgram, { "-p", dir.filePath("another"), "-p", twice.first(), "-p", twice.last(), image });
    QVERIFY(p.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 2);
    QVERIFY2(err.contains(twice.first()) && err.contains(twice.last()) &&
                 err.contains("name each radio once"),
             qPrintable(err));
    radio.stop();
    const QByteArray log = contents(dir.filePath("frames.log"));
    QVERIFY2(log.startsWith("# rx_bytes=0 "), log.constData());
}

using FileChange = std::function<void(const QString &path)>;
Q_DECLARE_METATYPE(FileChange)

void TestManyRadios::theFileChangingDuringTheRunChangesNoRadio_data()
{
    QTest::addColumn<FileChange>("change");
    const QByteArray other = imageOf(8000).replace(0, 4, "\x01\x02\x03\x04");
    QTest::newRow("a new version renamed over it")
        << FileChange([other](const QString &path) { // As a build pipeline does: the new file takes the old
                                                     // one's name in one step.
               QCOMPARE(std::rename(qPrintable(writeFile(path + ".new", other)), qPrintable(path)), 0);
           });
    QTest::newRow("rewritten in place")
        << FileChange([other](const QString &path) { writeFile(path, other); });
    QTest::newRow("grown") << FileChange([](const QString &path) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write(imageOf(4000));
    });
    QTest::newRow("shrunk") << FileChange([](const QString &path) { QVERIFY(QFile(path).resize(1000)); });
}

// The run reads the file once, at its start: whatever happens to it afterwards, every radio ends
// with that one image, and every record names it.
void TestManyRadios::theFileChangingDuringTheRunChangesNoRadio()
{
    QFETCH(FileChange, change);
    QTemporaryDir dir;
    const QByteArray image = imageOf(8000);
    const QString file = writeFile(dir.filePath("firmware.bin"), image);
    const QString record = dir.filePath("record.jsonl");
    std::vector<std::unique_ptr<SimProcess>> radios;
    QStringList args { "--json", "--record", record };
    for (int k = 0; k < 3; ++k) {
        // Paced, so that the radios are still at it when the file changes.
        radios.push_back(std::make_unique<SimProcess>(QStringList { "--bootloader", "--baud-pace", "115200" },
                                                      dir.filePath(QStringLiteral("radio%1.bin").arg(k))));
        args << "-p" << radios.back()->port;
    }
    QProcess p;
    p.start(flashProgram, args + QStringList { file });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("Downloading program..."), 10000);
    change(file);
    QVERIFY(p.waitForFinished(30000));
    keepJsonRun(p, out + p.readAllStandardOutput());
    QCOMPARE(p.exitCode(), 0);
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
    int recorded = 0;
    for (const QByteArray &line : contents(record).split('\n')) {
        if (line.isEmpty())
            continue;
        ++recorded;
        QCOMPARE(QJsonDocument::fromJson(line).object().value("sha256").toString(), digest);
    }
    QCOMPARE(recorded, 3);
    for (int k = 0; k < 3; ++k) {
        radios[size_t(k)]->stop();
        QCOMPARE(contents(dir.filePath(QStringLiteral("radio%1.bin").arg(k))), image);
    }
}

// A radio present at the start is left alone; radios that appear later are flashed once each;
// Ctrl-C ends the station.
void TestManyRadios::stationFlashesEachNewRadioOnce()
{
    QTemporaryDir dir;
    const QString runtime = dir.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(1000));
    SimProcess before({ "--bootloader", "--log", dir.filePath("before.log") }, {}, runtime);

    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    station.setProcessEnvironment(env);
    station.start(flashProgram, { "--station", "--match", "*/simulated-radio-*", image });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("Waiting for radios"), 5000);

    SimProcess first({ "--bootloader", "--log", dir.filePath("first.log") }, dir.filePath("first.bin"),
                     runtime);
    SimProcess second({ "--bootloader", "--log", dir.filePath("second.log") }, dir.filePath("second.bin"),
                      runtime);
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += station.readAllStandardOutput()).contains("Tally: 2 flashed, 2 verified"), 20000);
    // The look at the ports that takes a later radio finds the first two still plugged in, their
    // updates over: they are not flashed again.
    SimProcess third({ "--bootloader", "--log", dir.filePath("third.log") }, dir.filePath("third.bin"),
                     runtime);
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += station.readAllStandardOutput()).contains("Tally: 3 flashed, 3 verified"), 20000);
    QVERIFY(sendSignal(pid_t(station.processId()), SIGINT));
    QVERIFY(station.waitForFinished(10000));
    out += station.readAllStandardOutput();
    QCOMPARE(station.exitCode(), 0);
    QCOMPARE(out.count(" verified  "), 3);

    before.stop();
    first.stop();
    second.stop();
    third.stop();
    QCOMPARE(framesLogged(dir.filePath("before.log"), "21"), 0); // never addressed
    for (const char *radio : { "first", "second", "third" }) {
        QCOMPARE(framesLogged(dir.filePath(QStringLiteral("%1.log").arg(radio)), "23"), 1); // one erase each
        QCOMPARE(contents(dir.filePath(QStringLiteral("%1.bin").arg(radio))), imageOf(1000));
    }
}

void TestManyRadios::stationSaysWhatPortsSay_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("json") << "--json";
    QTest::newRow("quiet") << "-q";
}

// A station reports a radio as -p does: a port in use is "cannot open PORT: in use by ..." on
// standard error, or an error event with --json; -q prints errors only; --json ends with a result
// that holds the tally, even after Ctrl-C.
void TestManyRadios::stationSaysWhatPortsSay()
{
    QFETCH(QString, mode);
    QTemporaryDir dir;
    const QString runtime = dir.filePath("runtime");
    const QString folder = runtime + "/orvik-radio-sim";
    QVERIFY(QDir().mkpath(folder));
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(1000));
    const QString record = dir.filePath("record.jsonl");
    // An entry whose simulator is gone: the station's first look at the ports clears it. With -q
    // it says nothing as it starts, and its radios must come after that look to be taken.
    const QString stale = folder + "/simulated-radio-stale";
    QVERIFY(QFile::link("/dev/pts/2147483647", stale));
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    station.setProcessEnvironment(env);
    station.start(flashProgram,
                  { mode, "--station", "--match", "*/simulated-radio-*", "--record", record, image });
    QByteArray out, err;
    if (mode == "--json")
        QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("\"station\""), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo(stale).isSymLink(), 5000);
    SimProcess good({ "--bootloader" }, dir.filePath("good.bin"), runtime);
    // Held before the station can see it: it appears through this process's own entry.
    SimProcess busy({ "--bootloader" });
    const std::unique_ptr<SerialPort> holder = PosixSerialPort::open(busy.port);
    const QString held = folder + QStringLiteral("/simulated-radio-%1").arg(::getpid());
    QVERIFY(QFile::link(busy.port, held));
    // Standard error, or with --json an event on standard output.
    QTRY_VERIFY_WITH_TIMEOUT((err += station.readAllStandardError()).contains("in use by") ||
                                 (out += station.readAllStandardOutput()).contains("in use by"),
                             20000);
    // The good radio's record is written once its update is over.
    QTRY_VERIFY_WITH_TIMEOUT(contents(record).contains("\"outcome\":\"verified\""), 20000);
    QVERIFY(sendSignal(pid_t(station.processId()), SIGINT));
    QVERIFY(station.waitForFinished(10000));
    out += station.readAllStandardOutput();
    err += station.readAllStandardError();
    keepJsonRun(station, out);
    QCOMPARE(station.exitCode(), 1);
    good.stop();
    QCOMPARE(contents(dir.filePath("good.bin")), imageOf(1000));
    const QByteArray failure = "cannot open " + QFile::encodeName(held) + ": in use by test_many_radio";
    if (mode == "-q") {
        QVERIFY2(out.isEmpty(), out.constData());
        QVERIFY2(err.contains("orvik-flash: " + failure), err.constData());
        QVERIFY2(err.contains("This update did not reach the radio."), err.constData());
        return;
    }
    QVERIFY2(out.contains("\"text\":\"" + failure), out.constData());
    const QJsonObject result = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
    QCOMPARE(result.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(result.value("exit").toInt(), 1);
    // The port in use was never flashed: the tally says it was not reached.
    QCOMPARE(result.value("flashed").toInt(), 1);
    QCOMPARE(result.value("verified").toInt(), 1);
    QCOMPARE(result.value("notReached").toInt(), 1);
}

// A radio that never answered was not flashed: the tally counts it apart, as not reached, in its
// line and in the JSON tally, and the station still ends with 1.
void TestManyRadios::stationTallyCountsTheRadiosItReached()
{
    QTemporaryDir dir;
    const QString runtime = dir.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(1000));
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    station.setProcessEnvironment(env);
    station.start(flashProgram, { "--json", "--station", "--match", "*/simulated-radio-*", image });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("\"station\""), 5000);
    SimProcess good({ "--bootloader" }, {}, runtime);
    SimProcess silent({ "--silent" }, {}, runtime);
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).count("\"event\":\"done\"") == 2,
                             30000);
    ::kill(pid_t(station.processId()), SIGINT);
    QVERIFY(station.waitForFinished(10000));
    out += station.readAllStandardOutput();
    keepJsonRun(station, out);
    QCOMPARE(station.exitCode(), 1);
    QVERIFY2(out.contains("\"kind\":\"no-radio\""), out.constData());
    const QJsonObject result = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
    QCOMPARE(result.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(result.value("flashed").toInt(), 1);
    QCOMPARE(result.value("verified").toInt(), 1);
    QCOMPARE(result.value("notReached").toInt(), 1);
}

// Under any limit on open files orvik-flash ends cleanly: it raises its soft limit to the hard
// one, and refuses a run that does not fit before it opens any port, instead of crashing halfway.
void TestManyRadios::openFileLimits_data()
{
    QTest::addColumn<QString>("limit"); // prlimit's soft:hard
    QTest::addColumn<QStringList>("ports");
    QTest::addColumn<bool>("simulated"); // one simulated radio behind the only port
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("says");
    QStringList network, missing;
    for (int i = 1; i <= 12; ++i) {
        network << "-p" << QStringLiteral("socket://127.0.0.1:%1").arg(i);
        missing << "-p" << QStringLiteral("/dev/ttyNOSUCHPORT%1").arg(i);
    }
    QTest::newRow("below what it needs to start")
        << "10:10" << QStringList { "-p", "/dev/ttyNOSUCHPORT" } << false << 2
        << QByteArray(
               "this process may open only 10 files (its hard limit), and orvik-flash needs at least 16");
    QTest::newRow("below what it needs to start, with --json")
        << "10:10" << QStringList { "--json", "-p", "/dev/ttyNOSUCHPORT" } << false << 2
        << QByteArray(
               "this process may open only 10 files (its hard limit), and orvik-flash needs at least 16");
    QTest::newRow("too few for the radios")
        << "30:30" << network << false << 2 << QByteArray("12 radios at once need about ");
    QTest::newRow("soft limit raised to the hard one")
        << "20:1024" << missing << false << 3 << QByteArray("no such port");
    QTest::newRow("enough for one radio") << "32:32" << QStringList() << true << 0 << QByteArray();
}

void TestManyRadios::openFileLimits()
{
    QFETCH(QString, limit);
    QFETCH(QStringList, ports);
    QFETCH(bool, simulated);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, says);
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(1000));
    std::unique_ptr<SimProcess> radio;
    if (simulated) {
        radio = std::make_unique<SimProcess>(QStringList { "--bootloader" }, dir.filePath("dump.bin"));
        ports = QStringList { "-p", radio->port };
    }
    QProcess p;
    p.start("prlimit", QStringList { "--nofile=" + limit, flashProgram } + ports + QStringList { image });
    QVERIFY(p.waitForFinished(30000));
    const QByteArray out = p.readAllStandardOutput();
    keepJsonRun(p, out);
    // With --json the refusal is an error event on standard output.
    const QByteArray err = p.readAllStandardError() + out;
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
    QVERIFY2(err.contains(says), err.constData());
    QVERIFY2(!err.contains("Too many open files"), err.constData());
    // Only root raises a hard limit: root is told how, anyone else whom to ask.
    if (exitCode == 2)
        QVERIFY2(
            err.contains(::geteuid() == 0 ? "raise it (ulimit -Hn " : "only root can raise it (nofile in "),
            err.constData());
    if (radio) {
        radio->stop();
        QCOMPARE(contents(dir.filePath("dump.bin")), imageOf(1000));
    }
}

// The same for the user's limit on processes and threads: a thread the system refuses would leave
// its radio's update never run and the run never ended. Root is not held to that limit.
void TestManyRadios::threadLimits_data()
{
    QTest::addColumn<QString>("limit"); // prlimit's soft:hard
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("too few for the radios")
        << "20:20" << 2 << QByteArray("12 radios at once need about 32 more threads");
    // The hard limit as the suite finds it: an ordinary user may lower it, never raise it.
    struct rlimit own {};
    ::getrlimit(RLIMIT_NPROC, &own);
    const QString hard =
        own.rlim_max == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(own.rlim_max);
    QTest::newRow("soft limit raised to the hard one") << "20:" + hard << 3 << QByteArray("no such port");
}

void TestManyRadios::threadLimits()
{
    if (::geteuid() == 0)
        QSKIP("root is not held to ulimit -u: the suite checks this when it runs as an ordinary user");
    QFETCH(QString, limit);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, says);
    QTemporaryDir dir;
    QStringList ports;
    for (int i = 1; i <= 12; ++i)
        ports << "-p" << QStringLiteral("/dev/ttyNOSUCHPORT%1").arg(i);
    QProcess p;
    p.start("prlimit", QStringList { "--nproc=" + limit, flashProgram } + ports +
                           QStringList { writeFile(dir.filePath("firmware.bin"), imageOf(1000)) });
    QVERIFY(p.waitForFinished(30000));
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
    QVERIFY2(err.contains(says), err.constData());
    if (exitCode == 2)
        QVERIFY2(err.contains("only root can raise it (nproc in "), err.constData());
}

// A station with no room for another radio's files leaves the new radio alone, says so, and goes
// on waiting. At the least limit it starts with, even its own descriptors (standard streams, wake-up
// descriptor, signal pair) leave no room, however many the test runner lets it inherit.
void TestManyRadios::stationAtItsOpenFileLimit()
{
    QTemporaryDir dir;
    const QString runtime = dir.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    const QString image = writeFile(dir.filePath("firmware.bin"), imageOf(1000));
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    station.setProcessEnvironment(env);
    station.start("prlimit",
                  { "--nofile=16:16", flashProgram, "--station", "--match", "*/simulated-radio-*", image });
    QByteArray out, err;
    QTRY_VERIFY2_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("Waiting for radios"),
                              station.readAllStandardError().constData(), 5000);
    SimProcess radio({ "--bootloader", "--log", dir.filePath("radio.log") }, {}, runtime);
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += station.readAllStandardError()).contains("is left alone: too few open files"), 10000);
    QCOMPARE(station.state(), QProcess::Running);
    QVERIFY(sendSignal(pid_t(station.processId()), SIGINT));
    QVERIFY(station.waitForFinished(10000));
    QCOMPARE(station.exitStatus(), QProcess::NormalExit);
    QCOMPARE(station.exitCode(), 0);
    radio.stop();
    QCOMPARE(framesLogged(dir.filePath("radio.log"), "21"), 0); // never addressed
}

QTEST_GUILESS_MAIN(TestManyRadios)
#include "test_many_radios.moc"
