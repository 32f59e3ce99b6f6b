#include "radioserver.h"

#include <QElapsedTimer>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Telnet command bytes, and the COM-PORT option code.
constexpr quint8 IAC = 255, DO = 253, WILL = 251, SB = 250, SE = 240, COM_PORT = 44;
// A COM-PORT subcommand is answered under its own code plus this, so a subcommand 1 comes back as
// 101.
constexpr quint8 SERVER_ANSWER = 100;

void sendAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL keeps a client that has hung up from raising SIGPIPE in the test process; a
        // failed send silently drops the rest.
        const ssize_t r = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (r <= 0)
            return;
        done += r;
    }
}

} // namespace

RadioServer::RadioServer(Protocol protocol, const RadioOptions &radio, bool negotiates)
    : protocol_(protocol), negotiates_(negotiates), model_(radio)
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
    // then reports.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = JoiningThread([this] {
        while (!stopping_) {
            pollfd p { listener_, POLLIN, 0 };
            // The 50 ms poll lets the loop notice stopping_ soon after the destructor sets it; a
            // bare accept would block.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // serve() runs on this thread, so a second client waits in the listen backlog until
            // the first connection ends.
            serve(fd);
            ::close(fd);
        }
    });
}

RadioServer::~RadioServer()
{
    // stopping_ must be set before join, because both the accept loop and serve() check it; the
    // listener is closed only once the thread no longer uses it.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
}

QString RadioServer::url() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(protocol_ == Protocol::Raw ? "socket" : "rfc2217")
        .arg(port_);
}

QStringList RadioServer::frames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

int RadioServer::framesOf(const QString &code) const
{
    int n = 0;
    // Counts frames that start with the code and a space, so "23" matches "23 20" but not a frame
    // that starts "230".
    for (const QString &frame : frames())
        n += frame.startsWith(code + QLatin1Char(' '));
    return n;
}

QByteArray RadioServer::writtenImage() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return model_.writtenImage();
}

void RadioServer::answer(int fd, const QByteArray &data)
{
    // Raw connections, and data without a 255 byte, go out unchanged; otherwise each 255 is sent
    // twice so Telnet reads it as data.
    if (protocol_ == Protocol::Raw || !data.contains(char(IAC))) {
        sendAll(fd, data);
        return;
    }
    QByteArray escaped;
    for (char c : data) {
        escaped.append(c);
        if (quint8(c) == IAC)
            escaped.append(c);
    }
    sendAll(fd, escaped);
}

// One connection: Telnet commands are answered (COM-PORT taken, every setting confirmed as
// asked), data bytes go to the radio, and its replies come back after their delays.
void RadioServer::serve(int fd)
{
    QElapsedTimer clock;
    clock.start();
    // The parser's state and sub persist across recv calls, so a command split between two reads
    // is still parsed.
    enum { Data, Command, Option, Sub, SubIac } state = Data;
    QByteArray sub;
    if (protocol_ == Protocol::Rfc2217 && negotiates_)
        sendAll(fd, QByteArray(1, char(IAC)) + char(DO) + char(COM_PORT));
    while (!stopping_) {
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, 50) <= 0)
            continue;
        char buffer[4096];
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r <= 0)
            return;
        // heard_ is set on any bytes, including those sent to a server that does not negotiate,
        // which then discards them.
        heard_ = true;
        if (protocol_ == Protocol::Rfc2217 && !negotiates_)
            continue; // takes everything, answers nothing
        QByteArray data;
        for (ssize_t k = 0; k < r; ++k) {
            const auto b = quint8(buffer[k]);
            if (protocol_ == Protocol::Raw) {
                data.append(char(b));
                continue;
            }
            switch (state) {
            case Data:
                if (b == IAC)
                    state = Command;
                else
                    data.append(char(b));
                break;
            case Command:
                // After IAC, a second IAC is a literal 255 and SB opens a subnegotiation. WILL,
                // WONT, DO and DONT (251 and up) take one option byte, which is skipped, and any
                // other byte ends a two-byte command.
                state = b == IAC ? Data : b == SB ? Sub : (b >= WILL ? Option : Data);
                if (b == IAC)
                    data.append(char(IAC));
                sub.clear();
                break;
            case Option:
                state = Data;
                break;
            case Sub:
                if (b == IAC)
                    state = SubIac;
                else
                    sub.append(char(b));
                break;
            case SubIac:
                // IAC SE closes a COM-PORT subnegotiation, and the reply echoes its value bytes
                // under the answer code: IAC SB 44 1 v IAC SE is answered with IAC SB 44 101 v IAC
                // SE. Subnegotiations for other options get no answer.
                if (b == SE && sub.size() >= 2 && quint8(sub.at(0)) == COM_PORT) {
                    QByteArray reply = QByteArray(1, char(IAC)) + char(SB) + char(COM_PORT) +
                                       char(quint8(sub.at(1)) + SERVER_ANSWER);
                    reply += sub.mid(2) + char(IAC) + char(SE);
                    sendAll(fd, reply);
                }
                // IAC IAC inside a subnegotiation is a literal 255 kept in sub; any other byte
                // after IAC leaves the subnegotiation.
                state = b == IAC ? Sub : Data;
                if (b == IAC)
                    sub.append(char(IAC));
                break;
            }
        }
        if (data.isEmpty())
            continue;
        QList<RadioModel::Response> responses;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The model is given the seconds since this connection began, so 1500 ms arrives as
            // 1.5.
            responses = model_.receive(data, clock.elapsed() / 1000.0);
            for (const RadioModel::Response &response : responses)
                if (response.frameBytes > 0 || !response.frame.isEmpty())
                    frames_.append(response.frame);
        }
        // Answers without a delay leave together, as bytes stream on a serial line: a gap
        // between them would be a pause no radio makes.
        QByteArray pending;
        for (const RadioModel::Response &response : responses) {
            // An unplug sends what is pending and returns, and the accept loop then closes the
            // socket as a dropped link would.
            if (response.unplug) {
                answer(fd, pending);
                return;
            }
            // Pending bytes go out before the pause, and the delay is in seconds: 0.25 sleeps
            // 250000 µs.
            if (response.delay > 0) {
                answer(fd, pending);
                pending.clear();
                ::usleep(useconds_t(response.delay * 1e6));
            }
            pending += response.bytes;
        }
        answer(fd, pending);
    }
}
