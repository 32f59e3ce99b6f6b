#include "networkserialport.h"

#include "polltimeout.h"
#include "portname.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <thread>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Telnet (RFC 854) and its COM-PORT option (RFC 2217).
constexpr quint8 IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr quint8 BINARY = 0, SUPPRESS_GO_AHEAD = 3, COM_PORT = 44;
constexpr quint8 SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
                 PURGE_DATA = 12;
constexpr quint8 SERVER_ANSWER = 100; // an answer's command is the request's plus this
constexpr quint8 PARITY_NONE = 1, STOPSIZE_1 = 1, CONTROL_NONE = 1, PURGE_RECEIVE = 1, PURGE_TRANSMIT = 2;

constexpr std::chrono::seconds kNegotiation { 3 };

QByteArray bytes(std::initializer_list<quint8> values)
{
    QByteArray out;
    for (quint8 v : values)
        out.append(char(v));
    return out;
}

// A 0xFF in Telnet data or in a subnegotiation's value goes doubled.
QByteArray escapeIac(const QByteArray &data)
{
    if (!data.contains(char(IAC)))
        return data;
    QByteArray escaped;
    escaped.reserve(data.size() + data.count(char(IAC)));
    for (char c : data) {
        escaped.append(c);
        if (quint8(c) == IAC)
            escaped.append(c);
    }
    return escaped;
}

QByteArray bigEndian(quint32 value)
{
    return bytes({ quint8(value >> 24), quint8(value >> 16), quint8(value >> 8), quint8(value) });
}

QString lowerFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

bool isGone(int err)
{
    return err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ENOTCONN || err == ETIMEDOUT ||
           err == EHOSTUNREACH || err == ENETUNREACH;
}

} // namespace

bool NetworkSerialPort::isNetworkName(const QString &name)
{
    return networkSchemeOf(name) != nullptr;
}

std::unique_ptr<NetworkSerialPort> NetworkSerialPort::open(const QString &name,
                                                           std::chrono::milliseconds readTimeout,
                                                           std::chrono::milliseconds connectTimeout)
{
    auto refuse = [&](int err, const QString &reason) -> void {
        throw SerialError(name, QStringLiteral("open"), err, reason);
    };
    const NetworkName address = parseNetworkName(name);
    if (!address.ok())
        refuse(EINVAL, address.error);
    const Protocol protocol =
        address.protocol == NetworkProtocol::Rfc2217 ? Protocol::Rfc2217 : Protocol::Raw;
    const QString where = address.where();
    const QByteArray host = address.host.toUtf8();
    const QByteArray service = QByteArray::number(address.port);

    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int lookup = ::getaddrinfo(host.constData(), service.constData(), &hints, &found);
    if (lookup != 0)
        refuse(lookup == EAI_NONAME || lookup == EAI_NODATA ? EADDRNOTAVAIL : EHOSTUNREACH,
               lookup == EAI_NONAME || lookup == EAI_NODATA
                   ? QStringLiteral("no such host: %1").arg(address.host)
                   : QStringLiteral("cannot look up %1: %2")
                         .arg(address.host, QString::fromLocal8Bit(::gai_strerror(lookup))));
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> addresses(found, ::freeaddrinfo);

    // Every address the name has, in turn, within one connect time-out.
    const auto deadline = Clock::now() + connectTimeout;
    int lastError = ETIMEDOUT;
    UniqueFd fd;
    for (const addrinfo *a = addresses.get(); a && !fd.valid(); a = a->ai_next) {
        UniqueFd attempt(
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!attempt.valid()) {
            lastError = errno;
            continue;
        }
        if (::connect(attempt.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) {
                lastError = errno;
                continue;
            }
            pollfd p { attempt.get(), POLLOUT, 0 };
            int ready;
            while ((ready = ::poll(&p, 1, pollTimeout(deadline))) < 0 && errno == EINTR) {
            }
            if (ready == 0) {
                lastError = ETIMEDOUT;
                break;
            }
            int err = 0;
            socklen_t length = sizeof err;
            ::getsockopt(attempt.get(), SOL_SOCKET, SO_ERROR, &err, &length);
            if (ready < 0 || err != 0) {
                lastError = ready < 0 ? errno : err;
                continue;
            }
        }
        fd = std::move(attempt);
    }
    if (!fd.valid())
        refuse(lastError, QStringLiteral("cannot connect to %1: %2")
                              .arg(where, lowerFirst(QString::fromLocal8Bit(std::strerror(lastError)))));
    // Every exchange is a small frame that waits for its reply: send it at once.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::unique_ptr<NetworkSerialPort> port(
        new NetworkSerialPort(name, protocol, std::move(fd), readTimeout));
    if (protocol == Protocol::Rfc2217)
        port->negotiate(Clock::now() + kNegotiation);
    return port;
}

NetworkSerialPort::NetworkSerialPort(const QString &name, Protocol protocol, UniqueFd fd,
                                     std::chrono::milliseconds readTimeout)
    : name_(name), protocol_(protocol), fd_(std::move(fd)), readTimeout_(readTimeout)
{
}

NetworkSerialPort::~NetworkSerialPort() = default;

void NetworkSerialPort::fail(const char *operation, int err, const QString &reason) const
{
    throw SerialError(name_, QString::fromLatin1(operation), err,
                      reason.isEmpty() ? lowerFirst(QString::fromLocal8Bit(std::strerror(err))) : reason);
}

void NetworkSerialPort::gone(const char *operation, const QString &reason) const
{
    throw SerialError(name_, QString::fromLatin1(operation), EIO, reason);
}

int NetworkSerialPort::fdOrThrow(const char *operation) const
{
    if (!fd_.valid())
        throw SerialError(name_, QString::fromLatin1(operation), EBADF, QStringLiteral("port is not open"));
    return fd_.get();
}

// We offer COM-PORT, binary both ways and no go-aheads, then set the line and wait until the
// server has confirmed every setting.
void NetworkSerialPort::negotiate(Clock::time_point deadline)
{
    QByteArray offer;
    for (quint8 code : { COM_PORT, BINARY, SUPPRESS_GO_AHEAD }) {
        offer.append(char(IAC)).append(char(WILL)).append(char(code));
        weDo_[code] = true;
    }
    for (quint8 code : { BINARY, SUPPRESS_GO_AHEAD })
        offer.append(char(IAC)).append(char(DO)).append(char(code));
    sendRaw(offer);

    auto waitFor = [&](auto done, const QString &what) {
        while (!done()) {
            if (comPortRefused_)
                fail("negotiate", EPROTONOSUPPORT,
                     QStringLiteral("the server refused the COM-PORT option (RFC 2217)"));
            if (!receive(deadline))
                fail("negotiate", ETIMEDOUT, what);
        }
    };
    waitFor([&] { return theyDo_[COM_PORT] || comPortRefused_; },
            QStringLiteral("the server did not take up the COM-PORT option (RFC 2217)"));

    const struct {
        quint8 command;
        QByteArray value;
    } settings[] = {
        { SET_BAUDRATE, bigEndian(quint32(kBaudRate)) }, { SET_DATASIZE, bytes({ 8 }) },
        { SET_PARITY, bytes({ PARITY_NONE }) },          { SET_STOPSIZE, bytes({ STOPSIZE_1 }) },
        { SET_CONTROL, bytes({ CONTROL_NONE }) },
    };
    for (const auto &s : settings)
        setComPort(s.command, s.value);
    waitFor(
        [&] {
            return std::all_of(std::begin(settings), std::end(settings),
                               [&](const auto &s) { return answered_[s.command]; });
        },
        QStringLiteral("the server did not confirm the line settings"));
    // The server answers each setting with the value it has put in place.
    for (const auto &s : settings)
        if (comPortAnswers_[s.command] != s.value)
            fail("set line settings", EINVAL,
                 QStringLiteral("the server did not accept %1 baud 8N1 without flow control").arg(kBaudRate));
}

void NetworkSerialPort::setComPort(quint8 command, const QByteArray &value)
{
    QByteArray frame;
    frame.append(char(IAC)).append(char(SB)).append(char(COM_PORT)).append(char(command));
    frame.append(escapeIac(value)).append(char(IAC)).append(char(SE));
    sendRaw(frame);
}

void NetworkSerialPort::option(quint8 command, quint8 code)
{
    // Answer only a change of state, so that two sides never loop (RFC 1143's rule, short form).
    const bool wanted = code == COM_PORT || code == BINARY || code == SUPPRESS_GO_AHEAD;
    QByteArray answer;
    switch (command) {
    case DO:
        if (wanted && code != COM_PORT) {
            if (!weDo_[code])
                answer = bytes({ IAC, WILL, code });
            weDo_[code] = true;
        } else if (code == COM_PORT) {
            theyDo_[COM_PORT] = true; // the server takes our COM-PORT offer
            weDo_[code] = true;
        } else {
            answer = bytes({ IAC, WONT, code });
        }
        break;
    case DONT:
        if (code == COM_PORT)
            comPortRefused_ = true;
        if (weDo_[code])
            answer = bytes({ IAC, WONT, code });
        weDo_[code] = false;
        break;
    case WILL:
        if (wanted && code != COM_PORT) {
            if (!theyDo_[code])
                answer = bytes({ IAC, DO, code });
            theyDo_[code] = true;
        } else {
            answer = bytes({ IAC, DONT, code }); // echo and the like: no
        }
        break;
    case WONT:
        if (theyDo_[code] && code != COM_PORT)
            answer = bytes({ IAC, DONT, code });
        if (code != COM_PORT)
            theyDo_[code] = false;
        break;
    }
    if (!answer.isEmpty())
        sendRaw(answer);
}

void NetworkSerialPort::subnegotiation()
{
    // Answers to our settings; the server's notices (line and modem state) and other options'
    // subnegotiations are taken and dropped.
    if (sub_.size() >= 2 && quint8(sub_.at(0)) == COM_PORT && quint8(sub_.at(1)) >= SERVER_ANSWER) {
        const quint8 command = quint8(sub_.at(1)) - SERVER_ANSWER;
        comPortAnswers_[command] = sub_.mid(2);
        answered_[command] = true;
    }
    sub_.clear();
}

void NetworkSerialPort::parse(const char *bytes, int count)
{
    if (protocol_ == Protocol::Raw) {
        data_.append(bytes, count);
        return;
    }
    for (int k = 0; k < count; ++k) {
        const auto b = quint8(bytes[k]);
        switch (state_) {
        case State::Data:
            if (b == IAC)
                state_ = State::Command;
            else
                data_.append(char(b));
            break;
        case State::Command:
            state_ = State::Data;
            if (b == IAC) {
                data_.append(char(IAC)); // a doubled 0xFF is one data byte
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                pendingCommand_ = b;
                state_ = State::Option;
            } else if (b == SB) {
                sub_.clear();
                state_ = State::Sub;
            } // NOP, go-ahead, break and the like carry no data
            break;
        case State::Option:
            option(pendingCommand_, b);
            state_ = State::Data;
            break;
        case State::Sub:
            if (b == IAC)
                state_ = State::SubCommand;
            else
                sub_.append(char(b));
            break;
        case State::SubCommand:
            if (b == IAC) {
                sub_.append(char(IAC));
                state_ = State::Sub;
            } else {
                if (b == SE)
                    subnegotiation();
                state_ = State::Data;
            }
            break;
        }
    }
}

bool NetworkSerialPort::receive(Clock::time_point deadline)
{
    const int fd = fdOrThrow("read");
    for (;;) {
        char buffer[4096];
        const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r > 0) {
            // A reply that comes in two segments would otherwise wait for our delayed ACK (up to
            // 40 ms) while the server's Nagle holds its second part; quick-ack mode lapses by
            // itself, so it is asked for after every read.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            parse(buffer, int(r));
            return true;
        }
        if (r == 0)
            gone("read", QStringLiteral("the server closed the connection"));
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            isGone(errno) ? gone("read", lowerFirst(QString::fromLocal8Bit(std::strerror(errno))))
                          : fail("read", errno);
        pollfd p { fd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, pollTimeout(deadline));
        if (ready < 0 && errno != EINTR)
            fail("read", errno);
        if (ready == 0)
            return false;
        // Readable, closed or in error: the next recv() tells which.
    }
}

void NetworkSerialPort::sendRaw(const QByteArray &bytes)
{
    const int fd = fdOrThrow("write");
    const auto deadline = Clock::now() + readTimeout_ + std::chrono::seconds(1);
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (r > 0) {
            done += r;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN)
            isGone(errno) ? gone("write", lowerFirst(QString::fromLocal8Bit(std::strerror(errno))))
                          : fail("write", errno);
        pollfd p { fd, POLLOUT, 0 };
        const int ready = ::poll(&p, 1, pollTimeout(deadline));
        if (ready < 0 && errno != EINTR)
            fail("write", errno);
        if (ready == 0)
            fail("write", ETIMEDOUT);
    }
}

void NetworkSerialPort::discardOutput()
{
    fdOrThrow("discard output");
    if (protocol_ == Protocol::Rfc2217)
        setComPort(PURGE_DATA, QByteArray(1, char(PURGE_TRANSMIT)));
}

void NetworkSerialPort::discardInput()
{
    fdOrThrow("discard input");
    if (protocol_ == Protocol::Rfc2217)
        setComPort(PURGE_DATA, QByteArray(1, char(PURGE_RECEIVE)));
    // What has arrived so far goes, commands included, without waiting for more.
    while (receive(Clock::now())) {
    }
    data_.clear();
}

void NetworkSerialPort::write(const QByteArray &data)
{
    sendRaw(protocol_ == Protocol::Raw ? data : escapeIac(data));
}

void NetworkSerialPort::drain()
{
    const int fd = fdOrThrow("drain");
    const auto deadline = Clock::now() + readTimeout_;
    for (;;) {
        int queued = 0;
        // Not yet sent, rather than SIOCOUTQ's not yet acknowledged: a peer's delayed ACK would
        // otherwise add up to 40 ms to every exchange.
        if (::ioctl(fd, SIOCOUTQNSD, &queued) != 0)
            fail("drain", errno);
        if (queued <= 0)
            return;
        if (Clock::now() >= deadline)
            fail("drain", ETIMEDOUT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

QByteArray NetworkSerialPort::read(int n)
{
    fdOrThrow("read");
    if (n <= 0)
        return {};
    const auto deadline = Clock::now() + readTimeout_;
    while (data_.size() < n && receive(deadline)) {
    }
    const QByteArray out = data_.left(n);
    data_.remove(0, out.size());
    return out;
}

void NetworkSerialPort::close()
{
    fdOrThrow("close");
    fd_.reset();
}
