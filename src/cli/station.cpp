#include "station.h"

#include "exitcodes.h"
#include "filebudget.h"
#include "record.h"
#include "recordwriter.h"

#include "platform/openfiles.h"
#include "serial/portdiagnosis.h"
#include "serial/simulatorregistry.h"
#include "update/updatesession.h"

#include <QFile>
#include <QJsonObject>
#include <QRegularExpression>

#include <cstdio>
#include <sys/stat.h>

namespace {

// A radio that has just been plugged in is often held for a moment by udev or ModemManager.
constexpr std::chrono::milliseconds kOpenPatience { 3000 };
constexpr std::chrono::milliseconds kFullScanEvery { 30000 };

const QRegularExpression usbId(QStringLiteral("^([0-9a-fA-F]{4}):([0-9a-fA-F]{4})$"));

// '*' for any run of characters, '/' included (a port's whole path is matched), '?' for one.
QRegularExpression wildcard(const QString &pattern)
{
    QString regex = QRegularExpression::escape(pattern);
    regex.replace(QLatin1String("\\*"), QLatin1String(".*"))
        .replace(QLatin1String("\\?"), QLatin1String("."));
    return QRegularExpression(QRegularExpression::anchoredPattern(regex));
}

void printLine(const QString &text)
{
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

} // namespace

Station::Station(Options options, QThreadPool *pool, QObject *parent)
    : QObject(parent), options_(std::move(options)), pool_(pool)
{
    timer_.setInterval(options_.interval);
    connect(&timer_, &QTimer::timeout, this, &Station::poll);
    if (options_.record) {
        writer_ = std::make_unique<RecordWriter>(options_.record);
        connect(writer_.get(), &RecordWriter::failed, this, &Station::recordFailed);
        connect(writer_.get(), &RecordWriter::notice, this, [](const QString &text) {
            std::fprintf(stderr, "orvik-flash: %s\n", text.toLocal8Bit().constData());
            std::fflush(stderr);
        });
        connect(writer_.get(), &RecordWriter::drained, this, &Station::finishIfIdle);
    }
}

Station::~Station() = default;

bool Station::matches(const QStringList &patterns, const PortDescription &port)
{
    if (patterns.isEmpty())
        return true;
    for (const QString &pattern : patterns) {
        const QRegularExpressionMatch id = usbId.match(pattern);
        if (id.hasMatch()) {
            if (port.hasIds && port.vendorId == id.captured(1).toUShort(nullptr, 16) &&
                port.productId == id.captured(2).toUShort(nullptr, 16))
                return true;
            continue;
        }
        if (wildcard(pattern).match(port.name).hasMatch())
            return true;
    }
    return false;
}

void Station::start()
{
    const ImageReading &image = *options_.image;
    if (!image.ok()) {
        // Every radio would be refused the same file: none is waited for.
        refused_ = true;
        stopping_ = true;
        if (options_.mode == Reporter::Mode::Json) {
            emitJson({ { "event", "error" }, { "text", image.error } });
            if (!image.detail.isEmpty())
                emitJson({ { "event", "error" }, { "text", image.detail } });
        } else {
            printLine(image.error);
            if (!image.detail.isEmpty())
                printLine(image.detail);
        }
        QTimer::singleShot(0, this, &Station::finishIfIdle);
        return;
    }
    signature_ = portsSignature();
    sinceFullScan_.start();
    for (const PortDescription &port : scanAllPorts(EchoNames::No))
        present_.insert(port.name);
    // The image it holds from now until it ends; a new file takes a new station.
    if (options_.mode == Reporter::Mode::Json) {
        emitJson({ { "event", "station" },
                   { "ignored", QJsonValue::fromVariant(QStringList(present_.values())) },
                   { "firmware", image.path },
                   { "format", imageFormatName(image.format) },
                   { "imageBytes", double(image.image.size()) },
                   { "sha256", QString::fromLatin1(image.imageSha256.toHex()) },
                   { "fileSha256", QString::fromLatin1(image.fileSha256.toHex()) } });
    } else if (options_.mode == Reporter::Mode::Text) {
        printLine(image.fileLine());
        if (!image.announcement.isEmpty())
            printLine(image.announcement);
        printLine(QStringLiteral("Every radio is flashed with this image until the station ends."));
        printLine(QStringLiteral("Waiting for radios (%1 ports present are left alone). Ctrl-C ends.")
                      .arg(present_.size()));
    }
    timer_.start();
}

void Station::stop()
{
    stopping_ = true;
    timer_.stop();
    for (UpdateSession *session : qAsConst(running_))
        session->requestStop();
    finishIfIdle();
}

// Changes whenever a device node or a simulator's entry comes or goes: the directories' times.
QByteArray Station::portsSignature()
{
    QByteArray signature;
    for (const QByteArray &dir : { QByteArray("/dev"), QFile::encodeName(SimulatorRegistry::folder()) }) {
        struct stat info {};
        if (::stat(dir.constData(), &info) == 0)
            signature += QByteArray::number(qint64(info.st_mtim.tv_sec)) + '.' +
                         QByteArray::number(qint64(info.st_mtim.tv_nsec)) + ' ';
        else
            signature += "- ";
    }
    return signature;
}

void Station::poll()
{
    // A full enumeration costs milliseconds; two stat() calls tell whether one is worth it. Now
    // and then it runs anyway, for a change no directory time shows.
    const QByteArray signature = portsSignature();
    if (signature == signature_ && sinceFullScan_.isValid() &&
        sinceFullScan_.elapsed() < kFullScanEvery.count())
        return;
    signature_ = signature;
    sinceFullScan_.start();
    QSet<QString> now;
    for (const PortDescription &port : scanAllPorts(EchoNames::No)) {
        now.insert(port.name);
        if (!present_.contains(port.name) && !running_.contains(port.name) && matches(options_.match, port))
            launch(port);
    }
    present_ = now;
}

void Station::launch(const PortDescription &port)
{
    // Out of open files, a radio would fail halfway or take the station down: it is left as it
    // is, and taken at its next appearance.
    if (const QString why = filesShortFor(1, openFileLimit()); !why.isEmpty()) {
        const QString text = QStringLiteral("%1 is left alone: too few open files are left for another radio "
                                            "(%2 open of at most %3, a radio needs about %4 more); plug it "
                                            "in again once a radio has finished")
                                 .arg(port.name)
                                 .arg(openDescriptors())
                                 .arg(openFileLimit())
                                 .arg(kFilesPerRadio + kFilesSpare);
        if (options_.mode == Reporter::Mode::Json)
            emitJson({ { "event", "error" }, { "port", port.name }, { "text", text } });
        std::fprintf(stderr, "orvik-flash: %s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
    UpdateSession::Options options;
    options.port = parsePortAddress(port.name);
    options.firmware = options_.firmware;
    options.format = options_.format;
    options.mode = options_.updateMode;
    options.openPatience = kOpenPatience;
    options.image = options_.image;
    options.attempts = options_.attempts;
    options.runnerDescribesFailures = false; // said once, in words, when the session ends
    auto *session = new UpdateSession(options, this);
    running_.insert(port.name, session);
    if (options_.mode == Reporter::Mode::Json) {
        emitJson({ { "event", "appeared" }, { "port", port.name }, { "serial", port.serialNumber } });
        auto reporter = std::make_shared<Reporter>(Reporter::Mode::Json, false, 0, port.name);
        connect(session, &UpdateSession::line, this,
                [reporter](const ConsoleLine &line) { reporter->line(line); });
        connect(session, &UpdateSession::passStarted, this,
                [reporter](UpdatePass pass) { reporter->progress(pass, -1); });
        connect(session, &UpdateSession::progress, this,
                [reporter](UpdatePass pass, int percent) { reporter->progress(pass, percent); });
    } else if (options_.mode == Reporter::Mode::Text) {
        printLine(QStringLiteral("%1: flashing%2")
                      .arg(port.name, port.serialNumber.isEmpty()
                                          ? QString()
                                          : QStringLiteral(" (serial number %1)").arg(port.serialNumber)));
    }
    connect(session, &UpdateSession::attemptStarted, this, [this, port](int attempt, int attempts) {
        if (options_.mode == Reporter::Mode::Json)
            emitJson(attemptEvent(port.name, attempt, attempts));
    });
    connect(session, &UpdateSession::finished, this, [this, session, port] { report(session, port); });
    session->start(pool_);
}

void Station::report(UpdateSession *session, const PortDescription &port)
{
    const PortResult r = portResult(*session);
    const UpdateOutcome &outcome = session->outcome();
    ++flashed_;
    if (r.exitCode == 0)
        ++verified_;
    if (options_.mode == Reporter::Mode::Json) {
        if (outcome.kind == UpdateOutcome::Kind::PortUnavailable ||
            outcome.kind == UpdateOutcome::Kind::DeviceError) {
            QJsonObject event { { "event", "error" }, { "port", r.port }, { "text", r.outcome } };
            if (outcome.portProblem)
                event.insert("portProblem", portProblemJson(*outcome.portProblem, r.port));
            emitJson(event);
        }
        emitJson(withFields({ { "event", "done" },
                              { "port", r.port },
                              { "serial", port.serialNumber },
                              { "outcome", r.outcome },
                              { "radio", r.radio },
                              { "exit", r.exitCode },
                              { "seconds", r.seconds } },
                            r.fields));
        emitJson({ { "event", "tally" }, { "flashed", flashed_ }, { "verified", verified_ } });
    } else {
        if (outcome.kind == UpdateOutcome::Kind::PortUnavailable ||
            outcome.kind == UpdateOutcome::Kind::DeviceError) {
            std::fprintf(stderr, "orvik-flash: %s: %s\n", r.port.toLocal8Bit().constData(),
                         r.outcome.toLocal8Bit().constData());
            std::fflush(stderr);
        }
        printLine(
            QStringLiteral("%1  %2  %3  %4 s")
                .arg(r.port, port.serialNumber.isEmpty() ? QStringLiteral("-") : port.serialNumber, r.outcome)
                .arg(r.seconds, 0, 'f', 1));
        printLine(QStringLiteral("Tally: %1 flashed, %2 verified, %3 not")
                      .arg(flashed_)
                      .arg(verified_)
                      .arg(flashed_ - verified_));
    }
    record(session, port, r.exitCode);
    running_.remove(r.port);
    session->deleteLater();
    finishIfIdle();
}

void Station::record(UpdateSession *session, const PortDescription &port, int exitCode)
{
    if (writer_)
        writer_->submit(runRecord(*session, &port, exitCode), session->portName());
}

void Station::recordFailed(const QString &port, const QString &error)
{
    std::fprintf(stderr, "orvik-flash: %s\n", error.toLocal8Bit().constData());
    std::fflush(stderr);
    if (options_.mode == Reporter::Mode::Json)
        emitJson({ { "event", "error" }, { "port", port }, { "text", error } });
    if (!recordFailed_ && options_.mode == Reporter::Mode::Text)
        printLine(QStringLiteral("No new radio is taken: the record cannot be written. The running "
                                 "updates finish."));
    recordFailed_ = true;
    // No radio whose run nobody records: the running ones finish, then the station ends.
    stopping_ = true;
    timer_.stop();
    finishIfIdle();
}

// Once the last record is written too, so that the exit code knows whether it was.
void Station::finishIfIdle()
{
    if (stopping_ && running_.isEmpty() && (!writer_ || writer_->idle()) && !finished_) {
        finished_ = true;
        Q_EMIT finished();
    }
}
