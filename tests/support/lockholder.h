#pragma once

#include <QProcess>
#include <QString>

// Another process that holds `path`'s exclusive flock, as a writer that hangs would, until
// release() or the end of scope. util-linux's flock(1) takes the lock and keeps it while cat
// waits for its standard input.
struct OtherProcessLock {
    explicit OtherProcessLock(const QString &path)
    {
        process.start(QStringLiteral("flock"), { path, QStringLiteral("sh"), QStringLiteral("-c"),
                                                 QStringLiteral("echo locked; exec cat") });
        locked = process.waitForReadyRead(5000) && process.readLine().trimmed() == "locked";
    }
    ~OtherProcessLock() { release(); }
    OtherProcessLock(const OtherProcessLock &) = delete;
    OtherProcessLock &operator=(const OtherProcessLock &) = delete;

    void release()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished(5000);
    }

    QProcess process;
    bool locked = false;
};
