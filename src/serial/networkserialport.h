#pragma once

#include "platform/uniquefd.h"
#include "portname.h"
#include "serialport.h"

#include <QByteArray>

#include <array>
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
    static bool isNetworkName(const QString &name);
    // Connects and, for rfc2217, negotiates; throws SerialError with what went wrong.
    static std::unique_ptr<NetworkSerialPort>
    open(const QString &name, std::chrono::milliseconds readTimeout = kReadTimeout,
         std::chrono::milliseconds connectTimeout = std::chrono::seconds(5));
    ~NetworkSerialPort() override;

    bool isOpen() const override { return fd_.valid(); }
    QString name() const override { return name_; }
    // rfc2217: asks the server to drop what it has not yet sent to the radio.
    void discardOutput() override;
    // Drops what has arrived on the socket; rfc2217: also asks the server to drop what it has
    // received from the radio and not yet sent.
    void discardInput() override;
    void write(const QByteArray &data) override;
    // Returns once the socket's send queue holds nothing unsent.
    void drain() override;
    QByteArray read(int n = 1) override;
    void close() override;

private:
    using Clock = std::chrono::steady_clock;
    using Protocol = NetworkProtocol;

    NetworkSerialPort(const QString &name, Protocol protocol, UniqueFd fd,
                      std::chrono::milliseconds readTimeout);
    void negotiate(Clock::time_point deadline);
    void setComPort(quint8 command, const QByteArray &value);
    // Waits for bytes until `deadline`, takes what came and parses it; false at the deadline.
    bool receive(Clock::time_point deadline);
    void parse(const char *bytes, int count);
    void option(quint8 command, quint8 code);
    void subnegotiation();
    void sendRaw(const QByteArray &bytes);
    int fdOrThrow(const char *operation) const;
    [[noreturn]] void fail(const char *operation, int err, const QString &reason = {}) const;
    [[noreturn]] void gone(const char *operation, const QString &reason) const;

    QString name_;
    Protocol protocol_;
    UniqueFd fd_;
    std::chrono::milliseconds readTimeout_;
    QByteArray data_; // received, not yet read

    // The Telnet side (rfc2217 only).
    enum class State { Data, Command, Option, Sub, SubCommand } state_ = State::Data;
    quint8 pendingCommand_ = 0;
    QByteArray sub_;
    std::array<bool, 256> weDo_ {};   // options enabled on our side
    std::array<bool, 256> theyDo_ {}; // options enabled on theirs
    bool comPortRefused_ = false;
    std::array<QByteArray, 256> comPortAnswers_ {}; // by the command they answer
    std::array<bool, 256> answered_ {};
};
