#pragma once

#include "platform/uniquefd.h"
#include "portname.h"
#include "serialport.h"
#include "telnet.h"

#include <QByteArray>

#include <chrono>
#include <memory>

// A serial port on another machine, as ser2net and its kind export it over TCP:
//   socket://HOST:PORT   raw bytes (net:HOST:PORT is taken as the same)
//   rfc2217://HOST:PORT  Telnet with the COM-PORT option (RFC 2217): the line is set to 115200
//                        baud 8N1 without flow control, and the server must confirm it
// The names' rules are in portname.h. The same rules as a local
// port: reads against a deadline, and a closed or reset connection throws SerialError at once.
// Not thread-safe: one thread talks through a port at a time.
class NetworkSerialPort final : public SerialPort {
public:
    // Connects and, for rfc2217, negotiates, all within `openTimeout` however much the server
    // sends; throws SerialError with what went wrong. When `stop` is given, a true in it ends
    // the open within 50 ms from any thread: SerialError Stopped, osError ECANCELED. The flag
    // is read only during the open and must outlive it.
    // An address of another kind is refused as a malformed one is.
    static std::unique_ptr<NetworkSerialPort>
    open(const PortAddress &address, std::chrono::milliseconds readTimeout = kReadTimeout,
         std::chrono::milliseconds openTimeout = std::chrono::seconds(5), const StopToken *stop = nullptr);
    // The same for a name not yet read (tests, benchmarks).
    static std::unique_ptr<NetworkSerialPort>
    open(const QString &name, std::chrono::milliseconds readTimeout = kReadTimeout,
         std::chrono::milliseconds openTimeout = std::chrono::seconds(5), const StopToken *stop = nullptr)
    {
        return open(parsePortAddress(name), readTimeout, openTimeout, stop);
    }
    ~NetworkSerialPort() override;

    bool isOpen() const override { return fd_.valid(); }
    const PortAddress &address() const override { return address_; }
    // rfc2217: asks the server to drop what it has not yet sent to the radio.
    void discardOutput() override;
    // Drops what has arrived on the socket; rfc2217: also asks the server to drop what it has
    // received from the radio and not yet sent.
    void discardInput() override;
    void discardUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) override;
    void write(const QByteArray &data) override;
    void discardAndWrite(const QByteArray &data) override;
    // Returns once the socket's send queue holds nothing unsent.
    void drain() override;
    using SerialPort::read;
    void read(QByteArray &into, int n) override;
    // Takes what the server sends meanwhile as a read would (its Telnet answered), so that a
    // closed connection is noticed at once.
    void pause(std::chrono::milliseconds time, const StopToken &stop) override;
    bool inputWaiting() override;
    void close() override;
    bool takeHeldBackReply() override;

private:
    using Clock = std::chrono::steady_clock;
    using Protocol = NetworkProtocol;

    NetworkSerialPort(PortAddress address, Protocol protocol, UniqueFd fd,
                      std::chrono::milliseconds readTimeout);
    void negotiate();
    static QByteArray comPortFrame(quint8 command, const QByteArray &value);
    // Waits for bytes until `deadline`, takes one buffer of what came, parses it and sends the
    // answers it calls for; the number of bytes taken, 0 at the deadline. `waitFirst`: wait
    // before the first look, for bytes that cannot have come yet.
    int receive(Clock::time_point deadline, bool waitFirst = false);
    void acknowledgeNow();
    void parse(const char *bytes, int count);
    void sendRaw(const QByteArray &bytes);
    void dropArrived();
    int fdOrThrow(const char *operation) const;
    [[noreturn]] void fail(const char *operation, int err,
                           SerialError::Cause cause = SerialError::Cause::System, qint64 number = 0) const;
    [[noreturn]] void gone(const char *operation, SerialError::Cause cause) const;

    PortAddress address_;
    Protocol protocol_;
    UniqueFd fd_;
    std::chrono::milliseconds readTimeout_;
    QByteArray data_;       // received, not yet read; never more than 64 KiB
    telnet::Stream telnet_; // rfc2217 only
    QByteArray command_;    // rfc2217: a purge and a command in one send, its capacity kept
    bool drained_ = false;  // a frame has just left: the next read waits before it looks
    // How the replies came, for takeHeldBackReply(): a reply is what read() takes between one
    // command and the next.
    struct ReplyPace {
        int parts = 0;                   // of the reply under way that brought data
        Clock::time_point lastPart;      // when its last part came
        Clock::duration longestStall {}; // between two of its parts
        int whole = 0;                   // replies so far that came in one part
        bool heldBack = false;
        bool told = false;
    } pace_;
    void partCame();
    void replyEnds();
    // During the open only: its stop flag and deadline, which every wait honours.
    const StopToken *stop_ = nullptr;
    Clock::time_point limit_ = Clock::time_point::max();
};
