// The network port against an in-process server on loopback: Telnet negotiation, a refused
// option, 0xFF both ways, commands inside the data, discards, a server that goes away, servers
// that flood or stall, and malformed names. Also the wait for a quiet line after the escape,
// which a bootloader answers, on a pseudo-terminal.
#include "radio/bootloader.h"
#include "radio/radiolink.h"
#include "serial/networkserialport.h"
#include "serial/portname.h"
#include "serial/portprovider.h"
#include "serial/posixserialport.h"
#include "support/bytes.h"
#include "support/joiningthread.h"
#include "support/pty.h"
#include "words/portwords.h"

#include <QProcess>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Telnet command bytes as the Telnet protocol numbers them; IAC starts every command, and a data
// byte of 255 travels doubled as IAC IAC.
constexpr quint8 IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240, NOP = 241;
// Option codes used by these tests: the client is expected to offer COM_PORT and to refuse ECHO
// and TTYPE when a server pushes them.
constexpr quint8 TELNET_ECHO = 1, TTYPE = 24, COM_PORT = 44;

// The server's side of one connection.
struct Peer {
    // The accepted socket; the Server's thread closes it after the script and the final wait have
    // returned.
    int fd;
    QByteArray seen; // everything the client sent, as it came

    // MSG_NOSIGNAL keeps a send to a client that has already gone from raising SIGPIPE in the
    // whole test process; the byte count sent is not checked.
    void send(const QByteArray &data) { ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL); }
    // Reads until `enough` says so or two seconds pass.
    void readUntil(const std::function<bool(const QByteArray &)> &enough)
    {
        // At most 200 turns of a 10 ms poll make the two seconds. The predicate sees all of seen,
        // including bytes from earlier calls, so it can be satisfied before any read.
        for (int turns = 0; turns < 200 && !enough(seen); ++turns) {
            pollfd p { fd, POLLIN, 0 };
            // A poll time-out or interruption only spends one turn.
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char buffer[4096];
            const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            // The client closing its end (0) or an error ends the wait at once, whatever `enough`
            // says.
            if (r <= 0)
                return;
            seen.append(buffer, int(r));
        }
    }
    // A COM-PORT server: takes the option and answers every setting, the baud rate as given.
    void negotiate(quint32 baud = 115200)
    {
        // Waits for the client's IAC WILL COM_PORT (251 is WILL) so the acceptance never arrives
        // ahead of the offer.
        readUntil([](const QByteArray &s) { return s.contains(bytes({ IAC, 251, COM_PORT })); });
        // The DO takes the client's offer; the trailing IAC WILL TELNET_ECHO is an unasked offer,
        // and the client's refusal of it lands in seen and is cleared below.
        send(bytes({ IAC, DO, COM_PORT, IAC, 251, 1 })); // and offers echo, which is declined
        // The five COM_PORT subnegotiations are the client's settings requests; the answers go out
        // only once all five have arrived.
        readUntil([](const QByteArray &s) { return s.count(bytes({ IAC, SB, COM_PORT })) >= 5; });
        // One answer per setting, each framed IAC SB COM_PORT code value IAC SE; the first carries
        // the baud rate as four bytes, most significant first, so 115200 goes out as 00 01 C2 00.
        send(bytes({ IAC,
                     SB,
                     COM_PORT,
                     101,
                     quint8(baud >> 24),
                     quint8(baud >> 16),
                     quint8(baud >> 8),
                     quint8(baud),
                     IAC,
                     SE,
                     IAC,
                     SB,
                     COM_PORT,
                     102,
                     8,
                     IAC,
                     SE,
                     IAC,
                     SB,
                     COM_PORT,
                     103,
                     1,
                     IAC,
                     SE,
                     IAC,
                     SB,
                     COM_PORT,
                     104,
                     1,
                     IAC,
                     SE,
                     IAC,
                     SB,
                     COM_PORT,
                     105,
                     1,
                     IAC,
                     SE }));
        // Clearing here means a row's serverSees holds only what the client sent after the
        // negotiation.
        seen.clear();
    }
};

// A server on a free loopback port that serves one connection with `script`.
class Server {
public:
    // The address is loopback with port 0, so the kernel picks a free port; getsockname then reads
    // back the one it chose.
    explicit Server(std::function<void(Peer &)> script)
    {
        // SOCK_CLOEXEC keeps the listener out of programs the test starts, such as the shell in
        // sshNames.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        // sin_port is in network byte order; ntohs gives the number that address() prints.
        port_ = ntohs(address.sin_port);
        // The thread serves exactly one connection; script is captured by value so it outlives the
        // constructor's argument.
        thread_ = JoiningThread([this, script] {
            // accept blocks until a client connects, or until the destructor's shutdown makes it
            // fail and the thread returns without running the script.
            Peer peer { ::accept(listener_, nullptr, nullptr), {} };
            if (peer.fd < 0)
                return;
            // Runs the row's script; anything it wants kept from peer.seen it must copy out
            // itself, as againstAServer does.
            script(peer);
            // A real server stays until the client leaves: closing first would race the
            // client's last reads.
            peer.readUntil([](const QByteArray &) { return false; });
            ::close(peer.fd);
        });
    }
    // The order matters: shutdown first so a thread still in accept returns, then join, and only
    // then close the listener the thread may still be using.
    ~Server()
    {
        ::shutdown(listener_, SHUT_RDWR); // ends an accept that never came
        // A connected thread is in its never-satisfied readUntil, so this join waits for the
        // client to disconnect or for the two seconds to run out.
        thread_.join();
        ::close(listener_);
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

private:
    // Listening socket, closed only in the destructor once the thread that accepts on it is
    // joined.
    int listener_;
    int port_ = 0;
    // Joined explicitly in the destructor before listener_ is closed.
    JoiningThread thread_;
};

// Sends `chunk` again and again until the client leaves, or `most` bytes went, or 10 s passed;
// true when the client left first. Reads what the client sends meanwhile, into p.seen.
bool flood(Peer &p, const QByteArray &chunk, qint64 most)
{
    // Counts bytes the kernel accepted, not chunks: a partial send counts only what went.
    qint64 sent = 0;
    // steady_clock, so a change of the wall clock neither shortens nor stretches the ten seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent < most && std::chrono::steady_clock::now() < end) {
        // Polls both directions so the client's replies are drained while flooding; the client's
        // refusals are what optionFloodEndsByTheDeadline counts in seen.
        pollfd ps { p.fd, POLLIN | POLLOUT, 0 };
        if (::poll(&ps, 1, 100) <= 0)
            continue;
        if (ps.revents & POLLIN) {
            char buffer[4096];
            const ssize_t r = ::recv(p.fd, buffer, sizeof buffer, 0);
            // recv returning 0 is the client closing its end: flood reports that the client left
            // first.
            if (r <= 0)
                return true;
            p.seen.append(buffer, int(r));
        } else if (ps.revents & (POLLHUP | POLLERR)) {
            return true;
        }
        // Checked after the read branch, so a single turn can both read and send.
        if (ps.revents & POLLOUT) {
            // MSG_DONTWAIT keeps a send from blocking past the deadline; EAGAIN only means waiting
            // for the next POLLOUT.
            const ssize_t r =
                ::send(p.fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno != EAGAIN)
                return true;
            // A send that failed with EAGAIN returns -1 and adds nothing to the count.
            sent += std::max<ssize_t>(r, 0);
        }
    }
    // The byte budget or the deadline ran out with the client still connected.
    return false;
}

// Appends whole pieces until at least size bytes are there, so the result can overshoot by up to
// one piece; a 6-byte piece and size 3000 give exactly 500 pieces. An empty piece would never
// reach size.
QByteArray repeated(const QByteArray &piece, int size)
{
    QByteArray out;
    while (out.size() < size)
        out += piece;
    return out;
}

// Runs `client` in a child process, so that its peak memory is its own: what it returned, and
// how far its peak resident size went above ours, in KiB.
struct ChildRun {
    // The client's returned text, or "unexpected: " and the exception's text, as read back from
    // the pipe.
    QByteArray said;
    long peakAboveOursKiB = 0;
};

// Forks so that wait4 measures the client's memory apart from the test's; the child writes its
// text to the pipe and leaves with _exit, skipping destructors and Qt's cleanup in its copy of the
// test process.
ChildRun inChild(const std::function<QByteArray()> &client)
{
    // Our own peak, taken before the fork, is the baseline the child's peak is compared with.
    rusage ours {};
    ::getrusage(RUSAGE_SELF, &ours);
    int channel[2];
    if (::pipe(channel) != 0)
        qFatal("pipe: %s", std::strerror(errno));
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // Exceptions are caught so the child always writes a result and exits, never unwinding
        // into its copy of the test runner.
        QByteArray said;
        try {
            said = client();
        } catch (const std::exception &e) {
            said = QByteArray("unexpected: ") + e.what();
        }
        (void)!::write(channel[1], said.constData(), size_t(said.size()));
        ::_exit(0);
    }
    ::close(channel[1]);
    // The parent has closed its write end: otherwise the read loop would never see end of file
    // after the child exits.
    ChildRun run;
    char buffer[1024];
    ssize_t r;
    // Reads until end of file, which comes once the child has exited and its write end is closed;
    // a read interrupted by a signal is retried.
    while ((r = ::read(channel[0], buffer, sizeof buffer)) > 0 || (r < 0 && errno == EINTR))
        run.said.append(buffer, int(std::max<ssize_t>(r, 0)));
    ::close(channel[0]);
    // wait4 reaps the child and fills theirs with the child's own resource use.
    int status = 0;
    rusage theirs {};
    ::wait4(child, &status, 0, &theirs);
    // ru_maxrss is a peak in KiB on Linux; a child peak of 40000 against our 30000 gives 10000.
    run.peakAboveOursKiB = theirs.ru_maxrss - ours.ru_maxrss;
    return run;
}

using Script = std::function<void(Peer &)>;
using Client = std::function<void(const QString &address)>; // HOST:PORT of the server

} // namespace

// Registering the function types lets QTest carry lambdas as column values.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(Client)

class TestNetworkSerialPort : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs each private slot as a test, calling a slot's _data partner first to fill its
    // rows.
    void againstAServer_data();
    void againstAServer();
    void namesThatDoNotConnect_data();
    void namesThatDoNotConnect();
    void optionFloodEndsByTheDeadline();
    void memoryBoundedAgainstFloods_data();
    void memoryBoundedAgainstFloods();
    void stopEndsAStalledOpen_data();
    void stopEndsAStalledOpen();
    void leftoverAnswerOfABootloader();
    void heldBackRepliesAreNoticed_data();
    void heldBackRepliesAreNoticed();
    void malformedNames_data();
    void malformedNames();
    void wellFormedNames_data();
    void wellFormedNames();
    void sshNames_data();
    void sshNames();
    void addresses_data();
    void addresses();
};

// Each row: what the server does, and what the client does and expects. The server's script runs
// on its own thread; what the server saw is compared once it has ended.
void TestNetworkSerialPort::againstAServer_data()
{
    QTest::addColumn<Script>("server");
    QTest::addColumn<Client>("client");
    QTest::addColumn<QByteArray>("serverSees"); // after the negotiation, when not empty

    // The server sends IAC IAC 0x02, a NOP, an unknown subnegotiation (option 99) whose body holds
    // a doubled IAC, then 0x03 and IAC IAC: only FF 02 03 FF are data.
    QTest::newRow("0xFF doubled both ways; commands are not data") << Script([](Peer &p) {
        p.negotiate();
        p.send(bytes({ IAC, IAC, 0x02, IAC, NOP, IAC, SB, 99, 1, IAC, IAC, IAC, SE, 0x03, IAC, IAC }));
        p.readUntil([](const QByteArray &s) { return s.size() >= 4; });
    }) << Client([](const QString &address) {
        auto port = NetworkSerialPort::open("rfc2217://" + address);
        // Reading exactly four bytes shows that no command byte leaked into the data.
        QCOMPARE(port->read(4), bytes({ 0xFF, 0x02, 0x03, 0xFF }));
        // One 0xFF from the client must reach the wire doubled, which is why serverSees holds 01
        // FF FF 02.
        port->write(bytes({ 0x01, 0xFF, 0x02 }));
        // drain lets the bytes leave before the client's port is destroyed at the end of the
        // lambda.
        port->drain();
    }) << bytes({ 0x01, 0xFF, 0xFF, 0x02 });
    QTest::newRow("discards ask the server to purge") << Script([](Peer &p) {
        p.negotiate();
        // Fourteen bytes are the two seven-byte purge subnegotiations the client must send.
        p.readUntil([](const QByteArray &s) { return s.size() >= 14; });
    }) << Client([](const QString &address) {
        auto port = NetworkSerialPort::open("rfc2217://" + address);
        // The expected bytes put discardOutput as purge value 2 and discardInput as 1, in this
        // order.
        port->discardOutput();
        port->discardInput();
        port->drain();
    }) << bytes({ IAC, SB, COM_PORT, 12, 2, IAC, SE, IAC, SB, COM_PORT, 12, 1, IAC, SE });
    // Sent on loopback, the stale bytes are at the client once the server's send has returned.
    auto staleSent = std::make_shared<std::atomic_bool>(false);
    // staleSent is shared through a shared_ptr because the server's and client's lambdas both
    // outlive this _data function.
    QTest::newRow("a discard with a command purges both queues ahead of it") << Script([staleSent](Peer &p) {
        p.negotiate();
        p.send("stale");
        *staleSent = true;
        // new is sent only after the purge has reached the server, so new must survive the discard
        // while stale must not.
        p.readUntil([](const QByteArray &s) { return s.size() >= 10; });
        p.send("new");
    }) << Client([staleSent](const QString &address) {
        auto port = NetworkSerialPort::open("rfc2217://" + address);
        // Waits until stale is on its way, so the discard really has stale bytes to drop.
        QTRY_VERIFY(staleSent->load());
        // The purge, here value 3, goes out ahead of the data, as serverSees requires.
        port->discardAndWrite(bytes({ 0x01, 0xFF, 0x02 }));
        // Reading new rather than stale shows the local queue was emptied as well.
        QCOMPARE(port->read(3), QByteArray("new"));
    }) << bytes({ IAC, SB, COM_PORT, 12, 3, IAC, SE, 0x01, 0xFF, 0xFF, 0x02 });
    // Data with a NOP after it, later a NOP then data: inputWaiting must count only data bytes,
    // never a command still buffered.
    QTest::newRow("only data waits, never a command") << Script([](Peer &p) {
        p.negotiate();
        p.send(QByteArray("ab") + bytes({ IAC, NOP }));
        p.readUntil([](const QByteArray &s) { return s.endsWith('?'); });
        p.send(bytes({ IAC, NOP }) + "c");
        p.readUntil([](const QByteArray &s) { return s.endsWith('!'); });
    }) << Client([](const QString &address) {
        auto port = NetworkSerialPort::open("rfc2217://" + address);
        QCOMPARE(port->read(2), QByteArray("ab"));
        // The NOP after ab has arrived or is arriving, yet nothing counts as waiting.
        QVERIFY(!port->inputWaiting());
        port->write("?");
        // QTRY_VERIFY polls until the c has arrived.
        QTRY_VERIFY(port->inputWaiting());
        QCOMPARE(port->read(1), QByteArray("c"));
        QVERIFY(!port->inputWaiting());
        port->write("!");
        port->drain();
    }) << QByteArray();
    // The server refuses the offer with DONT and then keeps the connection open until the client
    // leaves.
    QTest::newRow("refused option") << Script([](Peer &p) {
        p.readUntil([](const QByteArray &s) { return s.contains(bytes({ IAC, 251, COM_PORT })); });
        p.send(bytes({ IAC, DONT, COM_PORT }));
        p.readUntil([](const QByteArray &) { return false; });
    }) << Client([](const QString &address) {
        try {
            NetworkSerialPort::open("rfc2217://" + address);
            // QFAIL returns only from the lambda, but it still marks the row failed.
            QFAIL("opened without the COM-PORT option");
        } catch (const SerialError &e) {
            QVERIFY2(serialErrorReason(e).contains("refused the COM-PORT option"), e.what());
        }
    }) << QByteArray();
    QTest::newRow("another baud rate answered") << Script([](Peer &p) {
        // Every setting is answered, but with 9600 where the client asked for 115200: the open
        // must refuse the line.
        p.negotiate(9600);
        p.readUntil([](const QByteArray &) { return false; });
    }) << Client([](const QString &address) {
        try {
            NetworkSerialPort::open("rfc2217://" + address);
            QFAIL("took a line at 9600 baud");
        } catch (const SerialError &e) {
            QVERIFY2(serialErrorReason(e).contains("did not accept 115200 baud 8N1"), e.what());
        }
    }) << QByteArray();
    // One byte of a two-byte reply, then the connection is shut both ways.
    QTest::newRow("server closes mid-reply") << Script([](Peer &p) {
        p.negotiate();
        p.send(bytes({ 0x12 }));
        ::shutdown(p.fd, SHUT_RDWR);
    }) << Client([](const QString &address) {
        auto port = NetworkSerialPort::open("rfc2217://" + address);
        // The half reply is not taken for a short read at the time-out: the closed connection throws.
        QVERIFY_EXCEPTION_THROWN(port->read(2), SerialError);
    }) << QByteArray();
    // The server's answer trickles in 4 ms apart; the client reads the a, must drop b, c and d,
    // and must still be back for Z, which is sent only after its '?'.
    QTest::newRow("an answer still arriving is discarded until the line is quiet") << Script([](Peer &p) {
        p.send("a");
        for (const char *more : { "b", "c", "d" }) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            p.send(more);
        }
        p.readUntil([](const QByteArray &s) { return s.contains('?'); });
        p.send("Z");
    }) << Client([](const QString &address) {
        auto port = NetworkSerialPort::open("socket://" + address);
        QCOMPARE(port->read(1), QByteArray("a"));
        port->discardUntilQuiet(std::chrono::milliseconds(20), std::chrono::milliseconds(200));
        port->write("?");
        QCOMPARE(port->read(1), QByteArray("Z"));
    }) << QByteArray("?");
    QTest::newRow("raw: bytes as they are") << Script([](Peer &p) {
        p.send(bytes({ 0xFF, 0x10 }));
        p.readUntil([](const QByteArray &s) { return s.size() >= 2; });
    }) << Client([](const QString &address) {
        auto port = NetworkSerialPort::open("socket://" + address);
        QCOMPARE(port->read(2), bytes({ 0xFF, 0x10 }));
        // On a raw port discardInput sends nothing to the server; it sees only FF 20.
        port->discardInput();
        port->write(bytes({ 0xFF, 0x20 }));
        port->drain();
    }) << bytes({ 0xFF, 0x20 });
}

// The Server is destroyed at the end of the inner block, which joins its thread, so seen is
// complete before it is compared.
void TestNetworkSerialPort::againstAServer()
{
    QFETCH(Script, server);
    QFETCH(Client, client);
    QFETCH(QByteArray, serverSees);
    QByteArray seen;
    {
        // seen is captured by reference: written on the server's thread, read only after the join.
        Server s([&](Peer &p) {
            server(p);
            seen = p.seen;
        });
        // A failed check inside client returns from the lambda and fails the row; the Server still
        // waits for the client to go.
        client(s.address());
    }
    // An empty expectation means the row checks only the client's side.
    if (!serverSees.isEmpty())
        QCOMPARE(seen, serverSees);
}

void TestNetworkSerialPort::namesThatDoNotConnect_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("says");
    // The row relies on nothing listening on loopback port 1.
    QTest::newRow("refused") << "socket://127.0.0.1:1"
                             << "cannot connect to 127.0.0.1:1: connection refused";
    // The .invalid top-level domain is reserved and never resolves.
    QTest::newRow("no such host") << "rfc2217://no-such-host.invalid:7301"
                                  << "no such host: no-such-host.invalid";
    QTest::newRow("no port number") << "socket://radio-mast"
                                    << "not a network port";
    QTest::newRow("net: form") << "net:127.0.0.1:1"
                               << "cannot connect to 127.0.0.1:1";
}

void TestNetworkSerialPort::namesThatDoNotConnect()
{
    QFETCH(QString, name);
    QFETCH(QString, says);
#ifdef __SANITIZE_THREAD__
    // glibc starts getaddrinfo_a's resolver thread with its internal pthread_create, which
    // ThreadSanitizer never sees: that thread's first allocation crashes inside the sanitizer.
    if (qstrcmp(QTest::currentDataTag(), "no such host") == 0)
        QSKIP("a name lookup cannot run under ThreadSanitizer (glibc's resolver thread)");
#endif
    // The name must first be classified as a network name, so the failure comes from
    // NetworkSerialPort itself.
    QVERIFY(parsePortAddress(name).isNetwork());
    try {
        NetworkSerialPort::open(name);
        QFAIL("connected to nothing");
    } catch (const SerialError &e) {
        QVERIFY2(serialErrorReason(e).startsWith(says), e.what());
        // The error carries the name exactly as given.
        QCOMPARE(e.port(), name);
    }
}

// A server that never takes up COM-PORT but offers echo and asks for a terminal type without
// end: the open ends at its deadline, with one refusal of each.
void TestNetworkSerialPort::optionFloodEndsByTheDeadline()
{
    // Written by the server's thread and read only after the Server's destructor has joined it.
    bool clientLeft = false;
    QByteArray seen;
    {
        Server s([&](Peer &p) {
            // The six-byte pair repeated to 3000 bytes (500 pairs) is sent up to 4 GiB or ten
            // seconds, while the client must give up after one second.
            clientLeft =
                flood(p, repeated(bytes({ IAC, WILL, TELNET_ECHO, IAC, DO, TTYPE }), 3000), 4LL << 30);
            seen = p.seen;
        });
        try {
            // The third argument, one second here, is the deadline the flood must not outlast.
            NetworkSerialPort::open("rfc2217://" + s.address(), kReadTimeout, std::chrono::seconds(1));
            QFAIL("opened without the COM-PORT option");
        } catch (const SerialError &e) {
            // ETIMEDOUT marks the deadline, apart from a refusal.
            QCOMPARE(e.osError(), ETIMEDOUT);
            QVERIFY2(serialErrorReason(e).contains("did not take up the COM-PORT option"), e.what());
        }
    }
    // flood returns true only when the client closed before the ten seconds or the byte budget ran
    // out.
    QVERIFY2(clientLeft, "the client was still negotiating when the server stopped");
    // Repeated offers are refused once each, not once per offer: thousands of WILL ECHO still give
    // a single DONT ECHO.
    QCOMPARE(seen.count(bytes({ IAC, DONT, TELNET_ECHO })), 1);
    QCOMPARE(seen.count(bytes({ IAC, WONT, TTYPE })), 1);
}

// The client in a child process against a server that sends 256 MiB: its peak memory stays far
// below that, and the open ends with the reason given.
void TestNetworkSerialPort::memoryBoundedAgainstFloods_data()
{
    QTest::addColumn<QByteArray>("opening"); // after the server has seen our COM-PORT offer
    QTest::addColumn<QByteArray>("chunk");   // then sent without end
    QTest::addColumn<QString>("says");
    // The opening accepts COM_PORT and starts a subnegotiation that never ends; the flood of x
    // fills it past the 1024-byte cap the error names.
    QTest::newRow("endless subnegotiation")
        << bytes({ IAC, DO, COM_PORT, IAC, SB, COM_PORT, 101 }) << QByteArray(65536, 'x')
        << "subnegotiation longer than 1024 bytes; connection dropped";
    // Without an opening the offer is never answered; the data arriving meanwhile must not pile
    // up, and the open ends at its deadline.
    QTest::newRow("data while COM-PORT is pending")
        << QByteArray() << QByteArray(65536, 'x') << "did not take up the COM-PORT option";
}

void TestNetworkSerialPort::memoryBoundedAgainstFloods()
{
    QFETCH(QByteArray, opening);
    QFETCH(QByteArray, chunk);
    QFETCH(QString, says);
    ChildRun run;
    {
        Server s([&](Peer &p) {
            // Waits for the client's offer so that the opening and the flood come after it.
            p.readUntil([](const QByteArray &seen) { return seen.contains(bytes({ IAC, WILL, COM_PORT })); });
            p.send(opening);
            // A 256 MiB budget, eight times the 32 MiB peak the check allows.
            flood(p, chunk, 256LL << 20);
        });
        const QString name = "rfc2217://" + s.address();
        // Only the child opens the port; the Server's thread stays in the parent, since fork
        // copies only the calling thread.
        run = inChild([&] {
            try {
                NetworkSerialPort::open(name, kReadTimeout, std::chrono::seconds(1));
                return QByteArray("opened");
            } catch (const SerialError &e) {
                return serialErrorReason(e).toUtf8();
            }
        });
    }
    // run.said holds the reason text, or "opened" if the open succeeded.
    QVERIFY2(run.said.contains(says.toUtf8()), run.said.constData());
    // 32 * 1024 KiB is 32 MiB.
    QVERIFY2(run.peakAboveOursKiB < 32 * 1024,
             qPrintable(QStringLiteral("peak %1 KiB above the test's own").arg(run.peakAboveOursKiB)));
}

// A stop ends an open that waits on a connect or on a silent server.
void TestNetworkSerialPort::stopEndsAStalledOpen_data()
{
    QTest::addColumn<bool>("connectStalls");
    // No fillers: the connect completes in the listener's queue and the open waits on a
    // negotiation nobody answers.
    QTest::newRow("silent negotiation") << false;
    // Three non-blocking connects take the queue, so the open's own connect gets no answer.
    QTest::newRow("connect into a full backlog") << true;
}

void TestNetworkSerialPort::stopEndsAStalledOpen()
{
    QFETCH(bool, connectStalls);
    // A listener that never accepts, its one-place queue taken: further connects get no answer.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    // The fillers are non-blocking, so their connects return at once instead of stalling the test.
    std::vector<int> fillers;
    // Three connects, more than a backlog of 0 holds.
    for (int k = 0; k < (connectStalls ? 3 : 0); ++k) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr *>(&address), sizeof address);
    }
    // The open gets the token through its last argument; the thread below requests the stop after
    // 150 ms.
    StopToken stop;
    JoiningThread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop.request();
    });
    // The 30 s deadline is far beyond the 150 ms, so in time only the stop can end the open.
    try {
        // A negotiation against a listener that has not accepted still goes through the kernel's
        // handshake: the offer goes out and nothing ever answers.
        NetworkSerialPort::open(QStringLiteral("rfc2217://127.0.0.1:%1").arg(ntohs(address.sin_port)),
                                kReadTimeout, std::chrono::seconds(30), &stop);
        QFAIL("opened against a server that never answers");
    } catch (const SerialError &e) {
        // ECANCELED tells a stop apart from a deadline's ETIMEDOUT.
        QCOMPARE(serialErrorReason(e), QStringLiteral("stopped"));
        QCOMPARE(e.osError(), ECANCELED);
    }
    // Joined before the fillers and the listener are closed.
    stopper.join();
    for (int fd : fillers)
        ::close(fd);
    ::close(listener);
}

// On a pseudo-terminal: a radio already in its bootloader answers each '+' of the escape, a few
// milliseconds apart as its loop goes round, with INSYNC and a refusal. The escape fails, and
// the sync that follows must read its own reply, not the escape's last pairs.
void TestNetworkSerialPort::leftoverAnswerOfABootloader()
{
    // The master end plays the radio; the port under test opens the slave end as its serial
    // device.
    PtyMaster radio;
    auto port = PosixSerialPort::open(radio.slavePath());
    JoiningThread bootloader([&] {
        // The escape is expected as five '+' bytes; any other start ends the thread early, and the
        // sync then gets no reply.
        if (radio.read(5) != "+++++")
            return;
        // Five INSYNC/FAILED pairs 3 ms apart, so some arrive after the escape has begun waiting
        // for its answer.
        for (int k = 0; k < 5; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            radio.write(bytes({ PROTO_INSYNC, PROTO_FAILED }));
        }
        // Whatever came before the sync's frame is taken for more of the escape.
        QByteArray frame;
        // Reads a byte at a time until the frame ends with GET_SYNC EOC; an empty read ends the
        // thread with no reply.
        while (!frame.endsWith(bytes({ PROTO_GET_SYNC, PROTO_EOC }))) {
            const QByteArray more = radio.read(1);
            if (more.isEmpty())
                return;
            frame += more;
        }
        // The radio's only OK: the sync passes only if it reads this pair and not a leftover
        // FAILED.
        radio.write(bytes({ PROTO_INSYNC, PROTO_OK }));
    });
    QByteArray image;
    RadioLink link(port.get(), image);
    // The escape runs first, then the sync; both run before the join so the thread serves them in
    // that order.
    const bool escaped = link.ATCommandMode();
    const bool synced = link.isBootloaderModeActive();
    bootloader.join();
    QVERIFY(!escaped);
    QVERIFY(synced);
}

// Each name, with %1 for the port of a live server: today's loose reading would connect to it.
// Each reply "ab" comes whole (0) or in two parts that many milliseconds apart; the client reads
// it a byte at a time, as the radio link's reply check does.
void TestNetworkSerialPort::heldBackRepliesAreNoticed_data()
{
    // One entry per request: 0 sends ab at once, a positive value sends a, waits that many
    // milliseconds, then sends b.
    QTest::addColumn<QList<int>>("stalls");
    QTest::addColumn<bool>("nagle"); // the server's, on its end
    QTest::addColumn<bool>("noticed");
    // Three whole replies show the pace; the 40 ms gap after them must be reported.
    QTest::newRow("whole replies, then one held back") << QList<int> { 0, 0, 0, 40 } << false << true;
    // Gaps of 5 ms are taken for a line's normal pace, not for holding back.
    QTest::newRow("parts close together, as a line brings them")
        << QList<int> { 0, 0, 0, 5, 5 } << false << false;
    // The client acknowledges the first part at once: the server's Nagle lets the rest go.
    QTest::newRow("the same from a server with Nagle, directly")
        << QList<int> { 0, 0, 0, 5, 5 } << true << false;
    // A gap in the first reply comes before any pace is known, and is not reported.
    QTest::newRow("held back before the line showed its pace") << QList<int> { 40, 0, 0 } << false << false;
    // With no gap at all, nothing is reported.
    QTest::newRow("every reply whole") << QList<int> { 0, 0, 0, 0 } << false << false;
}

void TestNetworkSerialPort::heldBackRepliesAreNoticed()
{
    QFETCH(QList<int>, stalls);
    QFETCH(bool, nagle);
    QFETCH(bool, noticed);
    Server s([&](Peer &p) {
        // TCP_NODELAY 1 turns Nagle off on the server's socket; 0 leaves it on, for the Nagle row.
        const int noDelay = nagle ? 0 : 1;
        ::setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        for (int k = 0; k < stalls.size(); ++k) {
            // Waits until the k-th '?' has come (a count above k), so each reply answers its own
            // request.
            p.readUntil([k](const QByteArray &seen) { return seen.count('?') > k; });
            if (stalls[k] == 0) {
                p.send("ab");
                continue;
            }
            p.send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(stalls[k]));
            p.send("b");
        }
    });
    auto port = NetworkSerialPort::open("socket://" + s.address());
    for (int k = 0; k < stalls.size(); ++k) {
        port->write("?");
        // Two one-byte reads; a split reply's gap falls between them.
        const QByteArray first = port->read(1);
        QCOMPARE(first + port->read(1), QByteArray("ab"));
    }
    port->write("."); // a reply is known whole once the next command goes
    // Whether the held-back reply was reported must match the row.
    QCOMPARE(port->takeHeldBackReply(), noticed);
    QVERIFY(!port->takeHeldBackReply()); // once per port
}

void TestNetworkSerialPort::malformedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("says"); // the part that is wrong, %1 for the port
    QTest::newRow("space before the port") << "socket://127.0.0.1: %1"
                                           << "the port \" %1\" is not a decimal number";
    QTest::newRow("trailing space") << "socket://127.0.0.1:%1 "
                                    << "\" \" follows the port number";
    QTest::newRow("trailing letter") << "net:127.0.0.1:%1x"
                                     << "\"x\" follows the port number";
    QTest::newRow("signed port") << "socket://127.0.0.1:+%1"
                                 << "the port \"+%1\" is not a decimal number";
    QTest::newRow("leading zero") << "rfc2217://127.0.0.1:0%1"
                                  << "the port \"0%1\" has a leading zero";
    // 0 and 65536 each fall outside 1–65535.
    QTest::newRow("port 0") << "socket://127.0.0.1:0"
                            << QString::fromUtf8("the port \"0\" is out of range 1\u201365535");
    QTest::newRow("port above 65535")
        << "socket://127.0.0.1:65536" << QString::fromUtf8("the port \"65536\" is out of range 1\u201365535");
    // 4294967297 is 2^32 + 1: it must be reported out of range, never reduced to 1.
    QTest::newRow("port of many digits")
        << "socket://127.0.0.1:4294967297" << QString::fromUtf8("is out of range 1\u201365535");
    QTest::newRow("empty port") << "socket://127.0.0.1:"
                                << "the port is missing";
    QTest::newRow("bracketed IPv4") << "socket://[127.0.0.1]:%1"
                                    << "the host \"[127.0.0.1]\" is in brackets, which are for IPv6";
    QTest::newRow("bracketed name") << "rfc2217://[localhost]:%1"
                                    << "the host \"[localhost]\" is in brackets";
    QTest::newRow("space in the host") << "socket://127.0.0.1 :%1"
                                       << "the host \"127.0.0.1 \" contains a space";
    QTest::newRow("no host") << "socket://:%1"
                             << "the host is missing";
    QTest::newRow("unclosed bracket") << "socket://[::1:%1"
                                      << "the host \"[::1:%1\" has no closing bracket";
    QTest::newRow("junk after the bracket") << "socket://[::1]x:%1"
                                            << "\"x:%1\" follows the host's closing bracket";
    // Without brackets the colons of ::1 leave host and port apart only by guessing.
    QTest::newRow("bare IPv6") << "socket://::1:%1"
                               << "an IPv6 address goes in brackets";
    QTest::newRow("two ports") << "socket://127.0.0.1:%1:%1"
                               << "the host \"127.0.0.1:%1\" has a colon";
    QTest::newRow("stray bracket") << "socket://127.0.0.1]:%1"
                                   << "has a stray bracket";
}

void TestNetworkSerialPort::malformedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, says);
    // The server only provides a live port number for %1; its script does nothing.
    Server s([](Peer &) {});
    const QString port = s.address().section(QLatin1Char(':'), 1);
    // replace substitutes every %1, so the two-ports row gets the same port twice.
    name.replace(QLatin1String("%1"), port);
    says.replace(QLatin1String("%1"), port);
    // Each malformed name still counts as a network name, so its error comes from
    // parseNetworkName.
    QVERIFY(parsePortAddress(name).isNetwork());
    const NetworkName parsed = parseNetworkName(name);
    const QString error = portNameErrorText(parsed.error);
    QVERIFY2(error.contains(says), qPrintable(error));
    try {
        NetworkSerialPort::open(name);
        QFAIL("opened a malformed name");
    } catch (const SerialError &e) {
        // The open fails with the same parse error, reason text and EINVAL, and no connect is
        // tried.
        QCOMPARE(e.cause(), SerialError::Cause::BadName);
        QVERIFY(e.address().error == parsed.error);
        QCOMPARE(serialErrorReason(e), error);
        QCOMPARE(e.osError(), EINVAL);
    }
}

void TestNetworkSerialPort::wellFormedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("telnet");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("where");
    QTest::newRow("raw") << "socket://radio-mast.example:7301" << false << "radio-mast.example" << 7301
                         << "radio-mast.example:7301";
    QTest::newRow("net") << "net:10.0.0.7:1" << false << "10.0.0.7" << 1 << "10.0.0.7:1";
    // Here %1 is literal text and is not replaced: a % in the host is kept as written.
    QTest::newRow("a % in the host") << "socket://127.0.0%1:7301" << false << "127.0.0%1" << 7301
                                     << "127.0.0%1:7301";
    // The brackets are dropped from host but come back in where() for an IPv6 address.
    QTest::newRow("telnet, IPv6") << "rfc2217://[fe80::1:2]:65535" << true << "fe80::1:2" << 65535
                                  << "[fe80::1:2]:65535";
}

void TestNetworkSerialPort::wellFormedNames()
{
    QFETCH(QString, name);
    QFETCH(bool, telnet);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, where);
    const NetworkName parsed = parseNetworkName(name);
    QVERIFY2(parsed.ok(), qPrintable(portNameErrorText(parsed.error)));
    QCOMPARE(parsed.protocol == NetworkProtocol::Rfc2217, telnet);
    QCOMPARE(parsed.host, host);
    QCOMPARE(int(parsed.port), port);
    QCOMPARE(parsed.where(), where);
}

void TestNetworkSerialPort::addresses_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind"); // PortAddress::Kind
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("part"); // the host, or for ssh:// the device
    QTest::addColumn<QString>("says"); // how the error starts; empty: well formed
    // Kinds are stored as int, so the column needs no registered enum type.
    const int local = int(PortAddress::Kind::Local);
    const int network = int(PortAddress::Kind::Network);
    const int ssh = int(PortAddress::Kind::Ssh);
    QTest::newRow("device") << "/dev/ttyUSB0" << local << ""
                            << ""
                            << "";
    // A colon inside a /dev path does not make it a network name.
    QTest::newRow("device with a colon") << "/dev/serial/by-path/pci-0:1.0" << local << ""
                                         << ""
                                         << "";
    QTest::newRow("relative device") << "ttyS0" << local << ""
                                     << ""
                                     << "";
    QTest::newRow("raw") << "socket://radio-mast:7301" << network << "socket://"
                         << "radio-mast"
                         << "";
    QTest::newRow("net:") << "net:10.0.0.7:1" << network << "net:"
                          << "10.0.0.7"
                          << "";
    QTest::newRow("telnet") << "rfc2217://[::1]:2217" << network << "rfc2217://"
                            << "::1"
                            << "";
    // A space in an ssh device path is part of the device.
    QTest::newRow("ssh") << "ssh://pi@mast/dev/tty USB0" << ssh << "ssh://"
                         << "/dev/tty USB0"
                         << "";
    // A malformed name still gets its kind and scheme; only the start of its error text is then
    // checked.
    QTest::newRow("port 0") << "socket://127.0.0.1:0" << network << "socket://"
                            << ""
                            << "not a network port: the port \"0\" is out of range 1–65535";
    QTest::newRow("ssh option") << "ssh://-oProxyCommand=x/dev/a" << ssh << "ssh://"
                                << ""
                                << "not a remote port: the host \"-oProxyCommand=x\" starts with '-'";
}

// A name is read once into its address: the kind, the scheme and the parts every layer takes,
// or the parser's own words for what is wrong.
void TestNetworkSerialPort::addresses()
{
    QFETCH(QString, name);
    QFETCH(int, kind);
    QFETCH(QString, scheme);
    QFETCH(QString, part);
    QFETCH(QString, says);
    const PortAddress address = parsePortAddress(name);
    QCOMPARE(address.name, name);
    QCOMPARE(int(address.kind), kind);
    QCOMPARE(QString::fromLatin1(address.scheme().prefix), scheme);
    const QString error = portNameErrorText(address.error);
    // Kind and scheme are compared before this, so even malformed names must be classified.
    if (!says.isEmpty()) {
        QVERIFY2(error.startsWith(says), qPrintable(error));
        return;
    }
    QVERIFY2(address.ok(), qPrintable(error));
    // part is the host for network names and the device for ssh names; local names have no part to
    // check.
    if (address.isNetwork())
        QCOMPARE(address.network.host, part);
    if (address.isSsh())
        QCOMPARE(address.ssh.device, part);
}

// ssh:// names: only plain words reach ssh's command line, and the device path reaches the
// remote shell as one word whatever it holds.
void TestNetworkSerialPort::sshNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("quotedDevice");
    QTest::addColumn<QString>("says"); // empty: well formed
    QTest::newRow("a host") << "ssh://radio-mast/dev/ttyUSB0"
                            << ""
                            << "radio-mast" << 0 << "'/dev/ttyUSB0'"
                            << "";
    QTest::newRow("user, address, port") << "ssh://pi_1@10.0.0.7:2222/dev/serial/by-id/usb-FTDI-if00"
                                         << "pi_1"
                                         << "10.0.0.7" << 2222 << "'/dev/serial/by-id/usb-FTDI-if00'"
                                         << "";
    QTest::newRow("IPv6") << "ssh://[fd00::7]:22/dev/ttyACM0"
                          << ""
                          << "fd00::7" << 22 << "'/dev/ttyACM0'"
                          << "";
    // The quote in the path is closed, escaped and reopened as '\'' so the shell sees one word,
    // while ; and $( ) stay inert inside single quotes.
    QTest::newRow("a path with a space, a quote, ; and $") << "ssh://mast/srv/radio's port; $(x)"
                                                           << ""
                                                           << "mast" << 0 << "'/srv/radio'\\''s port; $(x)'"
                                                           << "";
    QTest::newRow("no device") << "ssh://mast"
                               << ""
                               << "" << 0 << ""
                               << "the device path is missing";
    QTest::newRow("only a slash") << "ssh://mast/"
                                  << ""
                                  << "" << 0 << ""
                                  << "the device path is missing";
    QTest::newRow("an option for a host") << "ssh://-oProxyCommand=x/dev/ttyUSB0"
                                          << ""
                                          << "" << 0 << ""
                                          << "the host \"-oProxyCommand=x\" starts with '-'";
    QTest::newRow("an option for a user") << "ssh://-lroot@mast/dev/ttyUSB0"
                                          << ""
                                          << "" << 0 << ""
                                          << "the user \"-lroot\" starts with '-'";
    // The host must not hold '%', so tokens of ssh's configuration such as %h are refused.
    QTest::newRow("a token of ssh's configuration") << "ssh://%h/dev/ttyUSB0"
                                                    << ""
                                                    << "" << 0 << ""
                                                    << "the host \"%h\" holds '%'";
    QTest::newRow("a ; in the host") << "ssh://mast;x/dev/ttyUSB0"
                                     << ""
                                     << "" << 0 << ""
                                     << "holds ';'";
    QTest::newRow("no user before @") << "ssh://@mast/dev/ttyUSB0"
                                      << ""
                                      << "" << 0 << ""
                                      << "the user before '@' is missing";
    QTest::newRow("no host") << "ssh://pi@/dev/ttyUSB0"
                             << ""
                             << "" << 0 << ""
                             << "the host is missing";
    QTest::newRow("port 65536") << "ssh://mast:65536/dev/ttyUSB0"
                                << ""
                                << "" << 0 << "" << QString::fromUtf8("is out of range 1\u201365535");
    QTest::newRow("no port after :") << "ssh://mast:/dev/ttyUSB0"
                                     << ""
                                     << "" << 0 << ""
                                     << "the port is missing";
    QTest::newRow("brackets around a name") << "ssh://[mast]/dev/ttyUSB0"
                                            << ""
                                            << "" << 0 << ""
                                            << "which are for IPv6 addresses only";
    // A newline in the path is refused as a control character.
    QTest::newRow("a control character in the path") << "ssh://mast/dev/ttyUSB0\nrm -rf ~"
                                                     << ""
                                                     << "" << 0 << ""
                                                     << "contains a control character";
}

void TestNetworkSerialPort::sshNames()
{
    QFETCH(QString, name);
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, quotedDevice);
    QFETCH(QString, says);
    // ssh names are classified apart from network names, so NetworkSerialPort never opens them.
    QVERIFY(parsePortAddress(name).isSsh()); // never opened over TCP
    const SshName parsed = parseSshName(name);
    if (!says.isEmpty()) {
        const QString error = portNameErrorText(parsed.error);
        QVERIFY2(!parsed.ok() && error.contains(says), qPrintable(error));
        return;
    }
    QVERIFY2(parsed.ok(), qPrintable(portNameErrorText(parsed.error)));
    // Even a well-formed ssh name cannot be opened as a local port; the advice must say the update
    // runs on the remote machine.
    try {
        openSerialPort(parsePortAddress(name));
        QFAIL("opened an ssh:// name as a serial port");
    } catch (const SerialError &e) {
        QVERIFY2(openFailureAdvice(e).contains("runs its update on that machine"), e.what());
    }
    QCOMPARE(parsed.user, user);
    QCOMPARE(parsed.host, host);
    QCOMPARE(int(parsed.port), port);
    QCOMPARE(parsed.quotedDevice(), quotedDevice);
    // The quoting holds for a real shell: it hands back the path as one word.
    QProcess shell;
    // The quoted device is pasted unchanged into sh -c; printf %s prints the word it gets with no
    // newline, so the output equals the path only if the quoting held.
    shell.start("sh", { "-c", "printf %s " + parsed.quotedDevice() });
    QVERIFY(shell.waitForFinished(5000));
    // Compared with the unquoted device path.
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()), parsed.device);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestNetworkSerialPort)
#include "test_networkserialport.moc"
