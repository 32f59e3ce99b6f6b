#pragma once

#include <QByteArray>
#include <QString>

#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Another process that has a pseudo-terminal's slave open without a lock, as a terminal program
// or cat has it: from construction, once `ready`, until destruction. With `exclusive` it sets
// exclusive mode too (TIOCEXCL, which root's opens ignore); with a `masterFd` it also holds the
// master side, as a simulated radio holds its own line. Its command name is "pty-opener". The
// child does only what is safe after a fork in a threaded program.
class PtyOpener {
public:
    explicit PtyOpener(const QString &slave, bool exclusive = false, int masterFd = -1)
    {
        const QByteArray path = slave.toLocal8Bit();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Nothing of the test's but the pipe, as 3, and the master, if asked for, as 4.
            const int pipe = ::fcntl(ready[1], F_DUPFD, 100);
            const int master = masterFd >= 0 ? ::fcntl(masterFd, F_DUPFD, 100) : -1;
            ::dup2(pipe, 3);
            if (master >= 0)
                ::dup2(master, 4);
            ::close_range(master >= 0 ? 5 : 4, ~0U, 0);
            const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0 || (exclusive && ::ioctl(fd, TIOCEXCL) != 0))
                ::_exit(1);
            ::prctl(PR_SET_NAME, "pty-opener");
            if (::write(3, "1", 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~PtyOpener()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PtyOpener(const PtyOpener &) = delete;
    PtyOpener &operator=(const PtyOpener &) = delete;

    bool ready() const { return ready_; }
    qint64 pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};
