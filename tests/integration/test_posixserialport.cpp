// The POSIX port against the master side of a pseudo-terminal: real bytes, real time-outs,
// real unplugs.
#include "serial/deviceholders.h"
#include "serial/portdiagnosis.h"
#include "serial/posixserialport.h"
#include "support/joiningthread.h"
#include "support/pty.h"
#include "support/ptyopener.h"
#include "words/portwords.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

QByteArray everyByteValue()
{
    QByteArray all;
    for (int v = 0; v < 256; ++v)
        all.append(char(v));
    return all;
}

using PortEnd = std::function<void(std::unique_ptr<PosixSerialPort> &)>;

} // namespace

Q_DECLARE_METATYPE(PortEnd)

Q_DECLARE_METATYPE(SerialError::Kind)
Q_DECLARE_METATYPE(SerialError::Cause)

class TestPosixSerialPort : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readReturnsAsSoonAsCountIsIn();
    void readReturnsPartialBytesAtTimeOut();
    void discardInputDropsWaitingBytes();
    void bytesBeyondAReadWaitForTheNext_data();
    void bytesBeyondAReadWaitForTheNext();
    void framesAreByteExactBothWays();
    void unplugFailsPromptlyWithoutSpinning_data();
    void unplugFailsPromptlyWithoutSpinning();
    void pauseEndsAtAStopOrAnUnplug_data();
    void pauseEndsAtAStopOrAnUnplug();
    void pauseLeavesArrivingBytesUnread();
    void heldPortCannotBeOpenedAgain();
    void portOpenElsewhereIsRefused_data();
    void portOpenElsewhereIsRefused();
    void aChildBeforeItsExecIsNoOtherProgram_data();
    void aChildBeforeItsExecIsNoOtherProgram();
    void closeLeavesTheLineAsItWasFound_data();
    void closeLeavesTheLineAsItWasFound();
    void unusableNamesFailCleanly_data();
    void unusableNamesFailCleanly();
    void closedPortKeepsNameAndRefusesIo();
};

void TestPosixSerialPort::readReturnsAsSoonAsCountIsIn()
{
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    QVERIFY(port->isOpen());
    QCOMPARE(port->name(), pty.slavePath());
    pty.write("abc");
    QElapsedTimer t;
    t.start();
    QCOMPARE(port->read(3), QByteArray("abc"));
    QVERIFY2(t.elapsed() < 500, "a complete read must not wait for the time-out");
}

void TestPosixSerialPort::readReturnsPartialBytesAtTimeOut()
{
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    pty.write("xy");
    QElapsedTimer t;
    t.start();
    QCOMPARE(port->read(5), QByteArray("xy"));
    QVERIFY(t.elapsed() >= 950);
    QVERIFY(t.elapsed() < 1900);
}

void TestPosixSerialPort::discardInputDropsWaitingBytes()
{
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    pty.write("stale");
    QTRY_COMPARE(pty.bytesWaitingAtSlave(), 5);
    port->discardInput();
    pty.write("new");
    QCOMPARE(port->read(3), QByteArray("new"));
}

void TestPosixSerialPort::bytesBeyondAReadWaitForTheNext_data()
{
    QTest::addColumn<QString>("discard");
    QTest::newRow("kept, in order, for the next reads") << QString();
    QTest::newRow("dropped by a discard") << "discardInput";
    QTest::newRow("dropped by a discard with the next command") << "discardAndWrite";
}

// A read may take more from the device than it was asked for; the rest belongs to the next
// reads, or to nobody after a discard, as if it had stayed in the device, and waits as such.
void TestPosixSerialPort::bytesBeyondAReadWaitForTheNext()
{
    QFETCH(QString, discard);
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    // More left over than any read-ahead holds, so that the rest comes partly from the device.
    const QByteArray rest = QByteArray("\x12\x10") + everyByteValue().left(40);
    pty.write("data" + rest);
    // All in the slave's input queue, for one read to see them all.
    QTRY_COMPARE(pty.bytesWaitingAtSlave(), 4 + rest.size());
    QCOMPARE(port->read(4), QByteArray("data"));
    QVERIFY(port->inputWaiting());
    if (!discard.isEmpty()) {
        if (discard == "discardInput") {
            port->discardInput();
        } else {
            port->discardAndWrite("cmd");
            QCOMPARE(pty.read(3), QByteArray("cmd"));
        }
        QVERIFY(!port->inputWaiting());
        pty.write("new");
        QCOMPARE(port->read(3), QByteArray("new"));
        return;
    }
    QCOMPARE(port->read(1), rest.left(1));
    QCOMPARE(port->read(1), rest.mid(1, 1));
    // What a read took ahead is gone now; the rest waits in the device.
    QCOMPARE(port->read(14), rest.mid(2, 14));
    QVERIFY(port->inputWaiting());
    QCOMPARE(port->read(rest.size() - 16), rest.mid(16));
    QVERIFY(!port->inputWaiting());
}

// Raw mode: no CR/LF translation, no XON/XOFF, no echo, every value passes.
void TestPosixSerialPort::framesAreByteExactBothWays()
{
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    const QByteArray all = everyByteValue();
    port->write(all);
    port->drain();
    QCOMPARE(pty.read(all.size()), all);
    pty.write(all);
    QCOMPARE(port->read(all.size()), all);
    QCOMPARE(pty.read(1, 100), QByteArray()); // nothing echoed back
}

void TestPosixSerialPort::unplugFailsPromptlyWithoutSpinning_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("read") << "read";
    QTest::newRow("write") << "write";
    QTest::newRow("read while waiting") << "pending read";
}

void TestPosixSerialPort::unplugFailsPromptlyWithoutSpinning()
{
    QFETCH(QString, operation);
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    JoiningThread unplug;
    if (operation == QLatin1String("pending read"))
        unplug = JoiningThread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pty.close();
        });
    else
        pty.close();

    QElapsedTimer t;
    t.start();
    const double cpuBefore = cpuSeconds();
    bool thrown = false;
    try {
        if (operation == QLatin1String("write")) {
            port->write("data");
            port->drain();
        }
        port->read(10);
    } catch (const SerialError &e) {
        thrown = true;
        QCOMPARE(e.osError(), EIO); // the device is gone: never a time-out
        QCOMPARE(e.kind(), SerialError::Kind::Gone);
        QCOMPARE(e.port(), pty.slavePath());
    }
    unplug.join();
    QVERIFY2(thrown, "an unplugged device must be reported, not read as silence");
    QVERIFY2(t.elapsed() < 900, "an unplug must not wait for the read time-out");
    QVERIFY2(cpuSeconds() - cpuBefore < 0.25, "waiting for an unplug must not spin");
}

void TestPosixSerialPort::pauseEndsAtAStopOrAnUnplug_data()
{
    QTest::addColumn<bool>("unplug");
    QTest::newRow("a stop") << false;
    QTest::newRow("an unplug") << true;
}

// The bootloader's 5 s and the pause between attempts wait on the port: neither a stop nor an
// unplug waits for its end.
void TestPosixSerialPort::pauseEndsAtAStopOrAnUnplug()
{
    QFETCH(bool, unplug);
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    StopToken stop;
    JoiningThread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (unplug)
            pty.close();
        else
            stop.request();
    });
    QElapsedTimer t;
    t.start();
    const double cpuBefore = cpuSeconds();
    bool gone = false;
    try {
        port->pause(std::chrono::seconds(60), stop);
    } catch (const SerialError &e) {
        gone = e.kind() == SerialError::Kind::Gone;
    }
    other.join();
    QCOMPARE(gone, unplug);
    QVERIFY2(t.elapsed() < 5000, "the pause must end at once, not after its 60 s");
    QVERIFY2(cpuSeconds() - cpuBefore < 0.25, "a pause must not spin");
}

void TestPosixSerialPort::pauseLeavesArrivingBytesUnread()
{
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    pty.write("OK");
    port->pause(std::chrono::milliseconds(200), StopToken());
    QCOMPARE(port->read(2), QByteArray("OK"));
}

void TestPosixSerialPort::heldPortCannotBeOpenedAgain()
{
    PtyMaster pty;
    auto first = PosixSerialPort::open(pty.slavePath());
    try {
        PosixSerialPort::open(pty.slavePath());
        QFAIL("a held port opened a second time");
    } catch (const SerialError &e) {
        QCOMPARE(e.osError(), EBUSY);
        QCOMPARE(e.kind(), SerialError::Kind::Busy);
    }
    first->close();
    auto again = PosixSerialPort::open(pty.slavePath()); // released on close
    QVERIFY(again->isOpen());
}

void TestPosixSerialPort::portOpenElsewhereIsRefused_data()
{
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<bool>("master");
    QTest::addColumn<bool>("refused");
    QTest::newRow("open without a lock") << false << false << true;
    // An ordinary user's open fails on exclusive mode itself; root's passes it, and is refused all
    // the same.
    QTest::newRow("in exclusive mode") << true << false << true;
    QTest::newRow("the line's other end, as a simulated radio holds it") << false << true << false;
}

// Another process that has the port open without a lock is in the way, for root too: refused as
// busy, naming it; once it has gone, the port opens.
void TestPosixSerialPort::portOpenElsewhereIsRefused()
{
    QFETCH(bool, exclusive);
    QFETCH(bool, master);
    QFETCH(bool, refused);
    PtyMaster pty;
    {
        PtyOpener other(pty.slavePath(), exclusive, master ? pty.fd() : -1);
        QVERIFY(other.ready());
        try {
            PosixSerialPort::open(pty.slavePath());
            QVERIFY2(!refused, "a port that another program has open was opened");
        } catch (const SerialError &e) {
            QVERIFY2(refused, e.what());
            QCOMPARE(e.kind(), SerialError::Kind::Busy);
            QVERIFY(e.problem());
            QCOMPARE(e.problem()->holders.size(), 1);
            QCOMPARE(e.problem()->holders.first().pid, other.pid());
            QCOMPARE(openFailureAdvice(e),
                     QStringLiteral("in use by pty-opener (pid %1): close it first").arg(other.pid()));
        }
    }
    // A holder killed in exclusive mode leaves the line exclusive while its master lives, which
    // only root's open passes.
    if (!exclusive || ::geteuid() == 0)
        QVERIFY(PosixSerialPort::open(pty.slavePath())->isOpen());
}

void TestPosixSerialPort::aChildBeforeItsExecIsNoOtherProgram_data()
{
    QTest::addColumn<bool>("ownOpen"); // the child opens the line itself
    QTest::newRow("our descriptor, inherited at the fork") << false;
    QTest::newRow("an open of its own") << true;
}

// Another thread's fork (for ssh, say) hands the child every descriptor of ours until its exec
// closes them: while a port opens, such a child holds nothing of its own and is no other program.
void TestPosixSerialPort::aChildBeforeItsExecIsNoOtherProgram()
{
    QFETCH(bool, ownOpen);
    PtyMaster pty;
    const QByteArray path = pty.slavePath().toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(fd >= 0);
    struct stat node {};
    QCOMPARE(::fstat(fd, &node), 0);
    int ready[2];
    QCOMPARE(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pty.fd()); // a holder of the master would be the line's other end
        if (ownOpen && ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK) < 0)
            ::_exit(1);
        [[maybe_unused]] const ssize_t w = ::write(ready[1], "r", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
    ::close(ready[0]);
    const DeviceOpeners withOwn = otherOpeners(node, fd);
    const DeviceOpeners without = otherOpeners(node);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(fd);
    QCOMPARE(withOwn.pids.contains(child), ownOpen);
    QVERIFY(without.pids.contains(child));
}

void TestPosixSerialPort::closeLeavesTheLineAsItWasFound_data()
{
    QTest::addColumn<PortEnd>("end");
    QTest::newRow("closed") << PortEnd([](std::unique_ptr<PosixSerialPort> &p) { p->close(); });
    QTest::newRow("destroyed") << PortEnd([](std::unique_ptr<PosixSerialPort> &p) { p.reset(); });
}

// Another program's view of the line: exclusive mode off again, and the settings it had. Root
// ignores exclusive mode, so the state itself is checked, not only a second open.
void TestPosixSerialPort::closeLeavesTheLineAsItWasFound()
{
    QFETCH(PortEnd, end);
    PtyMaster pty;
    const int other =
        ::open(pty.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(other >= 0);
    termios before {};
    QCOMPARE(::tcgetattr(other, &before), 0);
    ::cfsetospeed(&before, B9600);
    ::cfsetispeed(&before, B9600);
    QCOMPARE(::tcsetattr(other, TCSANOW, &before), 0);
    QCOMPARE(::tcgetattr(other, &before), 0);

    auto port = PosixSerialPort::open(pty.slavePath());
    int exclusive = 0;
    QCOMPARE(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 1);
    end(port);

    QCOMPARE(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    QCOMPARE(exclusive, 0);
    termios after {};
    QCOMPARE(::tcgetattr(other, &after), 0);
    QCOMPARE(after.c_iflag, before.c_iflag);
    QCOMPARE(after.c_oflag, before.c_oflag);
    QCOMPARE(after.c_cflag, before.c_cflag);
    QCOMPARE(after.c_lflag, before.c_lflag);
    QCOMPARE(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    ::close(other);
    QVERIFY(PosixSerialPort::open(pty.slavePath())->isOpen());
}

void TestPosixSerialPort::unusableNamesFailCleanly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("osError");
    QTest::addColumn<SerialError::Kind>("kind");
    QTest::addColumn<SerialError::Cause>("cause");
    QTest::addColumn<QString>("says");
    using K = SerialError::Kind;
    using C = SerialError::Cause;
    QTest::newRow("empty") << QString() << ENOENT << K::Missing << C::NoName << "no port name given";
    QTest::newRow("missing") << "/dev/ttyNOSUCHPORT" << ENOENT << K::Missing << C::System
                             << "no such file or directory";
    QTest::newRow("directory") << "/tmp" << EISDIR << K::Other << C::System << "is a directory";
    QTest::newRow("not a tty") << "/dev/null" << ENOTTY << K::Other << C::NotSerial << "not a serial port";
}

void TestPosixSerialPort::unusableNamesFailCleanly()
{
    QFETCH(QString, name);
    QFETCH(int, osError);
    QFETCH(SerialError::Kind, kind);
    QFETCH(SerialError::Cause, cause);
    QFETCH(QString, says);
    try {
        PosixSerialPort::open(name);
        QFAIL("opened something that is no serial port");
    } catch (const SerialError &e) {
        QCOMPARE(e.osError(), osError);
        QCOMPARE(e.kind(), kind);
        QCOMPARE(e.cause(), cause);
        QCOMPARE(e.port(), name);
        QCOMPARE(serialErrorLine(e), QStringLiteral("%1: open: %2").arg(name, says));
    }
}

void TestPosixSerialPort::closedPortKeepsNameAndRefusesIo()
{
    PtyMaster pty;
    auto port = PosixSerialPort::open(pty.slavePath());
    port->close();
    QVERIFY(!port->isOpen());
    QCOMPARE(port->name(), pty.slavePath());
    QVERIFY_EXCEPTION_THROWN(port->read(1), SerialError);
    QVERIFY_EXCEPTION_THROWN(port->write("x"), SerialError);
    QVERIFY_EXCEPTION_THROWN(port->close(), SerialError);
}

QTEST_GUILESS_MAIN(TestPosixSerialPort)
#include "test_posixserialport.moc"
