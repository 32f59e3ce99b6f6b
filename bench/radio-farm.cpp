// Many simulated radios behind raw TCP on loopback, as a rack of serial servers would export them:
// one listening port per radio, every line paced at the given baud rate in both directions, all
// served by one thread. For bench/flash's many-radios figure.
//
// Usage: orvik-radio-farm COUNT [BAUD] [FLASH_BYTES]
// Prints one URL per radio (socket://127.0.0.1:PORT), then "ready"; serves until its standard
// input closes, then prints "frames=N rss_kib=K late_us=L turnaround_us=T": bootloader frames
// answered, peak resident set, how late a reply left on average against its wire time (the farm's
// own lag), and how long on average the client took from a reply to its next frame.

#include "radiomodel.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <queue>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Radio {
    explicit Radio(const RadioOptions &options) : model(options) {}
    int listener = -1;
    int fd = -1;
    RadioModel model;
    double rxFree = 0;                                  // when the line's receive side is next idle
    double txFree = 0;                                  // when its transmit side is
    std::deque<std::pair<double, QByteArray>> outgoing; // replies and when their last byte is through
    double lastSent = -1;                               // the last reply, until the next frame comes
};

struct Lags {
    double late = 0;
    long long replies = 0;
    double turnaround = 0;
    long long turns = 0;
};

struct Due {
    double at;
    size_t radio;
    bool operator>(const Due &o) const { return at > o.at; }
};

const Clock::time_point start = Clock::now();

double now()
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "orvik-radio-farm: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void sendAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (r <= 0)
            return; // the client went away; its line is closed on the next read
        done += r;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: orvik-radio-farm COUNT [BAUD] [FLASH_BYTES]\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const int baud = argc > 2 ? std::atoi(argv[2]) : 115200;
    const long long flashBytes = argc > 3 ? std::atoll(argv[3]) : 1024 * 1024;
    if (count < 1 || count > 4096 || baud < 1 || flashBytes < 1) {
        std::fprintf(stderr, "orvik-radio-farm: COUNT 1 to 4096, BAUD and FLASH_BYTES above 0\n");
        return 2;
    }
    const double byteTime = 10.0 / baud;
    RadioOptions options;
    options.startInBootloader = true;
    options.flashSize = flashBytes; // the simulator's 16 MiB each would not fit 256 times

    std::vector<Radio> radios;
    radios.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        radios.emplace_back(options);
        Radio &radio = radios.back();
        radio.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (radio.listener < 0 ||
            ::bind(radio.listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(radio.listener, 1) != 0)
            fail("listen");
        socklen_t length = sizeof address;
        ::getsockname(radio.listener, reinterpret_cast<sockaddr *>(&address), &length);
        std::printf("socket://127.0.0.1:%d\n", ntohs(address.sin_port));
    }
    std::printf("ready\n");
    std::fflush(stdout);

    // epoll: with hundreds of lines, one poll() over all of them at every reply would cost more
    // than the radios themselves.
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        fail("epoll");
    auto watch = [ep](int fd, uint64_t tag) {
        epoll_event e {};
        e.events = EPOLLIN;
        e.data.u64 = tag;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0)
            fail("epoll_ctl");
    };
    const uint64_t kStdin = ~uint64_t(0);
    {
        // A file or /dev/null cannot be watched, nor does it ever close: serve until killed.
        epoll_event e {};
        e.events = EPOLLIN;
        e.data.u64 = kStdin;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &e);
    }
    for (size_t i = 0; i < radios.size(); ++i)
        watch(radios[i].listener, i);
    // The next reply's moment, to the microsecond, without sleeping through the frames that
    // arrive meanwhile on the other lines.
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer < 0)
        fail("timerfd");
    const uint64_t kTimer = kStdin - 1;
    watch(timer, kTimer);
    double armedFor = -1;

    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    std::vector<epoll_event> events(size_t(count) + 2);
    char buffer[4096];
    Lags lags;
    for (;;) {
        int timeout = -1;
        if (!due.empty()) {
            const double at = due.top().at;
            if (at <= now()) {
                timeout = 0;
            } else if (at != armedFor) {
                const auto when =
                    start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
                const auto ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
                itimerspec alarm {};
                alarm.it_value.tv_sec = time_t(ns / 1000000000);
                alarm.it_value.tv_nsec = long(ns % 1000000000);
                ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &alarm, nullptr);
                armedFor = at;
            }
        }
        const int ready = ::epoll_wait(ep, events.data(), int(events.size()), timeout);
        if (ready < 0 && errno != EINTR)
            fail("epoll_wait");
        bool ended = false;
        const double t = now();
        for (int k = 0; k < ready; ++k) {
            const uint64_t tag = events[size_t(k)].data.u64;
            if (tag == kTimer) {
                uint64_t expirations = 0; // none when re-armed since it fired: nothing to do then
                [[maybe_unused]] const ssize_t r = ::read(timer, &expirations, sizeof expirations);
                armedFor = -1;
                continue;
            }
            if (tag == kStdin) {
                ended = ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0;
                continue;
            }
            Radio &radio = radios[size_t(tag)];
            if (radio.fd < 0) {
                radio.fd = ::accept4(radio.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (radio.fd >= 0) {
                    const int one = 1;
                    ::setsockopt(radio.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, radio.listener, nullptr);
                    watch(radio.fd, tag);
                }
                continue;
            }
            const ssize_t n = ::recv(radio.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                // The client is done with this line: take the next one on the same port.
                ::close(radio.fd);
                radio.fd = -1;
                radio.outgoing.clear();
                radio.lastSent = -1;
                watch(radio.listener, tag);
                continue;
            }
            if (radio.lastSent >= 0) {
                lags.turnaround += t - radio.lastSent;
                ++lags.turns;
                radio.lastSent = -1;
            }
            // As the pseudo-terminal simulator does: a reply is complete once the frame has
            // crossed the wire one way and the reply the other.
            radio.rxFree = std::max(radio.rxFree, t) + double(n) * byteTime;
            const QList<RadioModel::Response> responses =
                radio.model.receive(QByteArray(buffer, int(n)), radio.rxFree);
            QByteArray batch;
            double delay = 0;
            for (const RadioModel::Response &r : responses) {
                batch += r.bytes;
                delay += r.delay;
            }
            if (batch.isEmpty())
                continue;
            radio.txFree =
                std::max({ radio.txFree, radio.rxFree + delay, t }) + double(batch.size()) * byteTime;
            radio.outgoing.emplace_back(radio.txFree, batch);
            due.push({ radio.txFree, size_t(tag) });
        }
        if (ended)
            break;
        const double sent = now();
        while (!due.empty() && due.top().at <= sent) {
            Radio &radio = radios[due.top().radio];
            due.pop();
            if (radio.fd >= 0 && !radio.outgoing.empty() && radio.outgoing.front().first <= sent) {
                lags.late += now() - radio.outgoing.front().first;
                sendAll(radio.fd, radio.outgoing.front().second);
                ++lags.replies;
                radio.outgoing.pop_front();
                if (radio.outgoing.empty())
                    radio.lastSent = now();
            }
        }
    }
    long long frames = 0;
    for (const Radio &radio : radios)
        frames += radio.model.bootloaderFrames();
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("frames=%lld rss_kib=%ld late_us=%.1f turnaround_us=%.1f\n", frames, usage.ru_maxrss,
                lags.replies ? lags.late / double(lags.replies) * 1e6 : 0.0,
                lags.turns ? lags.turnaround / double(lags.turns) * 1e6 : 0.0);
    return 0;
}
