#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>

// orvik-radio-sim in its own process, stopped and awaited when it goes out of scope. `runtime`,
// when given, is the XDG_RUNTIME_DIR it registers in. The including test defines ORVIK_BIN.
struct SimProcess {
    explicit SimProcess(QStringList options, const QString &dump = {}, const QString &runtime = {})
    {
        if (!dump.isEmpty())
            options << "--dump" << dump;
        if (!runtime.isEmpty()) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_RUNTIME_DIR", runtime);
            process.setProcessEnvironment(env);
        }
        process.start(QStringLiteral(ORVIK_BIN "/orvik-radio-sim"), options);
        // It names its port once it is listed: seconds, for a sanitizer build on a busy machine.
        if (process.waitForReadyRead(30000))
            port = QString::fromLocal8Bit(process.readLine()).trimmed();
    }
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    void stop(int signalNumber = SIGTERM)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process.processId()), signalNumber);
        process.waitForFinished(5000);
    }

    QProcess process;
    QString port; // the pseudo-terminal's path
};
