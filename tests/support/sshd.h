#pragma once

// A real OpenSSH server on loopback for the tests of ssh:// ports: its own host key and an
// authorised key made for the test; it logs in as whoever runs the suite, and its sessions find
// the built orvik-flash on their PATH. The including test defines ORVIK_BIN.
#include "support/loopback.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sshtest {

inline const QString sshdProgram = QStringLiteral("/usr/sbin/sshd"); // sshd wants its absolute path

inline bool writeText(const QString &path, const QString &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) == text.toUtf8().size();
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QString keygen(const QString &path)
{
    QProcess p;
    p.start("ssh-keygen", { "-q", "-t", "ed25519", "-N", "", "-C", "orvik-test", "-f", path });
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return QStringLiteral("ssh-keygen failed: %1").arg(QString::fromLocal8Bit(p.readAllStandardError()));
    return {};
}

// sshd on a free loopback port, and an ssh client configuration that reaches it as the host
// "radio-host", until destroyed.
struct Sshd {
    Sshd() : port(freeLoopbackPort())
    {
        const QString d = dir.path();
        for (const char *key : { "host_key", "user_key" })
            if (error = keygen(dir.filePath(key)); !error.isEmpty())
                return;
        QFile::copy(dir.filePath("user_key.pub"), dir.filePath("authorized_keys"));
        const passwd *me = ::getpwuid(::geteuid());
        user = QString::fromLocal8Bit(me ? me->pw_name : "root");
        writeText(
            dir.filePath("sshd_config"),
            QStringLiteral("Port %1\nListenAddress 127.0.0.1\nHostKey %2/host_key\nPidFile %2/sshd.pid\n"
                           "AuthorizedKeysFile %2/authorized_keys\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                           "PermitRootLogin prohibit-password\nLogLevel ERROR\n"
                           "SetEnv PATH=%3:/usr/local/bin:/usr/bin:/bin\n")
                .arg(port)
                .arg(d, QStringLiteral(ORVIK_BIN)));
        writeText(dir.filePath("ssh_config"),
                  QStringLiteral("Host radio-host\n  HostName 127.0.0.1\n  Port %1\n"
                                 "Host *\n  User %3\n  IdentityFile %2/user_key\n  IdentitiesOnly yes\n"
                                 "  UserKnownHostsFile %2/known_hosts\n  GlobalKnownHostsFile /dev/null\n"
                                 "  StrictHostKeyChecking yes\n  LogLevel ERROR\n")
                      .arg(port)
                      .arg(d, user));
        writeText(dir.filePath("known_hosts"), QStringLiteral("[127.0.0.1]:%1 ").arg(port) +
                                                   QString::fromUtf8(readAll(dir.filePath("host_key.pub"))));
        // As root, sshd insists on its privilege separation directory.
        if (::geteuid() == 0)
            ::mkdir("/run/sshd", 0755);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(sshdProgram, { "-D", "-e", "-f", dir.filePath("sshd_config") });
        // sshd writes its pid file once it listens; a connection to find out would be one that
        // it logs as closed before the key exchange.
        QElapsedTimer clock;
        clock.start();
        while (readAll(dir.filePath("sshd.pid")).trimmed().isEmpty() && clock.elapsed() < 10000 &&
               process.state() != QProcess::NotRunning)
            QTest::qWait(20);
        if (process.state() == QProcess::NotRunning || readAll(dir.filePath("sshd.pid")).trimmed().isEmpty())
            error = QStringLiteral("sshd did not start on port %1").arg(port);
    }
    ~Sshd()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }
    // orvik-flash's environment: the ssh client with this configuration, and what else is given.
    // A PATH of its own, as a login gives it: the one inherited may hold folders of another user
    // (root's, after runuser), which this user cannot search.
    QProcessEnvironment environment(const QString &remoteFlash = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
        env.insert("ORVIK_SSH", QStringLiteral("ssh -F %1").arg(dir.filePath("ssh_config")));
        if (!remoteFlash.isEmpty())
            env.insert("ORVIK_REMOTE_FLASH", remoteFlash);
        return env;
    }

    QTemporaryDir dir;
    int port;
    QString user;
    QString error;
    QProcess process;
};

} // namespace sshtest

using sshtest::Sshd;
using sshtest::sshdProgram;
