// Many simulated radios behind raw TCP on loopback, as a rack of serial servers would export them:
// one listening port per radio, every line paced at the given baud rate in both directions. The
// lines are dealt out to a few threads, each serving its share from one epoll loop: at a
// thousand lines, what the kernel does for each reply (loopback delivery, waking the client) is
// more than one core can do, and a farm that lags would be measured as the client's slowness.
// For bench/flash's many-radios figure.
//
// Usage: orvik-radio-farm COUNT [BAUD] [FLASH_BYTES] [THREADS]
// THREADS defaults to one per 128 lines, at most one per core. Prints one URL per radio
// (socket://127.0.0.1:PORT), then "ready"; serves until its standard input closes, then prints
// "frames=N rss_kib=K late_us=L turnaround_us=T threads=H": bootloader frames answered, peak
// resident set, how late a reply left on average against its wire time (the farm's own lag), how
// long on average the client took from a reply to its next frame, and the threads that served.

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
#include <memory>
#include <queue>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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

    Lags &operator+=(const Lags &o)
    {
        late += o.late;
        replies += o.replies;
        turnaround += o.turnaround;
        turns += o.turns;
        return *this;
    }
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

void watch(int ep, int fd, uint64_t tag)
{
    epoll_event e {};
    e.events = EPOLLIN;
    e.data.u64 = tag;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) != 0)
        fail("epoll_ctl");
}

// One thread's share of the lines, served from its own epoll: a frame's arrival and a reply's
// moment, to the microsecond, by a timer in the same epoll, without sleeping through the frames
// that arrive meanwhile on the other lines.
class Shard {
public:
    Shard(std::vector<Radio> &radios, std::vector<size_t> mine, int stop, double byteTime)
        : radios_(radios), mine_(std::move(mine)), byteTime_(byteTime)
    {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (ep_ < 0 || timer_ < 0)
            fail("epoll");
        for (size_t i : mine_)
            watch(ep_, radios_[i].listener, i);
        watch(ep_, timer_, kTimer);
        watch(ep_, stop, kStop); // never read: every shard sees it
    }

    void serve()
    {
        std::vector<epoll_event> events(mine_.size() + 2);
        while (!ended_) {
            const int ready = ::epoll_wait(ep_, events.data(), int(events.size()), timeout());
            if (ready < 0 && errno != EINTR)
                fail("epoll_wait");
            const double t = now();
            for (int k = 0; k < ready; ++k)
                handle(events[size_t(k)].data.u64, t);
            sendDue();
        }
    }

    const Lags &lags() const { return lags_; }

private:
    static constexpr uint64_t kStop = ~uint64_t(0);
    static constexpr uint64_t kTimer = kStop - 1;

    // 0 when a reply is due now; otherwise the timer is set for the next one.
    int timeout()
    {
        if (due_.empty())
            return -1;
        const double at = due_.top().at;
        if (at <= now())
            return 0;
        if (at != armedFor_) {
            const auto when =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
            const auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
            itimerspec alarm {};
            alarm.it_value.tv_sec = time_t(ns / 1000000000);
            alarm.it_value.tv_nsec = long(ns % 1000000000);
            ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &alarm, nullptr);
            armedFor_ = at;
        }
        return -1;
    }

    void handle(uint64_t tag, double t)
    {
        if (tag == kTimer) {
            uint64_t expirations = 0; // none when re-armed since it fired: nothing to do then
            [[maybe_unused]] const ssize_t r = ::read(timer_, &expirations, sizeof expirations);
            armedFor_ = -1;
            return;
        }
        if (tag == kStop) {
            ended_ = true;
            return;
        }
        Radio &radio = radios_[size_t(tag)];
        if (radio.fd < 0) {
            radio.fd = ::accept4(radio.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (radio.fd >= 0) {
                const int one = 1;
                ::setsockopt(radio.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ::epoll_ctl(ep_, EPOLL_CTL_DEL, radio.listener, nullptr);
                watch(ep_, radio.fd, tag);
            }
            return;
        }
        const ssize_t n = ::recv(radio.fd, buffer_, sizeof buffer_, 0);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            // The client is done with this line: take the next one on the same port.
            ::close(radio.fd);
            radio.fd = -1;
            radio.outgoing.clear();
            radio.lastSent = -1;
            watch(ep_, radio.listener, tag);
            return;
        }
        received(radio, size_t(tag), n, t);
    }

    void received(Radio &radio, size_t index, ssize_t n, double t)
    {
        if (radio.lastSent >= 0) {
            lags_.turnaround += t - radio.lastSent;
            ++lags_.turns;
            radio.lastSent = -1;
        }
        // As the pseudo-terminal simulator does: a reply is complete once the frame has crossed
        // the wire one way and the reply the other.
        radio.rxFree = std::max(radio.rxFree, t) + double(n) * byteTime_;
        const QList<RadioModel::Response> responses =
            radio.model.receive(QByteArray(buffer_, int(n)), radio.rxFree);
        QByteArray batch;
        double delay = 0;
        for (const RadioModel::Response &r : responses) {
            batch += r.bytes;
            delay += r.delay;
        }
        if (batch.isEmpty())
            return;
        radio.txFree = std::max({ radio.txFree, radio.rxFree + delay, t }) + double(batch.size()) * byteTime_;
        radio.outgoing.emplace_back(radio.txFree, batch);
        due_.push({ radio.txFree, index });
    }

    void sendDue()
    {
        const double sent = now();
        while (!due_.empty() && due_.top().at <= sent) {
            Radio &radio = radios_[due_.top().radio];
            due_.pop();
            if (radio.fd >= 0 && !radio.outgoing.empty() && radio.outgoing.front().first <= sent) {
                lags_.late += now() - radio.outgoing.front().first;
                sendAll(radio.fd, radio.outgoing.front().second);
                ++lags_.replies;
                radio.outgoing.pop_front();
                if (radio.outgoing.empty())
                    radio.lastSent = now();
            }
        }
    }

    std::vector<Radio> &radios_;
    const std::vector<size_t> mine_;
    const double byteTime_;
    int ep_ = -1;
    int timer_ = -1;
    double armedFor_ = -1;
    bool ended_ = false;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;
    Lags lags_;
    char buffer_[4096];
};

void listenOn(Radio &radio)
{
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

// Until standard input closes. A file or /dev/null cannot be watched, nor does it ever close:
// serve until killed.
void waitForStandardInput()
{
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event e {};
    e.events = EPOLLIN;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &e) != 0)
        for (;;)
            ::pause();
    char buffer[4096];
    for (;;) {
        if (::epoll_wait(ep, &e, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("epoll_wait");
        }
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 5) {
        std::fprintf(stderr, "usage: orvik-radio-farm COUNT [BAUD] [FLASH_BYTES] [THREADS]\n");
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const int baud = argc > 2 ? std::atoi(argv[2]) : 115200;
    const long long flashBytes = argc > 3 ? std::atoll(argv[3]) : 1024 * 1024;
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int threads = argc > 4 ? std::atoi(argv[4]) : std::clamp((count + 127) / 128, 1, cores);
    if (count < 1 || count > 4096 || baud < 1 || flashBytes < 1 || threads < 1 || threads > 256) {
        std::fprintf(stderr,
                     "orvik-radio-farm: COUNT 1 to 4096, BAUD and FLASH_BYTES above 0, THREADS 1 to 256\n");
        return 2;
    }
    RadioOptions options;
    options.startInBootloader = true;
    options.flashSize = flashBytes; // the simulator's 16 MiB each would not fit 256 times

    std::vector<Radio> radios;
    radios.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        radios.emplace_back(options);
        listenOn(radios.back());
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0)
        fail("eventfd");
    // Dealt out in turn, so that the first lines a client takes are served by different threads.
    std::vector<std::vector<size_t>> shares(size_t(std::min(threads, count)));
    for (size_t i = 0; i < radios.size(); ++i)
        shares[i % shares.size()].push_back(i);
    std::vector<std::unique_ptr<Shard>> shards;
    for (std::vector<size_t> &share : shares)
        shards.push_back(std::make_unique<Shard>(radios, std::move(share), stop, 10.0 / baud));
    std::vector<std::thread> running;
    for (const auto &shard : shards)
        running.emplace_back([&shard] { shard->serve(); });

    waitForStandardInput();
    const uint64_t one = 1;
    if (::write(stop, &one, sizeof one) != sizeof one)
        fail("eventfd");
    for (std::thread &t : running)
        t.join();

    Lags lags;
    for (const auto &shard : shards)
        lags += shard->lags();
    long long frames = 0;
    for (const Radio &radio : radios)
        frames += radio.model.bootloaderFrames();
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("frames=%lld rss_kib=%ld late_us=%.1f turnaround_us=%.1f threads=%zu\n", frames,
                usage.ru_maxrss, lags.replies ? lags.late / double(lags.replies) * 1e6 : 0.0,
                lags.turns ? lags.turnaround / double(lags.turns) * 1e6 : 0.0, shards.size());
    return 0;
}
