#pragma once

// What each run of orvik-flash with --json printed, kept in the build tree for the suite's last
// entry (tests/validate_json_runs.py), which holds every object against
// docs/orvik-flash-events.schema.json and checks that the run ended with its result, whose exit
// is the process's exit code.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QtTest>

#include <atomic>

#include <unistd.h>

// `exitCode`: the process's, or -1 when it did not end by itself (killed by the test, crashed or
// still running), whose output then need not end with a result. Runs without --json are not kept.
inline void keepJsonRun(const QStringList &arguments, const QByteArray &out, int exitCode)
{
    if (!arguments.contains(QStringLiteral("--json")))
        return;
    static std::atomic_int count { 0 };
    const QString folder = QStringLiteral(ORVIK_JSON_RUNS);
    QDir().mkpath(folder);
    QString test = QCoreApplication::applicationName();
    if (const char *function = QTest::currentTestFunction())
        test += QLatin1Char('/') + QLatin1String(function);
    if (const char *row = QTest::currentDataTag())
        test += QLatin1Char('/') + QString::fromUtf8(row);
    const QJsonObject head { { "test", test },
                             { "arguments", QJsonArray::fromStringList(arguments) },
                             { "exit", exitCode < 0 ? QJsonValue() : QJsonValue(exitCode) } };
    QFile file(QStringLiteral("%1/%2-%3-%4.run")
                   .arg(folder, QCoreApplication::applicationName())
                   .arg(::getpid())
                   .arg(count++));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        qFatal("cannot keep a JSON run in %s", qPrintable(file.fileName()));
    file.write(QJsonDocument(head).toJson(QJsonDocument::Compact) + '\n' + out);
}

// The same for a process that has been waited for: `out`, all it printed on standard output.
inline void keepJsonRun(const QProcess &process, const QByteArray &out)
{
    const bool ended = process.state() == QProcess::NotRunning &&
                       process.exitStatus() == QProcess::NormalExit &&
                       process.error() != QProcess::FailedToStart;
    keepJsonRun(process.arguments(), out, ended ? process.exitCode() : -1);
}
