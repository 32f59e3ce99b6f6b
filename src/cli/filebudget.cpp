#include "filebudget.h"

#include "platform/openfiles.h"

QString filesShortFor(int radios, long limit)
{
    if (limit < 0)
        return {};
    const long needed = long(openDescriptors()) + long(radios) * kFilesPerRadio + kFilesSpare;
    if (needed <= limit)
        return {};
    return QStringLiteral("%1 radios at once need about %2 open files, but this process may open only %3 "
                          "(its hard limit): raise it (ulimit -Hn, or LimitNOFILE= for a service) or "
                          "flash fewer radios at once")
        .arg(radios)
        .arg(needed)
        .arg(limit);
}

QString filesShortToStart(long limit)
{
    return QStringLiteral("this process may open only %1 files (its hard limit), and orvik-flash needs at "
                          "least %2: raise it (ulimit -Hn, or LimitNOFILE= for a service)")
        .arg(limit)
        .arg(kFilesToStart);
}

QString threadsShortFor(int radios, long limit, long running)
{
    if (limit < 0)
        return {};
    const long needed = long(radios) * kThreadsPerRadio + kThreadsSpare;
    if (running + needed <= limit)
        return {};
    return QStringLiteral("%1 radios at once need about %2 more threads, but this user may run only %3 "
                          "processes and threads (its hard limit, ulimit -Hu) and runs %4 already: raise it "
                          "(LimitNPROC= for a service) or flash fewer radios at once")
        .arg(radios)
        .arg(needed)
        .arg(limit)
        .arg(running);
}
