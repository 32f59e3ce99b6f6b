#include "signalwatcher.h"

#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kWatched[] = { SIGINT, SIGTERM, SIGHUP };

int pipeFds[2] = { -1, -1 };
std::atomic_int writeEnd { -1 };

void onSignal(int signalNumber)
{
    const int fd = writeEnd.load();
    // The watcher is gone: the program is on its way out, and a signal ends it at once, as a
    // second one does while it watches. The default action would end it by the signal instead
    // of with its code.
    if (fd < 0)
        ::_exit(128 + signalNumber);
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] ssize_t r = ::write(fd, &byte, 1);
    errno = savedErrno;
}

sigset_t watchedSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : kWatched)
        sigaddset(&set, s);
    return set;
}

} // namespace

void SignalWatcher::holdSignals()
{
    const sigset_t set = watchedSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(QObject *parent) : QObject(parent)
{
    if (pipeFds[0] >= 0)
        throw std::logic_error("one SignalWatcher per process");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pipeFds) != 0)
        throw std::runtime_error("cannot make the signal socket pair");
    writeEnd.store(pipeFds[1]);
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalWatcher::drain);

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kWatched)
        ::sigaction(s, &sa, nullptr);
    const sigset_t set = watchedSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    writeEnd.store(-1);
    delete notifier_;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void SignalWatcher::drain()
{
    unsigned char byte = 0;
    while (::read(pipeFds[0], &byte, 1) == 1)
        Q_EMIT caught(int(byte), ++count_);
}
