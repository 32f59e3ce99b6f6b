#include "filebudget.h"

#include "platform/openfiles.h"

#include <unistd.h>

namespace {

// How the hard limit on open files is raised, by the user who reads it: root raises its own in
// the shell that starts orvik-flash; anyone else's only root can raise.
QString raiseFiles(long needed)
{
    if (::geteuid() == 0)
        return QStringLiteral(
                   "raise it (ulimit -Hn %1 in the shell that starts orvik-flash, or LimitNOFILE= for "
                   "a service)")
            .arg(needed);
    return QStringLiteral(
        "only root can raise it (nofile in /etc/security/limits.conf, then log in again, or "
        "LimitNOFILE= for a service)");
}

} // namespace

QString filesShortFor(int radios, long limit)
{
    if (limit < 0)
        return {};
    const long needed = long(openDescriptors()) + long(radios) * kFilesPerRadio + kFilesSpare;
    if (needed <= limit)
        return {};
    return QStringLiteral("%1 radios at once need about %2 open files, but this process may open only %3 "
                          "(its hard limit): %4, or flash fewer radios at once")
        .arg(radios)
        .arg(needed)
        .arg(limit)
        .arg(raiseFiles(needed));
}

QString filesShortToStart(long limit)
{
    return QStringLiteral("this process may open only %1 files (its hard limit), and orvik-flash needs at "
                          "least %2: %3")
        .arg(limit)
        .arg(kFilesToStart)
        .arg(raiseFiles(kFilesToStart));
}

// Root is held to no such limit (threadLimit()): only another user reads this.
QString threadsShortFor(int radios, long limit, long running)
{
    if (limit < 0)
        return {};
    const long needed = long(radios) * kThreadsPerRadio + kThreadsSpare;
    if (running + needed <= limit)
        return {};
    return QStringLiteral(
               "%1 radios at once need about %2 more threads, but this user may run only %3 "
               "processes and threads (its hard limit, ulimit -Hu) and runs %4 already: only root "
               "can raise it (nproc in /etc/security/limits.conf, then log in again, or LimitNPROC= "
               "for a service), or flash fewer radios at once")
        .arg(radios)
        .arg(needed)
        .arg(limit)
        .arg(running);
}
