#pragma once

#include "serial/portprovider.h"
#include "serial/serialport.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QStringList>

#include <cerrno>
#include <deque>
#include <functional>

// A serial port on a virtual clock. Bytes arrive at scripted virtual times; read(n) has the real
// semantics (as soon as n bytes are in, else at the 1 s time-out with what came) and moves the
// clock on, so a test of a 10 s budget takes microseconds. Every operation is recorded in order.
class FakePort : public SerialPort {
public:
    struct Op {
        enum Kind { DiscardOutput, DiscardInput, Write, Drain, Read, Close, DiscardUntilQuiet, Pause } kind;
        QByteArray data;   // written, or read back
        int requested = 0; // for reads
        qint64 atUs = 0;   // virtual time the operation ended
    };

    explicit FakePort(const QString &name = QStringLiteral("/dev/ttyFAKE0"));

    // Virtual time, in microseconds since the port was made.
    qint64 nowUs() const { return nowUs_; }
    double nowSeconds() const { return nowUs_ / 1e6; }
    void advance(qint64 us) { nowUs_ += us; }

    // `bytes` become readable at virtual time `atUs` (absolute), or `delayUs` from now.
    void arriveAt(qint64 atUs, const QByteArray &bytes);
    void arriveIn(qint64 delayUs, const QByteArray &bytes) { arriveAt(nowUs_ + delayUs, bytes); }

    // Called with every frame written, after it is recorded; may script the reply, press Cancel,
    // or throw SerialError to play an unplugged cable.
    std::function<void(const QByteArray &frame)> onWrite;
    // Called as a pause begins, with its length; may request the stop or throw SerialError. The
    // pause then moves the clock on by its whole length, unless the stop was requested.
    std::function<void(std::chrono::milliseconds)> onPause;
    // When set, close() throws.
    bool failClose = false;

    QList<Op> ops;
    QList<QByteArray> writes() const;
    QList<Op::Kind> kinds() const;

    bool isOpen() const override { return open_; }
    const PortAddress &address() const override { return address_; }
    void discardOutput() override;
    void discardInput() override;
    // Drops arrivals on the virtual clock until a gap of `quiet` or `limit` in all.
    void discardUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) override;
    void write(const QByteArray &data) override;
    void drain() override;
    using SerialPort::read;
    void read(QByteArray &into, int n) override;
    void pause(std::chrono::milliseconds time, const StopToken &stop) override;
    // Whether bytes due by now are unread.
    bool inputWaiting() override;
    void close() override;

private:
    struct Arrival {
        qint64 atUs;
        QByteArray bytes;
    };
    void requireOpen(const char *operation) const;

    PortAddress address_;
    bool open_ = true;
    qint64 nowUs_ = 0;
    std::deque<Arrival> arrivals_;
};

// Ports for the window: a fixed list to enumerate, its names written to standard output as the
// system's scan writes them, and names that open as FakePorts.
class FakePortProvider : public PortProvider {
public:
    QStringList names;
    QHash<QString, QString> descriptions; // by name; the rest have none
    QStringList openable;
    bool failEnumeration = false; // scanAllPorts throws, having written nothing
    int openError = ENOENT;       // errno of the failure for names not in `openable`
    FakePort *lastOpened = nullptr;
    // Opens the real port (a pseudo-terminal, a network name) instead of a fake, for names in
    // this list.
    QStringList real;

    QList<PortDescription> scanAllPorts() override;
    std::unique_ptr<SerialPort> open(const PortAddress &address) override;
    std::unique_ptr<SerialPort> open(const PortAddress &address, const StopToken &stop) override;
};
