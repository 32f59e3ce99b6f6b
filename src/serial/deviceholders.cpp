#include "deviceholders.h"

#include "platform/uniquefd.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The kernel's numbers: pseudo-terminal slaves have these majors, and every master is opened
// through the multiplexer 5:2 (/dev/ptmx or /dev/pts/ptmx).
constexpr unsigned kPtySlaveFirstMajor = 136;
constexpr unsigned kPtySlaveLastMajor = 143;
const dev_t kPtyMultiplexer = makedev(5, 2);

// A slave's number on its devpts instance, as a master's fdinfo gives it ("tty-index").
long ptyIndex(dev_t rdev)
{
    return long(major(rdev) - kPtySlaveFirstMajor) * 256 + long(minor(rdev));
}

// Calls `f` with each name in the directory open at `dir`, "." and ".." left out. getdents64
// rather than readdir: the scan runs on many threads at once.
template <typename F> void forEachName(int dir, F f)
{
    alignas(dirent64) char buffer[16384];
    for (;;) {
        const ssize_t n = ::getdents64(dir, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            at += entry->d_reclen;
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                f(name);
        }
    }
}

long numberIn(const char *name)
{
    char *end = nullptr;
    const long value = std::strtol(name, &end, 10);
    return end != name && *end == '\0' ? value : -1;
}

// The "tty-index:" of a master's fdinfo; -1 when it has none (kernels before 4.14).
long masterIndex(int fdinfoDir, const char *fd)
{
    UniqueFd info(::openat(fdinfoDir, fd, O_RDONLY | O_CLOEXEC));
    if (!info.valid())
        return -1;
    char text[512];
    const ssize_t n = ::read(info.get(), text, sizeof text - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char *at = std::strstr(text, "tty-index:");
    return at ? std::strtol(at + std::strlen("tty-index:"), nullptr, 10) : -1;
}

// Every character device that another process has open, and the masters it holds.
struct Look {
    struct Open {
        qint64 pid;
        dev_t rdev;
        dev_t fs; // the file system of the node it was opened by: a devpts instance for a pty
    };
    std::vector<Open> opens;
    // pid, the slave's index; -1 where the kernel does not say (before 4.14): any of its slaves
    std::vector<std::pair<qint64, long>> masters;
    bool hidden = false;
};

void lookAtProcess(Look &look, int proc, const char *pidName, qint64 pid)
{
    const std::string fdPath = std::string(pidName) + "/fd";
    UniqueFd fds(::openat(proc, fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds.valid()) {
        if (errno == EACCES || errno == EPERM)
            look.hidden = true;
        return; // or it has just ended
    }
    UniqueFd fdinfo;
    forEachName(fds.get(), [&](const char *fd) {
        struct stat target {};
        // Follows the descriptor's link to what it has open, whatever name it was opened by.
        if (::fstatat(fds.get(), fd, &target, 0) != 0 || !S_ISCHR(target.st_mode))
            return;
        if (target.st_rdev != kPtyMultiplexer) {
            look.opens.push_back({ pid, target.st_rdev, target.st_dev });
            return;
        }
        if (!fdinfo.valid())
            fdinfo.reset(::openat(proc, (std::string(pidName) + "/fdinfo").c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        look.masters.emplace_back(pid, fdinfo.valid() ? masterIndex(fdinfo.get(), fd) : -1);
    });
}

Look lookAtProc()
{
    Look look;
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.valid())
        return look;
    const qint64 self = ::getpid();
    forEachName(proc.get(), [&](const char *name) {
        const long pid = numberIn(name);
        if (pid > 0 && pid != self)
            lookAtProcess(look, proc.get(), name, pid);
    });
    return look;
}

// The looks, shared: whoever finds none under way begins one; whoever finds one under way waits
// for it to end and then for the next, which begins after the caller came.
class Looks {
public:
    std::shared_ptr<const Look> fresh()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const quint64 wanted = begun_ + 1;
        while (ended_ < wanted) {
            if (running_) {
                changed_.wait(lock);
                continue;
            }
            running_ = true;
            const quint64 number = ++begun_;
            lock.unlock();
            std::shared_ptr<const Look> look;
            try {
                look = std::make_shared<const Look>(lookAtProc());
            } catch (...) {
                lock.lock();
                running_ = false;
                changed_.notify_all();
                throw;
            }
            lock.lock();
            running_ = false;
            ended_ = number;
            latest_ = std::move(look);
            changed_.notify_all();
        }
        return latest_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false;
    quint64 begun_ = 0;
    quint64 ended_ = 0;
    std::shared_ptr<const Look> latest_;
};

Looks &looks()
{
    static Looks shared;
    return shared;
}

// Whether `pid` holds the device of `node` now other than through this process's open file
// `ownFd`: a child that another thread has just forked shares every descriptor of ours until its
// exec closes them. When the kernel cannot compare two descriptors, each counts as another's.
bool holdsApartFrom(qint64 pid, const struct stat &node, int ownFd)
{
    const std::string fdPath = "/proc/" + std::to_string(pid) + "/fd";
    UniqueFd fds(::open(fdPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds.valid())
        return errno == EACCES || errno == EPERM; // gone, or not ours to look into
    bool apart = false;
    const pid_t self = ::getpid();
    forEachName(fds.get(), [&](const char *fd) {
        struct stat target {};
        if (apart || ::fstatat(fds.get(), fd, &target, 0) != 0 || !sameDevice(target, node))
            return;
        const long number = numberIn(fd);
        apart = number < 0 || ::syscall(SYS_kcmp, self, pid_t(pid), KCMP_FILE, ownFd, number) != 0;
    });
    return apart;
}

} // namespace

bool isPseudoTerminalSlave(dev_t rdev)
{
    return major(rdev) >= kPtySlaveFirstMajor && major(rdev) <= kPtySlaveLastMajor;
}

bool sameDevice(const struct stat &a, const struct stat &b)
{
    if (S_ISCHR(a.st_mode) != S_ISCHR(b.st_mode))
        return false;
    if (!S_ISCHR(a.st_mode))
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return a.st_rdev == b.st_rdev && (!isPseudoTerminalSlave(a.st_rdev) || a.st_dev == b.st_dev);
}

DeviceOpeners otherOpeners(const struct stat &node, int ownFd)
{
    DeviceOpeners found;
    if (!S_ISCHR(node.st_mode))
        return found;
    const std::shared_ptr<const Look> look = looks().fresh();
    found.hidden = look->hidden;
    for (const Look::Open &open : look->opens) {
        if (open.rdev != node.st_rdev || (isPseudoTerminalSlave(node.st_rdev) && open.fs != node.st_dev))
            continue;
        const long index = ptyIndex(node.st_rdev);
        const bool otherEnd =
            isPseudoTerminalSlave(node.st_rdev) &&
            std::any_of(look->masters.begin(), look->masters.end(), [&](const std::pair<qint64, long> &m) {
                return m.first == open.pid && (m.second == index || m.second < 0);
            });
        if (!otherEnd && !found.pids.contains(open.pid) &&
            (ownFd < 0 || holdsApartFrom(open.pid, node, ownFd)))
            found.pids.append(open.pid);
    }
    std::sort(found.pids.begin(), found.pids.end());
    return found;
}
