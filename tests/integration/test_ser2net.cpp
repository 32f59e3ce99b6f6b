// orvik-flash through the real ser2net on loopback, which bridges a simulated radio's
// pseudo-terminal, configured as the README shows (nodelay in the accepter): raw TCP and RFC 2217,
// an image of 0xFF bytes, a server that goes away, and one without nodelay behind a relay.
#include "support/endings.h"
#include "support/folders.h"
#include "support/images.h"
#include "support/loopback.h"
#include "support/simprocess.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Debian puts ser2net in /usr/sbin, which is on root's PATH but not on an ordinary user's.
QString ser2netProgram()
{
    // QStandardPaths::findExecutable searches PATH first; only if that yields an empty string are
    // the two sbin directories searched.
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
    if (!onPath.isEmpty())
        return onPath;
    // Returns an empty string when neither search finds it, which initTestCase turns into a
    // failure with install advice.
    return QStandardPaths::findExecutable(QStringLiteral("ser2net"),
                                          { QStringLiteral("/usr/sbin"), QStringLiteral("/sbin") });
}

// ser2net serving `device` on a free loopback port, raw or with RFC 2217, until destroyed.
struct Ser2net {
    // The configuration and pid files are named after the port, so several servers can share one
    // temporary directory, as twoNetworkRadiosAtOnce does with two.
    Ser2net(bool rfc2217, const QString &device, const QTemporaryDir &dir, bool nodelay = true)
        : port(freeLoopbackPort())
    {
        const QString config = dir.filePath(QStringLiteral("ser2net-%1.yaml").arg(port));
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        f.write(QStringLiteral("connection: &radio\n"
                               "  accepter: %1tcp%4,127.0.0.1,%2\n"
                               "  connector: serialdev,%3,115200n81,local\n"
                               "  options:\n"
                               "    kickolduser: true\n"
                               "    chardelay: false\n")
                    .arg(rfc2217 ? "telnet(rfc2217)," : "")
                    .arg(port)
                    .arg(device)
                    .arg(nodelay ? "(nodelay)" : "")
                    .toUtf8());
        f.close();
        // The pid file is named after the port too, so two servers started from one directory
        // don't write the same file.
        process.start(ser2netProgram(), { "-n", "-u", "-c", config, "-P",
                                          dir.filePath(QStringLiteral("ser2net-%1.pid").arg(port)) });
        // Polls every 50 ms for at most 100 rounds, about 5 s; the constructor does not fail if
        // the port never opens, so a test only fails later, when orvik-flash cannot connect.
        for (int k = 0; k < 100 && !acceptsOnLoopback(port); ++k)
            QTest::qWait(50);
        url = QStringLiteral("%1://127.0.0.1:%2").arg(rfc2217 ? "rfc2217" : "socket").arg(port);
    }
    ~Ser2net() { stop(); }
    // Kills the process rather than asking it to quit, so a server stopped mid-transfer vanishes
    // at once; the state check makes a second call, from the destructor, do nothing.
    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    int port;
    QProcess process;
    QString url;
};

// A plain TCP relay on loopback in front of `target`, as an ssh tunnel is: it passes bytes on as
// they come, and its kernel acknowledges what it receives as any peer does, late.
struct Relay {
    explicit Relay(int target) : port(freeLoopbackPort())
    {
        // The listening socket is set up in the constructor, before the thread starts, so a client
        // that connects at once is queued rather than refused.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in here = loopback(port);
        ::bind(listener, reinterpret_cast<const sockaddr *>(&here), sizeof here);
        ::listen(listener, 1);
        // The thread uses this object's fields, so the destructor sets done and joins before it
        // closes the listener.
        thread = std::thread([this, target] { run(target); });
    }
    ~Relay()
    {
        done = true;
        thread.join();
        ::close(listener);
    }
    static sockaddr_in loopback(int port)
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(port));
        return a;
    }
    void run(int target)
    {
        pollfd waiting { listener, POLLIN, 0 };
        // The 50 ms poll timeout lets the thread see done at least that often, so a relay nobody
        // connects to still stops when destroyed.
        while (!done && ::poll(&waiting, 1, 50) <= 0) {
        }
        if (done)
            return;
        // The connection to the target is opened only once a client has arrived, so ser2net sees
        // one connection per client.
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in there = loopback(target);
        ::connect(server, reinterpret_cast<const sockaddr *>(&there), sizeof there);
        const int one = 1;
        // Nodelay on both of the relay's own sockets means the relay adds no Nagle delay of its
        // own; only its kernel's late acknowledgements remain, which is what exposes ser2net's
        // setting.
        for (int fd : { client, server })
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[4096];
        for (bool open = true; open && !done;) {
            pollfd fds[2] = { { client, POLLIN, 0 }, { server, POLLIN, 0 } };
            if (::poll(fds, 2, 50) <= 0)
                continue;
            for (int k = 0; k < 2 && open; ++k) {
                if (!fds[k].revents)
                    continue;
                const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
                // Whichever side became readable is copied to the other (1 - k); end of file, a
                // read error or a short write all end the relay and close both sockets.
                open = n > 0 && ::write(fds[1 - k].fd, buffer, size_t(n)) == n;
            }
        }
        ::close(client);
        ::close(server);
    }

    int port;
    int listener = -1;
    // Atomic because the destructor sets it on the test's thread while run reads it on the
    // relay's.
    std::atomic_bool done { false };
    std::thread thread;
};

} // namespace

class TestSer2net : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void wholeUpdate_data();
    void wholeUpdate();
    void twoNetworkRadiosAtOnce();
    void serverStoppedMidTransfer_data();
    void serverStoppedMidTransfer();
    void nagleBehindARelayIsNoticed_data();
    void nagleBehindARelayIsNoticed();

private:
    OwnRuntimeDir runtime_; // the simulators it starts register here, and nowhere else
};

// Fails the whole test class early if ser2net cannot be found or if "-v" does not exit with code 0
// within 5 s.
void TestSer2net::initTestCase()
{
    const QString program = ser2netProgram();
    QVERIFY2(!program.isEmpty(),
             "ser2net is missing from PATH, /usr/sbin and /sbin: run scripts/install-deps");
    QProcess probe;
    probe.start(program, { "-v" });
    QVERIFY2(probe.waitForFinished(5000) && probe.exitCode() == 0,
             qPrintable(QStringLiteral("%1 -v does not answer: %2").arg(program, probe.errorString())));
}

void TestSer2net::wholeUpdate_data()
{
    QTest::addColumn<bool>("rfc2217");
    QTest::addColumn<QByteArray>("image");
    QTest::newRow("raw") << false << imageOf(3000);
    QTest::newRow("rfc2217") << true << imageOf(3000);
    // 0xFF is the telnet IAC byte, so over RFC 2217 every byte of this image must be doubled on
    // the wire and undone by ser2net; the raw row checks that the same bytes pass through
    // unchanged.
    QTest::newRow("rfc2217, all 0xFF") << true << QByteArray(3000, char(0xFF));
    QTest::newRow("raw, all 0xFF") << false << QByteArray(600, char(0xFF));
}

void TestSer2net::wholeUpdate()
{
    QFETCH(bool, rfc2217);
    QFETCH(QByteArray, image);
    QTemporaryDir dir;
    SimProcess sim({ "--bootloader" }, dir.filePath("flash.bin"));
    Ser2net server(rfc2217, sim.port, dir);
    QProcess flash;
    flash.start(QStringLiteral(ORVIK_BIN "/orvik-flash"),
                { "-p", server.url, writeFile(dir.filePath("fw.bin"), image) });
    QVERIFY(flash.waitForFinished(30000));
    QVERIFY2(flash.exitCode() == 0, flash.readAllStandardError().constData());
    QVERIFY(flash.readAllStandardOutput().endsWith("Program flashed correctly!\n" +
                                                   Ending::inBootloader.toUtf8() + "\n"));
    // The simulator is stopped before its dump file is read.
    sim.stop();
    QFile dump(dir.filePath("flash.bin"));
    QVERIFY(dump.open(QIODevice::ReadOnly));
    QCOMPARE(dump.readAll(), image);
}

void TestSer2net::twoNetworkRadiosAtOnce()
{
    QTemporaryDir dir;
    SimProcess a({ "--bootloader" }, dir.filePath("a.bin")), b({ "--bootloader" }, dir.filePath("b.bin"));
    Ser2net raw(false, a.port, dir), telnet(true, b.port, dir);
    QProcess flash;
    flash.start(QStringLiteral(ORVIK_BIN "/orvik-flash"),
                { "-p", raw.url, "-p", telnet.url, writeFile(dir.filePath("fw.bin"), imageOf(2000)) });
    QVERIFY(flash.waitForFinished(30000));
    // On failure this prints standard output, not standard error.
    QVERIFY2(flash.exitCode() == 0, flash.readAllStandardOutput().constData());
    a.stop();
    b.stop();
    for (const char *dump : { "a.bin", "b.bin" }) {
        QFile f(dir.filePath(dump));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Each simulator's dump must hold the whole image, so both connection types were written
        // in one run.
        QCOMPARE(f.readAll(), imageOf(2000));
    }
}

void TestSer2net::serverStoppedMidTransfer_data()
{
    QTest::addColumn<bool>("rfc2217");
    QTest::newRow("raw") << false;
    QTest::newRow("rfc2217") << true;
}

void TestSer2net::serverStoppedMidTransfer()
{
    QFETCH(bool, rfc2217);
    QTemporaryDir dir;
    // Paced at 115200 baud, 32 KiB take about 3 s to write: time to stop the server.
    SimProcess sim({ "--bootloader", "--baud-pace", "115200" });
    Ser2net server(rfc2217, sim.port, dir);
    QProcess flash;
    flash.start(QStringLiteral(ORVIK_BIN "/orvik-flash"),
                { "-p", server.url, writeFile(dir.filePath("fw.bin"), imageOf(32 * 1024)) });
    QByteArray out;
    // QTRY re-evaluates the expression on each try, and each read drains what has arrived so far,
    // so out accumulates until the marker shows up or 10 s pass.
    QTRY_VERIFY_WITH_TIMEOUT((out += flash.readAllStandardOutput()).contains("Downloading program..."),
                             10000);
    server.stop();
    QVERIFY(flash.waitForFinished(10000));
    // Exit code 4 together with "the device failed" on standard error is how orvik-flash reports
    // losing the device partway through.
    QCOMPARE(flash.exitCode(), 4);
    QVERIFY(flash.readAllStandardError().contains("the device failed"));
}

// Without nodelay, ser2net holds the second part of a reply until the relay's late acknowledgement
// comes: orvik-flash says once what to add to the configuration, on standard error, naming the
// port it connected to as the server's, not as ser2net's.
void TestSer2net::nagleBehindARelayIsNoticed_data()
{
    QTest::addColumn<bool>("nodelay");
    QTest::addColumn<int>("notices");
    QTest::newRow("without nodelay") << false << 1;
    QTest::newRow("with nodelay") << true << 0;
}

void TestSer2net::nagleBehindARelayIsNoticed()
{
    QFETCH(bool, nodelay);
    QFETCH(int, notices);
    QTemporaryDir dir;
    // Paced, the radio's replies reach ser2net a byte at a time, as a real line brings them.
    SimProcess sim({ "--bootloader", "--baud-pace", "115200" });
    Ser2net server(false, sim.port, dir, nodelay);
    // orvik-flash is given the relay's port, not ser2net's, so every reply passes through the
    // relay.
    Relay relay(server.port);
    QProcess flash;
    flash.start(QStringLiteral(ORVIK_BIN "/orvik-flash"),
                { "-p", QStringLiteral("socket://127.0.0.1:%1").arg(relay.port),
                  writeFile(dir.filePath("fw.bin"), imageOf(2000)) });
    // A longer limit than the other tests, since without nodelay every exchange is slowed.
    QVERIFY(flash.waitForFinished(60000));
    const QByteArray err = flash.readAllStandardError();
    QVERIFY2(flash.exitCode() == 0, err.constData());
    const QByteArray notice =
        QStringLiteral(
            "Note: replies from the server at 127.0.0.1:%1 come in parts held back by Nagle's "
            "algorithm (in that server or one behind it), which slows every exchange. If it is "
            "ser2net, write that connection's accepter as \"accepter: tcp(nodelay),%1\"; if it "
            "relays to ser2net (an ssh tunnel, say), write nodelay in ser2net's accepter there, with "
            "the port ser2net listens on.\n")
            .arg(relay.port)
            .toUtf8();
    // The count must equal the column exactly: zero with nodelay, one without.
    QVERIFY2(err.count(notice) == notices, err.constData());
    // The notice goes only to standard error; standard output does not mention Nagle at all.
    QVERIFY(!flash.readAllStandardOutput().contains("Nagle"));
}

QTEST_GUILESS_MAIN(TestSer2net)
#include "test_ser2net.moc"
