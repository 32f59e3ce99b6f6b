#include "simrunner.h"

#include "platform/errortext.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + systemErrorText(errno).toStdString());
}

} // namespace

SimRunner::SimRunner(const RadioOptions &options, qint32 baudPace, const QString &logPath)
    : model_(options), byteTime_(baudPace > 0 ? 10.0 / baudPace : 0.0), start_(Clock::now())
{
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    // ptsname_r: tests and benchmarks run several simulated radios in one process.
    char slavePath[128];
    if (!master_.valid() || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0 ||
        ::ptsname_r(master_.get(), slavePath, sizeof slavePath) != 0)
        fail("pseudo-terminal");
    portPath_ = QString::fromLocal8Bit(slavePath);
    slave_.reset(::open(slavePath, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!slave_.valid())
        fail("pseudo-terminal slave");
    // Raw from the start: no echo or line editing before a client configures the line.
    termios tio {};
    if (::tcgetattr(slave_.get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_.get(), TCSANOW, &tio);
    }
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid())
        fail("eventfd");
    if (!logPath.isEmpty()) {
        log_.reset(std::fopen(QFile::encodeName(logPath).constData(), "we"));
        if (!log_)
            fail("log file");
    }
}

SimRunner::~SimRunner()
{
    stopAndWait();
    unplug();
    if (log_) {
        std::fprintf(log_.get(),
                     "# rx_bytes=%lld tx_bytes=%lld first_rx=%.6f last_tx=%.6f exchanges=%d turnaround=%.6f "
                     "late=%.6f\n",
                     (long long)stats_.rxBytes, (long long)stats_.txBytes, stats_.firstRx, stats_.lastTx,
                     stats_.exchanges, stats_.turnaround, stats_.lateReplies);
    }
}

double SimRunner::now() const
{
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

QString simFailureText(const std::exception &e)
{
    const EscapedFailure failure = escapedFailure(e);
    switch (failure.kind) {
    case EscapedFailure::Kind::Message:
        return failure.message;
    case EscapedFailure::Kind::OutOfMemory:
        return QStringLiteral("out of memory");
    case EscapedFailure::Kind::Internal:
        break;
    }
    return QStringLiteral("an internal error of the simulator");
}

void SimRunner::start()
{
    // Nothing may escape a thread: std::terminate would take the whole process (a test, say).
    thread_ = std::thread([this] {
        try {
            run();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "orvik-radio-sim: %s\n", simFailureText(e).toLocal8Bit().constData());
            unplug();
        }
    });
}

void SimRunner::stop()
{
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.get(), &one, sizeof one);
}

void SimRunner::stopAndWait()
{
    stop();
    if (thread_.joinable())
        thread_.join();
}

void SimRunner::run()
{
    char buffer[4096];
    while (!unplugged_) {
        pollfd fds[2] = { { master_.get(), POLLIN, 0 }, { wake_.get(), POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "orvik-radio-sim: poll: %s\n",
                         systemErrorText(errno).toLocal8Bit().constData());
            unplug();
            return;
        }
        if (fds[1].revents & POLLIN)
            return;
        if (!(fds[0].revents & POLLIN)) {
            // A line in an error state would wake poll at once, again and again: rest instead.
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const ssize_t n = ::read(master_.get(), buffer, sizeof buffer);
        if (n <= 0)
            continue; // EAGAIN; the held slave keeps hang-ups away
        serve(QByteArray(buffer, int(n)), now());
    }
}

// Paced, a byte takes its wire time in each direction: a reply can only be complete once the
// frame has fully arrived and the reply itself has crossed the wire.
void SimRunner::serve(const QByteArray &bytes, double arrival)
{
    rxFree_ = std::max(rxFree_, arrival) + bytes.size() * byteTime_;
    const QList<RadioModel::Response> responses = model_.receive(bytes, rxFree_);
    // Answers to one arrival leave in one write, as a radio's UART would send them back to back.
    QByteArray batch;
    QStringList logged;
    auto flush = [&] {
        send(batch);
        batch.clear();
        for (const QString &frame : logged)
            log(now(), frame);
        logged.clear();
    };
    for (const RadioModel::Response &r : responses) {
        if (r.unplug) {
            flush();
            log(now(), r.frame + QStringLiteral(" (unplug)"));
            unplug();
            return;
        }
        if (r.delay > 0) {
            flush();
            waitUntil(std::max(now(), rxFree_) + r.delay);
        }
        batch += r.bytes;
        if (!r.frame.isEmpty())
            logged.append(r.frame);
        if (r.frameBytes > 0) {
            if (stats_.firstRx < 0)
                stats_.firstRx = arrival;
            else if (lastWrite_ >= 0)
                stats_.turnaround += std::max(0.0, arrival - lastWrite_);
            ++stats_.exchanges;
            stats_.rxBytes += r.frameBytes;
            stats_.txBytes += r.bytes.size();
        }
    }
    flush();
    if (!responses.isEmpty() && stats_.firstRx >= 0)
        stats_.lastTx = std::max(now(), txFree_);
}

void SimRunner::waitUntil(double at)
{
    // Timer wake-ups come late, by a few hundred microseconds on some machines, which would
    // swamp the wire time being modelled. Aim early by the lateness seen so far, so that on
    // average the reply leaves on time; spinning instead would starve the client's own wake-ups.
    const double aim = at - lateness_;
    std::this_thread::sleep_until(
        start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(aim)));
    const double late = now() - aim;
    lateness_ = std::clamp(lateness_ + (late - lateness_) / 8, 0.0, 0.002);
}

void SimRunner::send(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    if (byteTime_ > 0) {
        txFree_ = std::max({ txFree_, rxFree_, now() }) + bytes.size() * byteTime_;
        waitUntil(txFree_);
        stats_.lateReplies += std::max(0.0, now() - txFree_);
    }
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_.get(), bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Nobody reads the line (the client closed it): drop the rest, as a real wire would.
        pollfd p { master_.get(), POLLOUT, 0 };
        if (::poll(&p, 1, 100) <= 0)
            break;
    }
    lastWrite_ = now();
}

void SimRunner::unplug()
{
    master_.reset();
    slave_.reset();
    unplugged_ = true;
}

void SimRunner::log(double at, const QString &frame)
{
    if (log_)
        std::fprintf(log_.get(), "%.6f %s\n", at, frame.toLatin1().constData());
}
