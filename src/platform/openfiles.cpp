/*
 * Reads and raises the process's soft limits on open files and on the real user's processes, and
 * counts what is in use now from /proc, so that a caller can compare use with the limit before it
 * starts more. Both limits go through the same read and raise helpers, and the counts read /proc
 * afresh on each call, giving 0 when it cannot be opened.
 */
#include "openfiles.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long soft(const struct rlimit &limit)
{
    // RLIM_INFINITY becomes -1, the callers' sign for no limit.
    return limit.rlim_cur == RLIM_INFINITY ? -1 : long(limit.rlim_cur);
}

long limitOf(int resource)
{
    struct rlimit limit {};
    return ::getrlimit(resource, &limit) == 0 ? soft(limit) : -1;
}

long raiseLimit(int resource)
{
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) != 0)
        return -1;
    // When setrlimit fails, the soft limit still in force is returned, not the hard one.
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(resource, &raised) == 0)
            limit = raised;
    }
    return soft(limit);
}

} // namespace

long raiseOpenFileLimit()
{
    return raiseLimit(RLIMIT_NOFILE);
}

long openFileLimit()
{
    return limitOf(RLIMIT_NOFILE);
}

int openDescriptors()
{
    // The folder's own descriptor is among the entries; ".", ".." are not descriptors.
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 0;
    // Starts at -1 so that the stream's own descriptor is not counted: entries 0, 1, 2 and the
    // stream's 3 give 3.
    int count = -1;
    // readdir races only on a stream that threads share, and this one is the function's own.
    while (const struct dirent *entry = ::readdir(dir)) // NOLINT(concurrency-mt-unsafe)
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count < 0 ? 0 : count;
}

void raiseThreadLimit()
{
    raiseLimit(RLIMIT_NPROC);
}

long threadLimit()
{
    return ::getuid() == 0 ? -1 : limitOf(RLIMIT_NPROC);
}

long userThreads()
{
    DIR *dir = ::opendir("/proc");
    if (!dir)
        return 0;
    const auto uid = ::getuid();
    long threads = 0;
    char path[sizeof "/proc//status" + sizeof(dirent::d_name)];
    char line[256];
    while (const struct dirent *entry =
               ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe): the function's own stream
        // Only entries that begin with a digit are processes; ours is set from the Uid: line
        // before Threads: is reached, and reading stops there.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
        std::FILE *status = std::fopen(path, "re");
        if (!status)
            continue; // gone meanwhile
        bool ours = false;
        while (std::fgets(line, sizeof line, status)) {
            if (std::strncmp(line, "Uid:", 4) == 0)
                ours = std::strtoul(line + 4, nullptr, 10) == uid; // the real uid comes first
            else if (std::strncmp(line, "Threads:", 8) == 0) {
                if (ours)
                    threads += std::strtol(line + 8, nullptr, 10);
                break;
            }
        }
        std::fclose(status);
    }
    ::closedir(dir);
    return threads;
}
