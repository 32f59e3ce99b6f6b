#pragma once

#include "platform/stoptoken.h"
#include "portname.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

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
// All data: the port's address, the operation, what it means, the OS's errno and our own cause;
// the front ends word it (words/portwords.h), and what() is only a technical summary.
class SerialError : public std::exception {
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
    // Why, where the errno alone does not say it: what our own code found. `number()` and the
    // address hold what each one is about.
    enum class Cause {
        System,                // the OS refused the call: osError() says why
        NoName,                // no port name given
        BadName,               // the name is malformed: address().error says which part
        NotOpenedHere,         // a kind of port that this program does not open (ssh://)
        NotOpen,               // the port is not open (any more)
        NotSerial,             // a device or file, but no serial port
        InUse,                 // another program holds the port
        Disconnected,          // the device went away
        UnsupportedBaud,       // number: the baud rate asked for
        DriverRefusedSettings, // number: the baud rate the driver did not take with 8N1
        ServerRefusedSettings, // number: the baud rate the server did not take with 8N1
        Stopped,               // a stop request ended the open
        NoSuchHost,            // the network name's host is not known
        LookupTimedOut,        // the host's lookup did not end in time
        LookupFailed,          // number: the resolver's error (EAI_*)
        ConnectFailed,         // no address of the host took the connection: osError() says why
        ComPortRefused,        // the server refused RFC 2217's COM-PORT option
        ComPortNotTaken,       // the server did not take COM-PORT up in time
        SettingsNotConfirmed,  // the server did not confirm the line settings in time
        ServerClosed,          // the server closed the connection
        SubnegotiationTooLong, // number: the longest subnegotiation taken; the connection dropped
    };

    SerialError(PortAddress port, QString operation, Kind kind, int osError, Cause cause = Cause::System,
                qint64 number = 0);
    // The kind that `osError` means when a port is opened (kindOf(osError, false)).
    SerialError(PortAddress port, QString operation, int osError, Cause cause = Cause::System,
                qint64 number = 0);

    // What an OS error means for a port. A vanished device reads as missing when the port is
    // opened and as gone `duringIo`.
    static Kind kindOf(int osError, bool duringIo);

    const PortAddress &address() const { return address_; }
    const QString &port() const { return address_.name; }
    // What was being done: "open", "read", "set line settings", ...
    const QString &operation() const { return operation_; }
    Kind kind() const { return kind_; }
    // errno of the failing call, or 0 when the failure is not an OS error.
    int osError() const { return osError_; }
    Cause cause() const { return cause_; }
    qint64 number() const { return number_; }
    // What the machine told about the failure of a local open (who holds the port, its group),
    // looked at where it failed; null when nothing was looked into.
    const std::shared_ptr<const PortProblem> &problem() const { return problem_; }
    void setProblem(std::shared_ptr<const PortProblem> problem) { problem_ = std::move(problem); }

    // "PORT: OPERATION: KIND (errno N)": for a log that finds it where nobody words it.
    const char *what() const noexcept override { return summary_.c_str(); }

private:
    PortAddress address_;
    QString operation_;
    Kind kind_;
    int osError_;
    Cause cause_;
    qint64 number_;
    std::shared_ptr<const PortProblem> problem_;
    std::string summary_;
};

// The kind's stable name for JSON and the ssh:// link: "gone", "busy", "denied", "missing",
// "refused", "timed-out", "protocol", "stopped" or "other".
QString serialErrorKindName(SerialError::Kind kind);
std::optional<SerialError::Kind> serialErrorKindFromName(const QString &name);

// The SerialError that `exception` holds, or null for any other exception. Valid as long as
// `exception` is.
const SerialError *serialErrorIn(const std::exception_ptr &exception);

// One open serial port. Not thread-safe: exactly one thread talks through a port at a time.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual bool isOpen() const = 0;
    // The address given at open; stays valid after close().
    virtual const PortAddress &address() const = 0;
    // Its name, as written.
    QString name() const { return address().name; }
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
    const PortAddress &address() const override { return none_; }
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
    [[noreturn]] void refuse() const;
    PortAddress none_;
};

// How often a port's pause looks at its stop request: a stop ends it within this time.
constexpr std::chrono::milliseconds kStopLook { 50 };

// The stall between the parts of one reply that a line taking whole replies does not explain.
constexpr std::chrono::milliseconds kHeldBackStall { 30 };
