/*
 * Opens a fresh pseudo-terminal master, writes to it and reads from it in blocking loops, and
 * measures the input waiting at the slave by finding one of this process's open files that points
 * at the slave's path. Construction throws when no pseudo-terminal can be made, and close() drops
 * the master.
 */
#include "pty.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

PtyMaster::PtyMaster()
{
    fd_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // grantpt and unlockpt must both succeed before the slave path can be opened; any failure
    // throws, so a constructed PtyMaster always holds a usable master.
    if (!fd_.valid() || ::grantpt(fd_.get()) != 0 || ::unlockpt(fd_.get()) != 0)
        throw std::runtime_error("no pseudo-terminal available");
    slavePath_ = QString::fromLocal8Bit(::ptsname(fd_.get()));
}

void PtyMaster::write(const QByteArray &bytes)
{
    qint64 done = 0;
    // A short write resumes from `done`; a zero or failed write throws rather than looping.
    while (done < bytes.size()) {
        const ssize_t r = ::write(fd_.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (r <= 0)
            throw std::runtime_error("pty write failed");
        done += r;
    }
}

QByteArray PtyMaster::read(int n, int timeoutMs)
{
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (out.size() < n && timer.elapsed() < timeoutMs) {
        pollfd p { fd_.get(), POLLIN, 0 };
        // Each poll waits only for what is left of timeoutMs; a timeout, an error, or a wake-up
        // without input ends the read with whatever has come so far.
        if (::poll(&p, 1, int(timeoutMs - timer.elapsed())) <= 0 || !(p.revents & POLLIN))
            break;
        char buf[4096];
        // Asks for no more than the bytes still wanted, capped by the 4096-byte buffer, so out
        // never grows past n.
        const ssize_t r =
            ::read(fd_.get(), buf, sizeof buf < size_t(n - out.size()) ? sizeof buf : size_t(n - out.size()));
        if (r <= 0)
            break;
        out.append(buf, int(r));
    }
    return out;
}

void PtyMaster::close()
{
    fd_.reset();
}

int PtyMaster::bytesWaitingAtSlave() const
{
    const QString fds = QStringLiteral("/proc/self/fd");
    // The entries of /proc/self/fd are symbolic links, which QDir lists only under System; the
    // first one whose target is the slave path is queried with FIONREAD.
    for (const QString &fd : QDir(fds).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        if (QFile::symLinkTarget(fds + QLatin1Char('/') + fd) != slavePath_)
            continue;
        int waiting = 0;
        if (::ioctl(fd.toInt(), FIONREAD, &waiting) == 0)
            return waiting;
    }
    return -1;
}
