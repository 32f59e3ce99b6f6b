#pragma once

// A PostgreSQL server of the test's own: initdb into a temporary folder, listening on a Unix
// socket in that folder only (no TCP), trust for the one role it makes, started with pg_ctl and
// stopped when the object goes. The server refuses to run as root, so as root it runs as the
// unprivileged user nobody. Debian's binaries are found under /usr/lib/postgresql/VERSION/bin.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

namespace pgtest {

inline QString binaries()
{
    QStringList versions =
        QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString &a, const QString &b) { return a.toInt() > b.toInt(); });
    for (const QString &version : versions)
        if (QFile::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/pg_ctl").arg(version)))
            return QStringLiteral("/usr/lib/postgresql/%1/bin").arg(version);
    return {};
}

class Server {
public:
    Server() : bin_(binaries())
    {
        if (bin_.isEmpty()) {
            error = QStringLiteral(
                "no PostgreSQL server under /usr/lib/postgresql (scripts/install-deps installs it)");
            return;
        }
        if (::geteuid() == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody) {
                error = QStringLiteral("running as root, and there is no user nobody to run the server as");
                return;
            }
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
            if (::chown(QFile::encodeName(dir_.path()).constData(), uid_, gid_) != 0) {
                error = QStringLiteral("cannot give %1 to nobody").arg(dir_.path());
                return;
            }
        }
        if (!as({ bin_ + "/initdb", "-D", data(), "-U", "orvik", "--auth=trust", "--no-sync", "-E", "UTF8",
                  "--locale=C" }))
            return;
        start();
    }
    ~Server() { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool start()
    {
        resume();
        return running_ = as(
                   { bin_ + "/pg_ctl", "-D", data(), "-l", dir_.filePath("log"), "-w", "-t", "60", "-o",
                     QStringLiteral("-k %1 -c listen_addresses= -c fsync=off").arg(dir_.path()), "start" });
    }
    bool stop()
    {
        if (!running_)
            return true;
        resume();
        running_ = false;
        return as({ bin_ + "/pg_ctl", "-D", data(), "-m", "fast", "-w", "-t", "60", "stop" });
    }
    // Every process of the server stops where it is, as a stalled machine's would, until resume().
    void pause() { signalAll(SIGSTOP); }
    void resume() { signalAll(SIGCONT); }

    // A connection URI of database `db` for orvik-flash.
    QString uri(const QString &db = QStringLiteral("postgres")) const
    {
        return QStringLiteral("postgresql:///%1?host=%2&user=orvik").arg(db, dir_.path());
    }
    // A new, empty database; its URI.
    QString newDatabase(const QString &name)
    {
        query(QStringLiteral("CREATE DATABASE %1").arg(name));
        return uri(name);
    }
    // The rows of `sql`, each value as text ("" for null); a failed statement warns and gives none.
    QList<QStringList> query(const QString &sql, const QString &db = QStringLiteral("postgres")) const
    {
        QList<QStringList> rows;
        PGconn *conn =
            PQconnectdb(QStringLiteral("host=%1 user=orvik dbname=%2").arg(dir_.path(), db).toUtf8());
        PGresult *result = PQexec(conn, sql.toUtf8().constData());
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            qWarning("%s: %s", qPrintable(sql), PQerrorMessage(conn));
        for (int r = 0; r < PQntuples(result); ++r) {
            QStringList row;
            for (int c = 0; c < PQnfields(result); ++c)
                row.append(QString::fromUtf8(PQgetvalue(result, r, c)));
            rows.append(row);
        }
        PQclear(result);
        PQfinish(conn);
        return rows;
    }
    // The one value of `sql`'s first row.
    QString value(const QString &sql, const QString &db = QStringLiteral("postgres")) const
    {
        const QList<QStringList> rows = query(sql, db);
        return rows.isEmpty() || rows.first().isEmpty() ? QString() : rows.first().first();
    }

    QString error; // why the server is not there; empty when it runs

private:
    QString data() const { return dir_.filePath("data"); }

    // A program as the server's user; false, with `error` said, when it fails.
    bool as(const QStringList &command)
    {
        QProcess p;
        QStringList args = command;
        QString program = args.takeFirst();
        if (::geteuid() == 0) {
            args = QStringList { QStringLiteral("--reuid=%1").arg(uid_),
                                 QStringLiteral("--regid=%1").arg(gid_), "--clear-groups", program } +
                   args;
            program = QStringLiteral("setpriv");
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LC_ALL", "C");
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(dir_.path());
        p.start(program, args);
        if (!p.waitForFinished(90000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            error = QStringLiteral("%1 failed: %2%3")
                        .arg(command.first(), QString::fromLocal8Bit(p.readAllStandardError()),
                             QString::fromLocal8Bit(p.readAllStandardOutput()));
            return false;
        }
        return true;
    }

    // The server's processes: the postmaster and its children.
    void signalAll(int signalNumber)
    {
        QFile pidFile(dir_.filePath("data/postmaster.pid"));
        if (!pidFile.open(QIODevice::ReadOnly))
            return;
        const pid_t postmaster = pid_t(pidFile.readLine().trimmed().toInt());
        if (postmaster <= 0)
            return;
        for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = stat.readAll();
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields.at(1).toInt() == postmaster)
                ::kill(pid_t(entry.toInt()), signalNumber);
        }
        ::kill(postmaster, signalNumber);
    }

    QString bin_;
    QTemporaryDir dir_ { QDir::tempPath() + QStringLiteral("/orvik-pg-XXXXXX") };
    uid_t uid_ = ::geteuid();
    gid_t gid_ = ::getegid();
    bool running_ = false;
};

} // namespace pgtest
