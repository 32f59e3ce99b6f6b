#include "openfiles.h"

#include <dirent.h>
#include <sys/resource.h>

namespace {

long soft(const struct rlimit &limit)
{
    return limit.rlim_cur == RLIM_INFINITY ? -1 : long(limit.rlim_cur);
}

} // namespace

long raiseOpenFileLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return soft(limit);
}

long openFileLimit()
{
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? soft(limit) : -1;
}

int openDescriptors()
{
    // The folder's own descriptor is among the entries; ".", ".." are not descriptors.
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    int count = -1;
    // readdir races only on a stream that threads share, and this one is the function's own.
    while (const struct dirent *entry = ::readdir(dir)) // NOLINT(concurrency-mt-unsafe)
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count < 0 ? 0 : count;
}
