// The registry through which a running orvik-radio-sim appears in the port lists.
#include "radio/radiolink.h"
#include "serial/portScanner.h"
#include "serial/portprovider.h"
#include "serial/posixserialport.h"
#include "serial/simulatorregistry.h"
#include "support/capture.h"
#include "support/folders.h"
#include "support/simprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Asks the scan not to echo names, so this helper writes nothing to standard output, and keeps
// only the entries marked as simulated.
QList<PortDescription> simulatedPorts()
{
    QList<PortDescription> out;
    for (const PortDescription &p : scanAllPorts(EchoNames::No))
        if (p.simulated)
            out.append(p);
    return out;
}

using Plant = std::function<void(const QString &folder)>;
using Scan = std::function<QStringList()>;

} // namespace

// Lets QTest data columns and QFETCH carry these function objects as row values.
Q_DECLARE_METATYPE(Plant)
Q_DECLARE_METATYPE(Scan)

class TestSimulatorRegistry : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void aRunningSimulatorIsListedAndOpens();
    void eachScanWritesTheNamesOrNot_data();
    void eachScanWritesTheNamesOrNot();
    void nothingIsLeftAtExit_data();
    void nothingIsLeftAtExit();
    void entriesThatMustNotBeFollowed_data();
    void entriesThatMustNotBeFollowed();
    void aFolderThatIsNotPrivateIsRefused();

private:
    // An optional so that init can make a fresh folder for each test and cleanup can drop it
    // before the next one.
    std::optional<OwnRuntimeDir> runtime_;
};

// Each test gets a fresh runtime folder of its own, removed when it ends, so that it starts with an
// empty registry without emptying anybody's.
void TestSimulatorRegistry::init()
{
    runtime_.emplace();
    QVERIFY(runtime_->isValid());
}

void TestSimulatorRegistry::cleanup()
{
    // Destroying it restores the earlier XDG_RUNTIME_DIR and deletes the folder with any entries
    // the test planted there.
    runtime_.reset();
}

void TestSimulatorRegistry::aRunningSimulatorIsListedAndOpens()
{
    // Starts the simulator in bootloader mode, registering under this test's own runtime folder;
    // sim.port is the pseudo-terminal it serves.
    SimProcess sim({ "--bootloader" }, {}, runtime_->path());
    QVERIFY(sim.port.startsWith("/dev/pts/"));
    const QList<PortDescription> ports = simulatedPorts();
    QCOMPARE(ports.size(), 1);
    QVERIFY(QFileInfo(ports.first().name).fileName().startsWith("simulated-radio-"));
    // The listed name is the registry's entry, while simulatorTarget is the pseudo-terminal it
    // leads to, which must be the simulator's own.
    QCOMPARE(ports.first().simulatorTarget, sim.port);
    struct stat folder {};
    QCOMPARE(::stat(SimulatorRegistry::folder().toLocal8Bit().constData(), &folder), 0);
    QCOMPARE(folder.st_mode & 0777, 0700u);               // private to the user
    QVERIFY(scanAllPorts().endsWith(ports.first().name)); // after the system's own ports

    // Opening by the registry's name rather than sim.port shows the entry leads to the running
    // simulator, which answers as a bootloader because of --bootloader.
    auto port = PosixSerialPort::open(ports.first().name);
    const QByteArray image;
    RadioLink link(port.get(), image);
    QVERIFY(link.isBootloaderModeActive());
}

// The window's Refresh writes every name it lists to standard output; orvik-flash's listings write
// only their own table.
void TestSimulatorRegistry::eachScanWritesTheNamesOrNot_data()
{
    QTest::addColumn<Scan>("scan");
    QTest::addColumn<bool>("written");
    // Reduces descriptions to names so every row yields a plain QStringList.
    auto names = [](const QList<PortDescription> &ports) {
        QStringList out;
        for (const PortDescription &p : ports)
            out << p.name;
        return out;
    };
    QTest::newRow("the window's provider")
        << Scan([names] { return names(SystemPortProvider().scanAllPorts()); }) << true;
    QTest::newRow("names only") << Scan([] { return scanAllPorts(); }) << true;
    QTest::newRow("for a listing") << Scan([names] { return names(scanAllPorts(EchoNames::No)); }) << false;
}

void TestSimulatorRegistry::eachScanWritesTheNamesOrNot()
{
    QFETCH(Scan, scan);
    QFETCH(bool, written);
    SimProcess sim({ "--bootloader" }, {}, runtime_->path());
    // Redirection starts after the simulator is up, so the capture holds only what the scan
    // writes.
    StreamCapture out(1);
    const QStringList names = scan();
    // Read before simulatedPorts is called below, so the captured text is exactly the scan's.
    const QString text = out.text();
    QVERIFY(!names.isEmpty());
    QCOMPARE(names.last(), simulatedPorts().first().name);
    // Each name must be followed by a newline, so names a and b give "a\nb\n"; a row that does not
    // echo must write nothing at all.
    QCOMPARE(text, written ? names.join('\n') + '\n' : QString());
}

void TestSimulatorRegistry::nothingIsLeftAtExit_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGHUP") << SIGHUP;
}

void TestSimulatorRegistry::nothingIsLeftAtExit()
{
    QFETCH(int, signalNumber);
    SimProcess sim({ "--bootloader" }, {}, runtime_->path());
    QCOMPARE(simulatedPorts().size(), 1);
    // An exit code of 0 is required, so each of these signals must lead to an orderly exit.
    sim.stop(signalNumber);
    QCOMPARE(sim.process.exitCode(), 0);
    // System and AllEntries make the listing include symbolic links even when they dangle, so an
    // entry left pointing to a closed pseudo-terminal would still show.
    QCOMPARE(
        QDir(SimulatorRegistry::folder()).entryList(QDir::System | QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList {});
}

// Entries planted in the folder as a killed simulator or a hostile program would leave them.
void TestSimulatorRegistry::entriesThatMustNotBeFollowed_data()
{
    QTest::addColumn<Plant>("plant");
    QTest::addColumn<bool>("kept"); // false: the stale entry is removed
    auto link = [](const char *target) {
        return Plant([target](const QString &folder) {
            QVERIFY(QFile::link(QString::fromLatin1(target), folder + "/simulated-radio-1"));
        });
    };
    // A pseudo-terminal number with no device behind it: the entry is stale and list() is expected
    // to delete it.
    QTest::newRow("device gone") << link("/dev/pts/999999") << false;
    // Links that leave /dev/pts, directly or through "..", are neither listed nor deleted.
    QTest::newRow("outside /dev/pts") << link("/dev/null") << true;
    QTest::newRow("climbing out of /dev/pts") << link("/dev/pts/../null") << true;
    QTest::newRow("not a link") << Plant([](const QString &folder) {
        QFile f(folder + "/simulated-radio-1");
        QVERIFY(f.open(QIODevice::WriteOnly));
    }) << true;
}

void TestSimulatorRegistry::entriesThatMustNotBeFollowed()
{
    QFETCH(Plant, plant);
    QFETCH(bool, kept);
    // The folder is made with owner-only permissions, as the simulator makes it, so that list()
    // reads it and each row tests only the planted entry.
    QVERIFY(QDir().mkpath(SimulatorRegistry::folder()));
    QFile::setPermissions(SimulatorRegistry::folder(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    plant(SimulatorRegistry::folder());
    QVERIFY(SimulatorRegistry::list().isEmpty());
    // isSymLink is checked as well because QFileInfo::exists follows links and is false for a
    // dangling one, just as for a deleted entry.
    QCOMPARE(QFileInfo(SimulatorRegistry::folder() + "/simulated-radio-1").isSymLink() ||
                 QFileInfo::exists(SimulatorRegistry::folder() + "/simulated-radio-1"),
             kept);
}

void TestSimulatorRegistry::aFolderThatIsNotPrivateIsRefused()
{
    // A link in the folder's place could lead anywhere: neither listed nor written through.
    QTemporaryDir elsewhere;
    // The registry's folder path is made a symbolic link to another temporary folder holding a
    // planted entry.
    QVERIFY(QFile::link(elsewhere.path(), SimulatorRegistry::folder()));
    QVERIFY(QFile::link(QStringLiteral("/dev/ptmx"), elsewhere.filePath("simulated-radio-1")));
    QVERIFY(SimulatorRegistry::list().isEmpty());
    QVERIFY_EXCEPTION_THROWN(SimulatorRegistry::add(QStringLiteral("/dev/pts/0")), std::runtime_error);
    // Three entries means add() wrote nothing through the link.
    QCOMPARE(QDir(elsewhere.path()).count(), 3u); // ., .. and the planted link: nothing added
    // Only the link goes here; the folder it pointed to goes with its QTemporaryDir.
    QFile::remove(SimulatorRegistry::folder());
}

QTEST_GUILESS_MAIN(TestSimulatorRegistry)
#include "test_simulator_registry.moc"
