#include "remoteserve.h"

#include "platform/signalwatcher.h"
#include "records/exitcodes.h"
#include "update/remoteprotocol.h"
#include "update/updatesession.h"
#include "words/words.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QSocketNotifier>
#include <QThreadPool>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Longer than any request line: a stray stream is not read into memory.
constexpr int kLongestRequest = 64 * 1024;

void send(const QJsonObject &event)
{
    const QByteArray line = remoteLine(event);
    // A connection that is gone makes this fail; the end of standard input stops the update.
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// Blocking: exactly `count` bytes, or fewer at the end of the input.
QByteArray readExactly(qint64 count)
{
    QByteArray bytes;
    bytes.resize(int(count));
    qint64 done = 0;
    while (done < count) {
        const ssize_t n = ::read(STDIN_FILENO, bytes.data() + done, size_t(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    bytes.truncate(int(done));
    return bytes;
}

QByteArray readRequestLine()
{
    QByteArray line;
    char c = 0;
    while (line.size() < kLongestRequest) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line.append(c);
    }
    return line;
}

// Why nothing was done, before the radio.
int refuse(RemoteFailure::Kind kind)
{
    UpdateOutcome outcome;
    outcome.kind = UpdateOutcome::Kind::Failed;
    RemoteFailure failure;
    failure.kind = kind;
    failure.remoteProtocol = kRemoteProtocol;
    outcome.remoteFailure = failure;
    send(outcomeMessage(outcome));
    return exitCodeFor(outcome);
}

// A copy of the flash to the machine whose file it is: its line, then its bytes.
void sendCopy(const QByteArray &flash)
{
    send(copyMessage(flash));
    std::fwrite(flash.constData(), 1, size_t(flash.size()), stdout);
    std::fflush(stdout);
}

// The request and the image that follows it, as the session's options; an exit code instead when
// there is nothing to run.
std::optional<int> takeRequest(const QString &device, UpdateSession::Options &options)
{
    const std::optional<RemoteRequest> request = parseRemoteRequest(readRequestLine());
    if (!request)
        return refuse(RemoteFailure::Kind::RequestRefused);
    options.port = parsePortAddress(device);
    options.mode = request->mode;
    options.attempts = request->attempts;
    // The copy's file is the asking machine's: its name is for the lines, the bytes go back there.
    options.flashCopy = request->flashCopy;
    options.flashCopyLength = request->flashCopyLength;
    options.copyKeeper = sendCopy;
    if (request->mode == UpdateMode::Read)
        return std::nullopt;
    auto reading = std::make_shared<ImageReading>(request->reading);
    reading->image = readExactly(request->imageBytes);
    if (reading->image.size() < request->imageBytes)
        return Interrupted; // the other side stopped, or went, before the image was here
    if (QCryptographicHash::hash(reading->image, QCryptographicHash::Sha256) != reading->imageSha256)
        return refuse(RemoteFailure::Kind::ImageDamaged);
    options.firmware = reading->path;
    options.image = reading;
    return std::nullopt;
}

// The other machine's lines to the session: "stop", and the answers to its copies. The end of
// them (the connection is gone) stops the update, and keeps no copy.
void listen(QSocketNotifier &input, RemoteInputLines &lines, UpdateSession &session)
{
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0) {
            input.setEnabled(false);
            session.requestStop();
            session.keeperGone();
            return;
        }
        lines.add(buffer, int(n), [&session](RemoteInput line) {
            if (line == RemoteInput::Stop)
                session.requestStop();
            else
                session.copyKept(line == RemoteInput::Kept);
        });
    });
}

} // namespace

int serveRemoteSession(const QString &device, SignalWatcher &signals)
{
    send(helloMessage());
    UpdateSession::Options options;
    if (const std::optional<int> code = takeRequest(device, options))
        return *code;
    QThreadPool pool;
    UpdateSession session(options);
    QObject::connect(&session, &UpdateSession::event, [](const UpdateEvent &e) { send(eventMessage(e)); });
    QObject::connect(&session, &UpdateSession::finished, [&session] {
        // The other machine words a port's failure from what this one says of it.
        UpdateOutcome outcome = session.outcome();
        outcome.reason = failureReason(outcome);
        outcome.description = failureDescription(outcome);
        send(outcomeMessage(outcome));
        QCoreApplication::exit(exitCodeFor(outcome));
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    RemoteInputLines lines;
    listen(input, lines, session);
    QObject::connect(&signals, &SignalWatcher::caught, [&](int, int count) {
        if (count == 1) {
            session.requestStop();
            return;
        }
        std::fflush(stdout);
        std::_Exit(Interrupted);
    });
    session.start(&pool);
    const int code = QCoreApplication::exec();
    pool.waitForDone();
    return code;
}
