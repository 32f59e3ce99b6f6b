#include "networkserialport.h"

#include "polltimeout.h"
#include "portname.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace telnet;

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the stop flag: well inside the 100 ms a stop may take.
constexpr std::chrono::milliseconds kStopSlice { 40 };

// The most received data held unread. Bytes beyond it are the oldest, dropped: every exchange
// begins by discarding input, so only bytes that arrive while a read waits can belong to a reply,
// and read() takes in more only while it holds fewer than it asked for, so the dropped bytes are
// never part of a reply of up to kMaxUnread - kReceiveChunk bytes (ours are at most 257).
constexpr int kReceiveChunk = 4096;
constexpr int kMaxUnread = 64 * 1024;

QByteArray bytes(std::initializer_list<quint8> values)
{
    QByteArray out;
    for (quint8 v : values)
        out.append(char(v));
    return out;
}

QByteArray bigEndian(quint32 value)
{
    return bytes({ quint8(value >> 24), quint8(value >> 16), quint8(value >> 8), quint8(value) });
}

bool stopped(const StopToken *stop)
{
    return stop && stop->requested();
}

enum class Wait { Ready, TimedOut, Stopped, Failed };

// poll() on one descriptor until it is ready or `deadline`, looking at `stop` every slice.
Wait waitOn(pollfd &p, Clock::time_point deadline, const StopToken *stop)
{
    for (;;) {
        if (stopped(stop))
            return Wait::Stopped;
        const auto until = stop ? std::min(deadline, Clock::now() + kStopSlice) : deadline;
        const int ready = ::poll(&p, 1, pollTimeout(until));
        if (ready > 0)
            return Wait::Ready;
        if (ready < 0 && errno != EINTR)
            return Wait::Failed;
        if (ready == 0 && Clock::now() >= deadline)
            return Wait::TimedOut;
    }
}

struct AddrinfoFree {
    void operator()(addrinfo *a) const { ::freeaddrinfo(a); }
};
using Addresses = std::unique_ptr<addrinfo, AddrinfoFree>;

// A name lookup that a stop or the deadline can abandon: the resolver runs on glibc's own thread.
struct Lookup {
    QByteArray host, service;
    addrinfo hints {};
    gaicb request {};
};

} // namespace

std::unique_ptr<NetworkSerialPort> NetworkSerialPort::open(const PortAddress &given,
                                                           std::chrono::milliseconds readTimeout,
                                                           std::chrono::milliseconds openTimeout,
                                                           const StopToken *stop)
{
    using Cause = SerialError::Cause;
    const auto deadline = Clock::now() + openTimeout;
    // Another kind's name is refused as a malformed one, with what the network parser found.
    PortAddress at = given;
    if (!given.isNetwork()) {
        at.network = parseNetworkName(given.name);
        at.error = at.network.error;
    }
    const NetworkName &address = at.network;
    auto refuse = [&](int err, Cause cause, qint64 number = 0) -> void {
        throw SerialError(at, QStringLiteral("open"), err, cause, number);
    };
    if (!address.ok())
        refuse(EINVAL, Cause::BadName);
    const Protocol protocol =
        address.protocol == NetworkProtocol::Rfc2217 ? Protocol::Rfc2217 : Protocol::Raw;
    const QByteArray host = address.host.toUtf8();
    const QByteArray service = QByteArray::number(address.port);

    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.constData();
    lookup->request.ar_service = lookup->service.constData();
    lookup->request.ar_request = &lookup->hints;
    gaicb *requests[] = { &lookup->request };
    // An address needs no resolver: taken at once, without the resolver's thread.
    addrinfo numeric = lookup->hints;
    numeric.ai_flags = AI_NUMERICHOST;
    int found = ::getaddrinfo(host.constData(), service.constData(), &numeric, &lookup->request.ar_result);
    if (found == EAI_NONAME) {
        found = ::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
        if (found == 0)
            found = ::gai_error(&lookup->request);
    }
    for (; found == EAI_INPROGRESS; found = ::gai_error(&lookup->request)) {
        const bool byStop = stopped(stop);
        if (byStop || Clock::now() >= deadline) {
            // A lookup under way keeps the request: it is left to the resolver's thread, a few
            // hundred bytes for every lookup abandoned.
            if (::gai_cancel(&lookup->request) == EAI_NOTCANCELED)
                static_cast<void>(lookup.release());
            else
                Addresses(lookup->request.ar_result);
            refuse(byStop ? ECANCELED : ETIMEDOUT, byStop ? Cause::Stopped : Cause::LookupTimedOut);
        }
        const auto left = std::min<Clock::duration>(deadline - Clock::now(), kStopSlice);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec slice { time_t(ns / 1000000000), long(ns % 1000000000) };
        ::gai_suspend(requests, 1, &slice);
    }
    if (found == EAI_NONAME || found == EAI_NODATA)
        refuse(EADDRNOTAVAIL, Cause::NoSuchHost);
    if (found != 0)
        refuse(EHOSTUNREACH, Cause::LookupFailed, found);
    const Addresses addresses(lookup->request.ar_result);

    // Every address the name has, in turn, within the one deadline.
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
            const Wait ready = waitOn(p, deadline, stop);
            if (ready == Wait::Stopped)
                refuse(ECANCELED, Cause::Stopped);
            if (ready == Wait::TimedOut) {
                lastError = ETIMEDOUT;
                break;
            }
            int err = ready == Wait::Failed ? errno : 0;
            socklen_t length = sizeof err;
            if (ready == Wait::Ready)
                ::getsockopt(attempt.get(), SOL_SOCKET, SO_ERROR, &err, &length);
            if (err != 0) {
                lastError = err;
                continue;
            }
        }
        fd = std::move(attempt);
    }
    if (!fd.valid())
        refuse(lastError, Cause::ConnectFailed);
    // Every exchange is a small frame that waits for its reply: send it at once.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::unique_ptr<NetworkSerialPort> port(new NetworkSerialPort(at, protocol, std::move(fd), readTimeout));
    if (protocol == Protocol::Rfc2217) {
        port->stop_ = stop;
        port->limit_ = deadline;
        port->negotiate();
        port->stop_ = nullptr;
        port->limit_ = Clock::time_point::max();
    }
    return port;
}

NetworkSerialPort::NetworkSerialPort(PortAddress address, Protocol protocol, UniqueFd fd,
                                     std::chrono::milliseconds readTimeout)
    : address_(std::move(address)), protocol_(protocol), fd_(std::move(fd)), readTimeout_(readTimeout)
{
    // Reserved, so that emptying it keeps its room: the exchanges allocate nothing.
    data_.reserve(kReceiveChunk);
}

NetworkSerialPort::~NetworkSerialPort() = default;

void NetworkSerialPort::fail(const char *operation, int err, SerialError::Cause cause, qint64 number) const
{
    throw SerialError(address_, QString::fromLatin1(operation), SerialError::kindOf(err, true), err, cause,
                      number);
}

void NetworkSerialPort::gone(const char *operation, SerialError::Cause cause) const
{
    throw SerialError(address_, QString::fromLatin1(operation), SerialError::Kind::Gone, EIO, cause);
}

int NetworkSerialPort::fdOrThrow(const char *operation) const
{
    if (!fd_.valid())
        throw SerialError(address_, QString::fromLatin1(operation), EBADF, SerialError::Cause::NotOpen);
    return fd_.get();
}

// We offer COM-PORT, binary both ways and no go-aheads, then set the line and wait until the
// server has confirmed every setting, all before the open's deadline however much arrives.
void NetworkSerialPort::negotiate()
{
    sendRaw(telnet_.open({ COM_PORT, BINARY, SUPPRESS_GO_AHEAD }, { BINARY, SUPPRESS_GO_AHEAD }));

    const Option &comPort = telnet_.option(COM_PORT);
    using Cause = SerialError::Cause;
    auto waitFor = [&](auto done, Cause unless) {
        while (!done()) {
            if (comPort.us == OptionState::No)
                fail("negotiate", EPROTONOSUPPORT, Cause::ComPortRefused);
            if (Clock::now() >= limit_ || !receive(limit_))
                fail("negotiate", ETIMEDOUT, unless);
            acknowledgeNow();
        }
    };
    waitFor([&] { return comPort.us == OptionState::Yes; }, Cause::ComPortNotTaken);

    const struct {
        quint8 command;
        QByteArray value;
    } settings[] = {
        { SET_BAUDRATE, bigEndian(quint32(kBaudRate)) }, { SET_DATASIZE, bytes({ 8 }) },
        { SET_PARITY, bytes({ PARITY_NONE }) },          { SET_STOPSIZE, bytes({ STOPSIZE_1 }) },
        { SET_CONTROL, bytes({ CONTROL_NONE }) },
    };
    QByteArray frames;
    for (const auto &s : settings)
        frames.append(comPortFrame(s.command, s.value));
    sendRaw(frames);
    waitFor(
        [&] {
            return std::all_of(std::begin(settings), std::end(settings),
                               [&](const auto &s) { return telnet_.answered(s.command); });
        },
        Cause::SettingsNotConfirmed);
    // The server answers each setting with the value it has put in place.
    for (const auto &s : settings)
        if (telnet_.answer(s.command) != s.value)
            throw SerialError(address_, QStringLiteral("set line settings"), SerialError::Kind::Protocol,
                              EINVAL, Cause::ServerRefusedSettings, kBaudRate);
}

QByteArray NetworkSerialPort::comPortFrame(quint8 command, const QByteArray &value)
{
    QByteArray frame;
    frame.append(char(IAC)).append(char(SB)).append(char(COM_PORT)).append(char(command));
    frame.append(escapeIac(value)).append(char(IAC)).append(char(SE));
    return frame;
}

void NetworkSerialPort::parse(const char *bytes, int count)
{
    if (protocol_ == Protocol::Raw) {
        data_.append(bytes, count);
    } else if (!telnet_.feed(bytes, count, data_)) {
        fd_.reset(); // nothing after it can be trusted to line up with the stream again
        fail("read", EPROTO, SerialError::Cause::SubnegotiationTooLong, kMaxSubnegotiation);
    }
    if (data_.size() > kMaxUnread)
        data_.remove(0, data_.size() - kMaxUnread);
    // Every answer the buffer called for, in one send.
    if (protocol_ == Protocol::Rfc2217)
        if (const QByteArray reply = telnet_.takeReply(); !reply.isEmpty())
            sendRaw(reply);
}

int NetworkSerialPort::receive(Clock::time_point deadline, bool waitFirst)
{
    const int fd = fdOrThrow("read");
    for (bool look = !waitFirst;; look = true) {
        if (look) {
            char buffer[kReceiveChunk];
            const ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
            if (r > 0) {
                parse(buffer, int(r));
                return int(r);
            }
            if (r == 0)
                gone("read", SerialError::Cause::ServerClosed);
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                fail("read", errno);
        }
        pollfd p { fd, POLLIN, 0 };
        const Wait ready = waitOn(p, deadline, stop_);
        if (ready == Wait::Stopped)
            fail("open", ECANCELED, SerialError::Cause::Stopped);
        if (ready == Wait::Failed)
            fail("read", errno);
        if (ready == Wait::TimedOut)
            return 0;
        // Readable, closed or in error: the next recv() tells which.
    }
}

// A reply that comes in two segments would otherwise wait for our delayed ACK (up to 40 ms) while
// the server's Nagle holds its second part. Quick-ack mode lapses by itself, so it is asked for
// each time more is awaited; asking acknowledges at once what has come.
void NetworkSerialPort::acknowledgeNow()
{
    const int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void NetworkSerialPort::sendRaw(const QByteArray &bytes)
{
    const int fd = fdOrThrow("write");
    const auto deadline = std::min(limit_, Clock::now() + readTimeout_ + std::chrono::seconds(1));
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
            fail("write", errno);
        pollfd p { fd, POLLOUT, 0 };
        const Wait ready = waitOn(p, deadline, stop_);
        if (ready == Wait::Stopped)
            fail("open", ECANCELED, SerialError::Cause::Stopped);
        if (ready == Wait::Failed)
            fail("write", errno);
        if (ready == Wait::TimedOut)
            fail("write", ETIMEDOUT);
    }
}

void NetworkSerialPort::discardOutput()
{
    fdOrThrow("discard output");
    if (protocol_ == Protocol::Rfc2217)
        sendRaw(comPortFrame(PURGE_DATA, QByteArray(1, char(PURGE_TRANSMIT))));
}

void NetworkSerialPort::discardInput()
{
    fdOrThrow("discard input");
    if (protocol_ == Protocol::Rfc2217)
        sendRaw(comPortFrame(PURGE_DATA, QByteArray(1, char(PURGE_RECEIVE))));
    dropArrived();
}

void NetworkSerialPort::dropArrived()
{
    const int fd = fdOrThrow("discard input");
    // What has arrived so far goes, commands included, without waiting for more; no more than
    // that, so that a server that never stops sending cannot hold us here.
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0)
        fail("discard input", errno);
    while (queued > 0) {
        const int got = receive(Clock::now());
        if (got == 0)
            break;
        queued -= got;
    }
    data_.resize(0);
}

void NetworkSerialPort::discardUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    fdOrThrow("discard input");
    const auto end = Clock::now() + limit;
    for (;;) {
        data_.resize(0);
        const auto until = std::min(end, Clock::now() + quiet);
        if (receive(until) == 0 || Clock::now() >= end)
            break;
        acknowledgeNow(); // or the rest could be held back past the quiet
    }
    data_.resize(0);
}

// Enough replies that came whole to call the line fast: the sync's and the first commands'.
constexpr int kWholeRepliesFirst = 3;

void NetworkSerialPort::partCame()
{
    const auto now = Clock::now();
    if (pace_.parts > 0)
        pace_.longestStall = std::max(pace_.longestStall, now - pace_.lastPart);
    ++pace_.parts;
    pace_.lastPart = now;
}

void NetworkSerialPort::replyEnds()
{
    if (pace_.parts == 1)
        ++pace_.whole;
    else if (pace_.parts > 1 && pace_.longestStall >= kHeldBackStall && pace_.whole >= kWholeRepliesFirst)
        pace_.heldBack = true;
    pace_.parts = 0;
    pace_.longestStall = {};
}

bool NetworkSerialPort::takeHeldBackReply()
{
    if (!pace_.heldBack || pace_.told)
        return false;
    pace_.told = true;
    return true;
}

void NetworkSerialPort::write(const QByteArray &data)
{
    replyEnds();
    sendRaw(protocol_ == Protocol::Raw ? data : escapeIac(data));
}

void NetworkSerialPort::discardAndWrite(const QByteArray &data)
{
    replyEnds();
    dropArrived();
    if (protocol_ == Protocol::Raw) {
        sendRaw(data);
        return;
    }
    // One purge of both of the server's queues, in the segment that carries the command: the
    // server takes them in order, and one segment costs it and us one wake-up instead of three.
    static const QByteArray purgeBoth = comPortFrame(PURGE_DATA, QByteArray(1, char(PURGE_BOTH)));
    command_.resize(0);
    command_ += purgeBoth;
    appendEscaped(command_, data);
    sendRaw(command_);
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
        if (queued <= 0) {
            drained_ = true;
            return;
        }
        if (Clock::now() >= deadline)
            fail("drain", ETIMEDOUT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void NetworkSerialPort::pause(std::chrono::milliseconds time, const StopToken &stop)
{
    fdOrThrow("wait");
    const auto end = Clock::now() + time;
    while (!stop.requested()) {
        const auto now = Clock::now();
        if (now >= end)
            return;
        receive(std::min(end, now + kStopLook));
    }
}

void NetworkSerialPort::read(QByteArray &into, int n)
{
    fdOrThrow("read");
    into.resize(0);
    if (n <= 0)
        return;
    const auto deadline = Clock::now() + readTimeout_;
    // Right after a frame has left, its reply has seldom come yet, nor after a look that found
    // only Telnet commands (the server's answer to the purge): the next look then waits first
    // instead of finding nothing first. The rest of a reply begun often waits already.
    bool waitFirst = std::exchange(drained_, false);
    // The rest of a reply whose first part an earlier read took: what came is acknowledged now,
    // or the server's Nagle would hold the rest until our delayed ACK.
    if (pace_.parts > 0 && data_.size() < n)
        acknowledgeNow();
    // Against the clock as well: a server that sends only Telnet commands brings no data.
    while (data_.size() < n && Clock::now() < deadline) {
        const int before = data_.size();
        if (receive(deadline, waitFirst) == 0)
            break;
        if (data_.size() > before)
            partCame();
        if (data_.size() < n)
            acknowledgeNow();
        waitFirst = data_.size() == before;
    }
    const int got = std::min(n, data_.size());
    into.append(data_.constData(), got);
    data_.remove(0, got);
}

bool NetworkSerialPort::inputWaiting()
{
    const int fd = fdOrThrow("read");
    // What the socket holds is taken in, so that the server's commands count for nothing.
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0)
        fail("read", errno);
    while (queued > 0 && data_.isEmpty()) {
        const int got = receive(Clock::now());
        if (got == 0)
            break;
        queued -= got;
    }
    return !data_.isEmpty();
}

void NetworkSerialPort::close()
{
    fdOrThrow("close");
    fd_.reset();
}
