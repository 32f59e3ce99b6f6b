#include "remoteserve.h"

#include "platform/signalwatcher.h"
#include "records/exitcodes.h"
#include "update/remoteprotocol.h"
#include "update/updatesession.h"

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

int refuse(const QString &reason)
{
    UpdateOutcome outcome;
    outcome.kind = UpdateOutcome::Kind::RefusedFile;
    outcome.reason = outcome.description = reason;
    send(outcomeMessage(outcome));
    return exitCodeFor(outcome);
}

} // namespace

int serveRemoteSession(const QString &device, SignalWatcher &signals)
{
    send(helloMessage());
    const std::optional<RemoteRequest> request = parseRemoteRequest(readRequestLine());
    if (!request)
        return refuse(QStringLiteral("the request from the other machine is not one of remote protocol %1")
                          .arg(kRemoteProtocol));
    auto reading = std::make_shared<ImageReading>(request->reading);
    reading->image = readExactly(request->imageBytes);
    if (reading->image.size() < request->imageBytes)
        return Interrupted; // the other side stopped, or went, before the image was here
    if (QCryptographicHash::hash(reading->image, QCryptographicHash::Sha256) != reading->imageSha256)
        return refuse(QStringLiteral("the image arrived damaged: its SHA-256 differs from the sender's"));

    UpdateSession::Options options;
    options.port = parsePortAddress(device);
    options.firmware = reading->path;
    options.mode = request->mode;
    options.image = reading;
    QThreadPool pool;
    UpdateSession session(options);
    QObject::connect(&session, &UpdateSession::event, [](const UpdateEvent &e) { send(eventMessage(e)); });
    QObject::connect(&session, &UpdateSession::finished, [&session] {
        send(outcomeMessage(session.outcome()));
        QCoreApplication::exit(exitCodeFor(session.outcome()));
    });

    // "stop" lines, or the end of the input: whatever else comes is no concern of the update's.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0)
            input.setEnabled(false);
        if (n <= 0 || QByteArray::fromRawData(buffer, int(n)).contains("stop"))
            session.requestStop();
    });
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
