#pragma once

#include <QString>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Captures what the process writes to standard output (fd 1) or standard error (fd 2) from
// construction until text() is called.
class StreamCapture {
public:
    explicit StreamCapture(int fd) : fd_(fd)
    {
        flush();
        saved_ = ::dup(fd_);
        file_.open();
        ::dup2(file_.handle(), fd_);
    }
    ~StreamCapture() { restore(); }

    QString text()
    {
        restore();
        file_.seek(0);
        return QString::fromLocal8Bit(file_.readAll());
    }

private:
    void flush() { std::fflush(fd_ == 1 ? stdout : stderr); }
    void restore()
    {
        if (saved_ < 0)
            return;
        flush();
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }

    int fd_;
    int saved_ = -1;
    QTemporaryFile file_;
};
