#include "pty.h"

#include <QElapsedTimer>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

PtyMaster::PtyMaster()
{
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0)
        throw std::runtime_error("no pseudo-terminal available");
    slavePath_ = QString::fromLocal8Bit(::ptsname(fd_));
}

PtyMaster::~PtyMaster()
{
    close();
}

void PtyMaster::write(const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::write(fd_, bytes.constData() + done, size_t(bytes.size() - done));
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
        pollfd p { fd_, POLLIN, 0 };
        if (::poll(&p, 1, int(timeoutMs - timer.elapsed())) <= 0 || !(p.revents & POLLIN))
            break;
        char buf[4096];
        const ssize_t r =
            ::read(fd_, buf, sizeof buf < size_t(n - out.size()) ? sizeof buf : size_t(n - out.size()));
        if (r <= 0)
            break;
        out.append(buf, int(r));
    }
    return out;
}

void PtyMaster::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}
