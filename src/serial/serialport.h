#pragma once

#include "platform/stoptoken.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

// Line settings of the radio link. Not configurable: the radio speaks nothing else.
constexpr qint32 kBaudRate = 115200;
constexpr std::chrono::milliseconds kReadTimeout { 1000 };

struct PortProblem;

// What an open port is being used for, shown to other programs that find it held, so that a
// second program can tell a port merely kept open from a radio halfway through its update.
enum class PortJob {
    None,     // kept open, nothing under way
    Reading,  // what is behind the line is read, never changed (a read, a verify)
    Changing, // what is behind the line is being changed (an update)
};

// A failure of the serial facility itself: the port could not be opened, the device vanished,
// the OS refused an operation. A time-out of a read is not an error: read() then returns short.
class SerialError : public std::runtime_error {
public:
    // What went wrong, decided where the call failed, so that no reader interprets errno.
    enum class Kind {
        Gone,     // the device or the connection went away: unplugged, reset, closed
        Busy,     // another program holds the port
        Denied,   // no permission to open it
        Missing,  // no such port or host, or no name given
        Refused,  // the other end would not take us: a refused connection, an unreachable host
        TimedOut, // a connect, a negotiation, a write or a drain did not end in time
        Protocol, // the other end broke the rules of its protocol, or would not take our settings
        Stopped,  // the caller asked for a stop
        Other,    // any other failure of the OS
    };

    SerialError(const QString &port, const QString &operation, Kind kind, int osError, const QString &reason);
    // The kind that `osError` means when a port is opened (kindOf(osError, false)).
    SerialError(const QString &port, const QString &operation, int osError, const QString &reason);

    // What an OS error means for a port. A vanished device reads as missing when the port is
    // opened and as gone `duringIo`.
    static Kind kindOf(int osError, bool duringIo);

    const QString &port() const { return port_; }
    Kind kind() const { return kind_; }
    // errno of the failing call, or 0 when the failure is not an OS error.
    int osError() const { return osError_; }
    // The OS's or our own words for what went wrong, without the port and the operation.
    const QString &reason() const { return reason_; }
    // What the machine told about the failure of a local open (who holds the port, its group),
    // looked at where it failed; null when nothing was looked into.
    const std::shared_ptr<const PortProblem> &problem() const { return problem_; }
    void setProblem(std::shared_ptr<const PortProblem> problem) { problem_ = std::move(problem); }

private:
    QString port_;
    Kind kind_;
    int osError_;
    QString reason_;
    std::shared_ptr<const PortProblem> problem_;
};

// The kind's stable name for JSON and the ssh:// link: "gone", "busy", "denied", "missing",
// "refused", "timed-out", "protocol", "stopped" or "other".
QString serialErrorKindName(SerialError::Kind kind);
std::optional<SerialError::Kind> serialErrorKindFromName(const QString &name);

// The SerialError that `exception` holds, or null for any other exception. Valid as long as
// `exception` is.
const SerialError *serialErrorIn(const std::exception_ptr &exception);

// For a port that would not open: the reason in plain words and what the user can do about it,
// in lower case, to follow a program's own prefix.
QString openFailureAdvice(const SerialError &e);

// One open serial port. Not thread-safe: exactly one thread talks through a port at a time.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual bool isOpen() const = 0;
    // The device name given at open; stays valid after close().
    virtual QString name() const = 0;
    // Drops bytes written but not yet transmitted.
    virtual void discardOutput() = 0;
    // Drops bytes received but not yet read.
    virtual void discardInput() = 0;
    // Drops bytes as they arrive until none has come for `quiet`, or until `limit` has passed:
    // for an answer still on its way that no read will take.
    virtual void discardUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) = 0;
    // Hands every byte to the driver before returning.
    virtual void write(const QByteArray &data) = 0;
    // A command that nothing left over may answer: discardOutput(), discardInput(), then
    // write(data). A port may do all three in fewer system calls or network segments.
    virtual void discardAndWrite(const QByteArray &data)
    {
        discardOutput();
        discardInput();
        write(data);
    }
    // Returns once every byte written so far has left the port.
    virtual void drain() = 0;
    // Puts in `into`, in place of what it held, the bytes read: returns as soon as n bytes have
    // arrived, or after the read time-out (1 s) with whatever had arrived by then, possibly
    // nothing. Keeps the capacity of `into`, so that a caller that reads into one buffer of its
    // own allocates nothing per read. Throws SerialError when the device is gone.
    virtual void read(QByteArray &into, int n) = 0;
    // Whether received bytes wait unread now, looked at without waiting for more (a network
    // port's own commands are no such bytes). Throws SerialError when the device is gone.
    virtual bool inputWaiting() = 0;
    // The same, into a new buffer.
    QByteArray read(int n = 1)
    {
        QByteArray bytes;
        read(bytes, n);
        return bytes;
    }
    // Waits `time` without reading anything, returning as soon as `stop` is requested; a device
    // that goes away meanwhile throws SerialError at once, as a read would. Bytes that arrive stay
    // unread. By default it watches only the stop.
    virtual void pause(std::chrono::milliseconds time, const StopToken &stop) { stop.waitFor(time); }
    virtual void close() = 0;
    // Shows other programs what the port is used for from now on (see PortJob); a kind of port
    // that cannot show it ignores it.
    virtual void announceJob(PortJob /*job*/) {}
    // True once, the first time it is asked after the port has seen a reply held back on its way:
    // after several replies that came whole, one that came in parts with a stall of at least
    // kHeldBackStall between them, as a network server's Nagle algorithm does behind a relay. A
    // local line never holds a reply back.
    virtual bool takeHeldBackReply() { return false; }
};

// No port at all, for an update that was given none: it is never open, and every operation
// throws, as on a closed port.
class ClosedPort final : public SerialPort {
public:
    bool isOpen() const override { return false; }
    QString name() const override { return {}; }
    void discardOutput() override { refuse(); }
    void discardInput() override { refuse(); }
    void discardUntilQuiet(std::chrono::milliseconds, std::chrono::milliseconds) override { refuse(); }
    void write(const QByteArray &) override { refuse(); }
    void drain() override { refuse(); }
    using SerialPort::read;
    void read(QByteArray &, int) override { refuse(); }
    bool inputWaiting() override { refuse(); }
    void close() override {}

private:
    [[noreturn]] static void refuse();
};

// How often a port's pause looks at its stop request: a stop ends it within this time.
constexpr std::chrono::milliseconds kStopLook { 50 };

// The stall between the parts of one reply that a line taking whole replies does not explain.
constexpr std::chrono::milliseconds kHeldBackStall { 30 };
