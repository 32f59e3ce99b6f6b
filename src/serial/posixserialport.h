#pragma once

#include "portname.h"
#include "serialport.h"

#include "platform/uniquefd.h"

#include <memory>

#include <termios.h>

// A serial port (or pseudo-terminal) driven through termios: raw 8N1, no flow control.
// Held exclusively: flock() keeps out every other opener, root included, TIOCEXCL keeps out
// programs that do not flock, and a port that another program has open already is refused.
// Closing puts the line back as open() found it: exclusive mode off, the line settings and the
// driver's latency flag as they were.
class PosixSerialPort final : public SerialPort {
public:
    // Opens and configures the device at the address's name; throws SerialError with the OS
    // reason on failure.
    static std::unique_ptr<PosixSerialPort> open(const PortAddress &address, qint32 baud = kBaudRate,
                                                 std::chrono::milliseconds readTimeout = kReadTimeout);
    // The same for a device's path not yet read (tests).
    static std::unique_ptr<PosixSerialPort> open(const QString &name, qint32 baud = kBaudRate,
                                                 std::chrono::milliseconds readTimeout = kReadTimeout)
    {
        return open(parsePortAddress(name), baud, readTimeout);
    }
    ~PosixSerialPort() override;

    bool isOpen() const override { return fd_.valid(); }
    const PortAddress &address() const override { return address_; }
    void discardOutput() override;
    void discardInput() override;
    void discardUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) override;
    void write(const QByteArray &data) override;
    void discardAndWrite(const QByteArray &data) override;
    void drain() override;
    using SerialPort::read;
    void read(QByteArray &into, int n) override;
    void pause(std::chrono::milliseconds time, const StopToken &stop) override;
    bool inputWaiting() override;
    void close() override;
    void announceJob(PortJob job) override;

private:
    struct Restore {
        termios settings {};
        bool clearLowLatency = false; // open() turned the flag on
    };
    PosixSerialPort(PortAddress address, UniqueFd fd, qint32 baud, std::chrono::milliseconds readTimeout,
                    const Restore &restore);
    void restoreLine(int fd) const;
    [[noreturn]] void fail(const char *operation, int err) const;
    [[noreturn]] void gone(const char *operation) const;
    [[noreturn]] void notOpen(const char *operation) const;
    int fdOrThrow(const char *operation) const;

    PortAddress address_;
    UniqueFd fd_;
    qint32 baud_;
    std::chrono::milliseconds readTimeout_;
    Restore restore_;
    // Set by drain(): the reply to what was just sent has hardly ever arrived by the next read,
    // which then waits first instead of trying a read that would fail.
    bool drained_ = false;
    // Bytes the device gave beyond what a read asked for (the pair behind a read-back's data),
    // for the next reads; discardInput() drops them with the device's own input.
    char ahead_[16];
    int aheadBegin_ = 0;
    int aheadEnd_ = 0;
};
