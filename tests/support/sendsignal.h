#pragma once

#include <QElapsedTimer>
#include <QFile>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

// Sends `signal` to process `pid` and returns once the process has taken it, that is once it is
// no longer pending, or the process is gone: a second signal of a kind that comes while the first
// is still pending is merged into it, so that "twice" would be once. False for no process, or
// after `timeoutMs`.
inline bool sendSignal(pid_t pid, int signal, int timeoutMs = 10000)
{
    // 0 is what QProcess::processId() gives once the process has ended, and kill(0) would signal
    // this whole process group: under ctest, every test of the run and their programs.
    if (pid <= 0 || ::kill(pid, signal) != 0)
        return false;
    const QString status = QStringLiteral("/proc/%1/status").arg(pid);
    const quint64 bit = quint64(1) << (signal - 1);
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QFile f(status);
        if (!f.open(QIODevice::ReadOnly))
            return true; // gone
        bool pending = false;
        bool zombie = false;
        for (const QByteArray &line : f.readAll().split('\n')) {
            // The process's pending set ("ShdPnd", where kill() puts it) and its main thread's.
            if (line.startsWith("ShdPnd:") || line.startsWith("SigPnd:"))
                pending = pending || (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit);
            if (line.startsWith("State:"))
                zombie = line.contains("zombie");
        }
        if (!pending || zombie)
            return true;
        // Without the event loop: a QProcess that saw its process end here would have nothing
        // left for the caller's waitForFinished().
        ::usleep(2000);
    }
    return false;
}
