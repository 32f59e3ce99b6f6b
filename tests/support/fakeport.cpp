/*
 * Implements a serial port whose input is a time-ordered queue of scripted arrivals on a virtual
 * microsecond clock, and a provider that hands out such ports. Reads, discards and pauses take the
 * arrivals due by that clock and move the clock forward instead of sleeping, and each operation
 * appends an Op stamped with the time it ended. Every operation first checks that the port is
 * open, so any call after a successful close() throws a NotOpen SerialError. The provider opens
 * real ports for names in `real`, fakes for names in `openable`, and fails with `openError` for
 * the rest.
 */
#include "fakeport.h"

#include "serial/posixserialport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

FakePort::FakePort(const QString &name) : address_(parsePortAddress(name)) {}

void FakePort::arriveAt(qint64 atUs, const QByteArray &bytes)
{
    // The comparison puts a new arrival after any already queued for the same time, so bytes due
    // together are read in the order they were scripted.
    const auto pos = std::upper_bound(arrivals_.begin(), arrivals_.end(), atUs,
                                      [](qint64 t, const Arrival &a) { return t < a.atUs; });
    arrivals_.insert(pos, Arrival { atUs, bytes });
}

QList<QByteArray> FakePort::writes() const
{
    QList<QByteArray> out;
    for (const Op &op : ops)
        if (op.kind == Op::Write)
            out.append(op.data);
    return out;
}

QList<FakePort::Op::Kind> FakePort::kinds() const
{
    QList<Op::Kind> out;
    for (const Op &op : ops)
        out.append(op.kind);
    return out;
}

void FakePort::requireOpen(const char *operation) const
{
    if (!open_)
        throw SerialError(address_, QString::fromLatin1(operation), EBADF, SerialError::Cause::NotOpen);
}

void FakePort::discardOutput()
{
    requireOpen("discard output");
    ops.append({ Op::DiscardOutput, {}, 0, nowUs_ });
}

void FakePort::discardInput()
{
    requireOpen("discard input");
    // Only arrivals already due are dropped; later ones stay queued for future reads, like bytes
    // still on their way.
    while (!arrivals_.empty() && arrivals_.front().atUs <= nowUs_)
        arrivals_.pop_front();
    ops.append({ Op::DiscardInput, {}, 0, nowUs_ });
}

void FakePort::pause(std::chrono::milliseconds time, const StopToken &stop)
{
    requireOpen("wait");
    if (onPause)
        onPause(time);
    // When the stop was requested, for instance by onPause, the clock stays where it is, so the
    // pause ends at once.
    if (!stop.requested())
        nowUs_ += std::chrono::microseconds(time).count();
    ops.append({ Op::Pause, {}, 0, nowUs_ });
}

void FakePort::discardUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    requireOpen("discard input");
    const qint64 quietUs = std::chrono::microseconds(quiet).count();
    const qint64 endUs = nowUs_ + std::chrono::microseconds(limit).count();
    qint64 lastUs = nowUs_; // the line's last activity, or the start
    // Each arrival inside the current quiet window is dropped and pushes the window on. With quiet
    // 50 ms, limit 1 s and arrivals at +10 ms and +40 ms, both go and the clock ends at +90 ms; an
    // arrival exactly at the window's end is kept.
    while (!arrivals_.empty() && arrivals_.front().atUs < std::min(lastUs + quietUs, endUs)) {
        lastUs = std::max(lastUs, arrivals_.front().atUs);
        arrivals_.pop_front();
    }
    // With nothing arriving, the clock still moves on by `quiet`, but never past `limit` from the
    // start.
    nowUs_ = std::min(lastUs + quietUs, endUs);
    ops.append({ Op::DiscardUntilQuiet, {}, 0, nowUs_ });
}

void FakePort::write(const QByteArray &data)
{
    requireOpen("write");
    // Recorded before onWrite runs, so a callback that throws still leaves the write in `ops`.
    ops.append({ Op::Write, data, 0, nowUs_ });
    if (onWrite)
        onWrite(data);
}

void FakePort::drain()
{
    requireOpen("drain");
    ops.append({ Op::Drain, {}, 0, nowUs_ });
}

void FakePort::read(QByteArray &out, int n)
{
    requireOpen("read");
    const qint64 deadline = nowUs_ + std::chrono::microseconds(kReadTimeout).count();
    out.resize(0);
    while (out.size() < n && !arrivals_.empty() && arrivals_.front().atUs <= deadline) {
        Arrival &next = arrivals_.front();
        // The clock jumps forward to an arrival's time, and never back for bytes that were already
        // due.
        nowUs_ = std::max(nowUs_, next.atUs);
        // A partial take leaves the rest of the arrival at the front: asking for 3 of a 5-byte
        // arrival leaves 2 for the next read.
        const int take = std::min(n - out.size(), next.bytes.size());
        out.append(next.bytes.left(take));
        next.bytes.remove(0, take);
        if (next.bytes.isEmpty())
            arrivals_.pop_front();
    }
    // A short read costs the whole time-out, as on a real port; a read of 0 bytes leaves the clock
    // as it was.
    if (out.size() < n)
        nowUs_ = deadline;
    ops.append({ Op::Read, out, n, nowUs_ });
}

bool FakePort::inputWaiting()
{
    requireOpen("read");
    // Arrivals scripted with no bytes are queued but never count as input waiting.
    return std::any_of(arrivals_.begin(), arrivals_.end(),
                       [this](const Arrival &a) { return a.atUs <= nowUs_ && !a.bytes.isEmpty(); });
}

void FakePort::close()
{
    requireOpen("close");
    // A failed close leaves the port open and records nothing.
    if (failClose)
        throw SerialError(address_, QStringLiteral("close"), EIO);
    open_ = false;
    ops.append({ Op::Close, {}, 0, nowUs_ });
}

QList<PortDescription> FakePortProvider::scanAllPorts()
{
    if (failEnumeration)
        throw std::runtime_error("enumeration failed");
    QList<PortDescription> ports;
    for (const QString &name : names) {
        PortDescription port;
        port.name = name;
        port.description = descriptions.value(name);
        ports.append(port);
        // Each name goes to standard output, as the system's scan writes them; the flush lets a
        // capture of fd 1 see them before the call returns.
        std::printf("%s\n", name.toLocal8Bit().constData());
    }
    std::fflush(stdout);
    return ports;
}

std::unique_ptr<SerialPort> FakePortProvider::open(const PortAddress &address)
{
    const QString &name = address.name;
    // Names in `real` open as real ports even when `openable` does not list them.
    if (real.contains(name))
        return openSerialPort(address);
    if (!openable.contains(name))
        throw SerialError(address, QStringLiteral("open"), openError);
    auto port = std::make_unique<FakePort>(name);
    // A non-owning pointer: the caller owns the port, and the pointer is usable only while that
    // port lives.
    lastOpened = port.get();
    return port;
}

std::unique_ptr<SerialPort> FakePortProvider::open(const PortAddress &address, const StopToken &stop)
{
    // The stop token reaches real opens only; a fake open ignores it.
    if (real.contains(address.name))
        return openSerialPort(address, &stop);
    return open(address);
}
