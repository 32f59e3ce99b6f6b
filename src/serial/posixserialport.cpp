#include "posixserialport.h"

#include "deviceholders.h"
#include "platform/osname.h"
#include "polltimeout.h"
#include "portdiagnosis.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

speed_t speedFor(qint32 baud)
{
    switch (baud) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return B0;
    }
}

// How long the line needs for `bytes` at `baud`, 10 bits a byte.
std::chrono::microseconds wireTime(qint64 bytes, qint32 baud)
{
    return std::chrono::microseconds(bytes * 10 * 1000000 / std::max(baud, 1));
}

} // namespace

std::unique_ptr<PosixSerialPort> PosixSerialPort::open(const PortAddress &address, qint32 baud,
                                                       std::chrono::milliseconds readTimeout)
{
    using Cause = SerialError::Cause;
    const QString &name = address.name;
    auto refuse = [&](const char *operation, int err, Cause cause = Cause::System, qint64 number = 0) {
        SerialError error(address, QString::fromLatin1(operation), err, cause, number);
        // Looked at now, while whoever is in the way still is.
        using Kind = SerialError::Kind;
        if (!name.isEmpty() &&
            (error.kind() == Kind::Busy || error.kind() == Kind::Denied || error.kind() == Kind::Missing))
            error.setProblem(std::make_shared<const PortProblem>(diagnosePort(name, error.kind())));
        throw error;
    };
    if (name.isEmpty())
        refuse("open", ENOENT, Cause::NoName);
    const speed_t speed = speedFor(baud);
    if (speed == B0)
        refuse("open", EINVAL, Cause::UnsupportedBaud, baud);

    const QByteArray path = encodeOsName(name);
    UniqueFd owned(::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!owned.valid())
        refuse("open", errno);
    const int fd = owned.get();
    // Closed before the refusal, so that a look for whoever holds the port does not find us.
    auto refuseAndClose = [&](const char *operation, int err, Cause cause = Cause::System,
                              qint64 number = 0) {
        owned.reset();
        refuse(operation, err, cause, number);
    };

    if (!::isatty(fd))
        refuseAndClose("open", ENOTTY, Cause::NotSerial);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK)
            refuseAndClose("open", EBUSY, Cause::InUse);
        refuseAndClose("lock", err);
    }
    // What close() puts back, so that other programs find the line as it was.
    Restore restore;
    if (::tcgetattr(fd, &restore.settings) != 0)
        refuseAndClose("get line settings", errno);
    if (::ioctl(fd, TIOCEXCL) != 0)
        refuseAndClose("set exclusive", errno);
    auto refuseAndRestore = [&](const char *operation, int err, Cause cause = Cause::System,
                                qint64 number = 0) {
        ::tcsetattr(fd, TCSANOW, &restore.settings);
        ::ioctl(fd, TIOCNXCL);
        refuseAndClose(operation, err, cause, number);
    };
    // Neither keeps out a program that opened the line without a lock before us (a terminal
    // program, cat), nor, for root, one that holds exclusive mode: two programs on one line
    // garble both. Looked for now that no other opener can come, but root.
    struct stat node {};
    if (::fstat(fd, &node) == 0) {
        const DeviceOpeners others = otherOpeners(node, fd);
        if (!others.pids.isEmpty()) {
            ::ioctl(fd, TIOCNXCL);
            owned.reset();
            SerialError error(address, QStringLiteral("open"), EBUSY, Cause::InUse);
            error.setProblem(std::make_shared<const PortProblem>(
                diagnoseOpenedElsewhere(name, others.pids, others.hidden)));
            throw error;
        }
    }
    termios tio = restore.settings;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CRTSCTS | CSTOPB | PARENB);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With VMIN 1 a non-blocking read of an empty queue fails with EAGAIN, so that a 0-byte
    // read can only mean a hung-up line.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        refuseAndRestore("set line settings", errno);
    termios check {};
    if (::tcgetattr(fd, &check) != 0)
        refuseAndRestore("get line settings", errno);
    if (::cfgetospeed(&check) != speed || (check.c_cflag & CSIZE) != CS8)
        refuseAndRestore("set line settings", EINVAL, Cause::DriverRefusedSettings, baud);

    // USB adapters otherwise hold every reply up to their latency timer (16 ms); a driver
    // without the setting (a pseudo-terminal, say) is fine as it is.
    serial_struct serial {};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
        serial.flags |= ASYNC_LOW_LATENCY;
        restore.clearLowLatency = ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
    }

    return std::unique_ptr<PosixSerialPort>(
        new PosixSerialPort(address, std::move(owned), baud, readTimeout, restore));
}

PosixSerialPort::PosixSerialPort(PortAddress address, UniqueFd fd, qint32 baud,
                                 std::chrono::milliseconds readTimeout, const Restore &restore)
    : address_(std::move(address)), fd_(std::move(fd)), baud_(baud), readTimeout_(readTimeout),
      restore_(restore)
{
}

PosixSerialPort::~PosixSerialPort()
{
    if (fd_.valid())
        restoreLine(fd_.get()); // the descriptor closes with fd_
}

// Undoes what open() did, as far as the device still lets it: a device that is gone refuses
// every call, which is no reason to keep its descriptor.
void PosixSerialPort::restoreLine(int fd) const
{
    if (restore_.clearLowLatency) {
        serial_struct serial {};
        if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
            serial.flags &= ~int(ASYNC_LOW_LATENCY);
            ::ioctl(fd, TIOCSSERIAL, &serial);
        }
    }
    ::tcsetattr(fd, TCSANOW, &restore_.settings);
    ::ioctl(fd, TIOCNXCL);
}

void PosixSerialPort::fail(const char *operation, int err) const
{
    const SerialError::Kind kind = SerialError::kindOf(err, true);
    if (kind == SerialError::Kind::Gone)
        gone(operation);
    throw SerialError(address_, QString::fromLatin1(operation), kind, err);
}

void PosixSerialPort::gone(const char *operation) const
{
    throw SerialError(address_, QString::fromLatin1(operation), SerialError::Kind::Gone, EIO,
                      SerialError::Cause::Disconnected);
}

void PosixSerialPort::notOpen(const char *operation) const
{
    throw SerialError(address_, QString::fromLatin1(operation), EBADF, SerialError::Cause::NotOpen);
}

int PosixSerialPort::fdOrThrow(const char *operation) const
{
    if (!fd_.valid())
        notOpen(operation);
    return fd_.get();
}

void PosixSerialPort::discardOutput()
{
    if (::tcflush(fdOrThrow("discard output"), TCOFLUSH) != 0)
        fail("discard output", errno);
}

void PosixSerialPort::discardInput()
{
    const int fd = fdOrThrow("discard input");
    aheadBegin_ = aheadEnd_ = 0;
    if (::tcflush(fd, TCIFLUSH) != 0)
        fail("discard input", errno);
}

void PosixSerialPort::discardAndWrite(const QByteArray &data)
{
    // Both queues in one call: a system call less in every exchange.
    const int fd = fdOrThrow("discard input");
    aheadBegin_ = aheadEnd_ = 0;
    if (::tcflush(fd, TCIOFLUSH) != 0)
        fail("discard input", errno);
    write(data);
}

void PosixSerialPort::discardUntilQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    const int fd = fdOrThrow("discard input");
    const auto end = Clock::now() + limit;
    for (;;) {
        if (::tcflush(fd, TCIFLUSH) != 0)
            fail("discard input", errno);
        pollfd p { fd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, pollTimeout(std::min(end, Clock::now() + quiet)));
        if (ready < 0 && errno != EINTR)
            fail("discard input", errno);
        if (ready == 0 || Clock::now() >= end)
            break;
        if (!(p.revents & POLLIN) && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            gone("discard input");
    }
    if (::tcflush(fd, TCIFLUSH) != 0)
        fail("discard input", errno);
}

void PosixSerialPort::write(const QByteArray &data)
{
    const int fd = fdOrThrow("write");
    // Generous: twice the wire time plus a second. Only a wedged driver gets near it.
    const auto deadline = Clock::now() + readTimeout_ + 2 * wireTime(data.size(), baud_);
    qint64 done = 0;
    while (done < data.size()) {
        const ssize_t r = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (r > 0) {
            done += r;
            continue;
        }
        const int err = r < 0 ? errno : EIO;
        if (err == EINTR)
            continue;
        if (err != EAGAIN)
            fail("write", err);
        pollfd p { fd, POLLOUT, 0 };
        const int ready = ::poll(&p, 1, pollTimeout(deadline));
        if (ready < 0 && errno != EINTR)
            fail("write", errno);
        if (ready == 0)
            fail("write", ETIMEDOUT);
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            gone("write");
    }
}

void PosixSerialPort::drain()
{
    const int fd = fdOrThrow("drain");
    // tcdrain() could block for ever on a stuck line; watching the output queue cannot. What is
    // queued needs its wire time, so that is waited once before looking again, not in naps.
    Clock::time_point deadline {};
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0)
            fail("drain", errno);
        if (queued <= 0) {
            drained_ = true;
            return;
        }
        const auto now = Clock::now();
        if (deadline == Clock::time_point {})
            deadline = now + readTimeout_ + 2 * wireTime(queued, baud_);
        else if (now >= deadline)
            fail("drain", ETIMEDOUT);
        const Clock::duration wait =
            std::max<std::chrono::microseconds>(wireTime(queued, baud_), std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, deadline - now));
    }
}

// Polls for nothing but the device's end: a hang-up, an error or a vanished node is reported
// whatever events are asked for, and bytes that come stay for the next read.
void PosixSerialPort::pause(std::chrono::milliseconds time, const StopToken &stop)
{
    const int fd = fdOrThrow("wait");
    const auto end = Clock::now() + time;
    while (!stop.requested()) {
        const auto now = Clock::now();
        if (now >= end)
            return;
        pollfd p { fd, 0, 0 };
        const int ready = ::poll(&p, 1, pollTimeout(std::min(end, now + kStopLook)));
        if (ready < 0 && errno != EINTR)
            fail("wait", errno);
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            gone("wait");
    }
}

void PosixSerialPort::read(QByteArray &buffer, int n)
{
    const int fd = fdOrThrow("read");
    buffer.resize(std::max(n, 0));
    if (n <= 0)
        return;
    int got = std::min(n, aheadEnd_ - aheadBegin_);
    std::memcpy(buffer.data(), ahead_ + aheadBegin_, size_t(got));
    aheadBegin_ += got;
    if (got == n)
        return;
    const auto deadline = Clock::now() + readTimeout_;
    // Bytes often wait already (the pair after a read-back's data): take them before polling,
    // unless the frame has only just left.
    bool tryRead = !drained_;
    drained_ = false;
    while (got < n) {
        if (tryRead) {
            // What is asked for, and a few bytes more into ahead_ (empty by now), so that the
            // reads that follow a read-back's data need no system call of their own.
            iovec parts[2] = { { buffer.data() + got, size_t(n - got) }, { ahead_, sizeof ahead_ } };
            const ssize_t r = ::readv(fd, parts, 2);
            if (r > 0) {
                const int wanted = n - got;
                got += std::min(int(r), wanted);
                aheadBegin_ = 0;
                aheadEnd_ = std::max(0, int(r) - wanted);
                continue;
            }
            if (r == 0)
                gone("read");
            if (errno != EINTR && errno != EAGAIN)
                fail("read", errno);
        }
        pollfd p { fd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, pollTimeout(deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            fail("read", errno);
        }
        if (ready == 0)
            break; // the time-out: a short read, not an error
        if (p.revents & POLLIN) {
            tryRead = true;
            continue;
        }
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
            gone("read");
        tryRead = false;
    }
    buffer.resize(got);
}

bool PosixSerialPort::inputWaiting()
{
    const int fd = fdOrThrow("read");
    if (aheadEnd_ > aheadBegin_)
        return true;
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0)
        fail("read", errno);
    return queued > 0;
}

// A record lock on the device beside our flock: the kernel's lock table, which every user may
// read, then shows with our pid what we do, a read lock for a read and a write lock for a change.
void PosixSerialPort::announceJob(PortJob job)
{
    if (!fd_.valid())
        return;
    struct flock lock {};
    lock.l_type = short(job == PortJob::None ? F_UNLCK : job == PortJob::Reading ? F_RDLCK : F_WRLCK);
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    // A device that takes no record locks shows no job, and is used all the same.
    ::fcntl(fd_.get(), F_SETLK, &lock);
}

void PosixSerialPort::close()
{
    restoreLine(fdOrThrow("close"));
    aheadBegin_ = aheadEnd_ = 0;
    // Closed here rather than by fd_, so that a failed close is reported.
    if (::close(fd_.release()) != 0 && errno != EINTR)
        fail("close", errno);
}
