#include "flasher.h"

#include "board.h"
#include "exitcodes.h"
#include "flashcopyoptions.h"
#include "portlist.h"
#include "record.h"
#include "recordwriter.h"

#include "serial/portdiagnosis.h"
#include "serial/portname.h"
#include "update/updatesession.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// One port's session, as the run's options say.
UpdateSession::Options sessionOptions(const Flasher::Options &o, const QString &port)
{
    UpdateSession::Options options;
    options.port = port;
    options.firmware = o.firmware;
    options.format = o.format;
    options.mode = o.updateMode;
    options.image = o.image;
    options.attempts = o.attempts;
    if (!o.flashCopy.isEmpty()) {
        options.flashCopy = flashCopyFileFor(o.flashCopy, port);
        options.flashCopyLength = o.flashCopyLength;
        // A read's record names the file it wrote.
        if (o.updateMode == UpdateMode::Read)
            options.firmware = options.flashCopy;
    }
    options.runnerDescribesFailures = false; // said once, in words, when the session ends
    return options;
}

void printNotice(const QString &text)
{
    std::fprintf(stderr, "orvik-flash: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

} // namespace

Flasher::Flasher(const Options &o) : mode_(o.mode), single_(o.ports.size() == 1)
{
    const QStringList &ports = o.ports;
    const Reporter::Mode mode = o.mode;
    if (o.record) {
        described_ = scanAllPorts(EchoNames::No);
        writer_ = std::make_unique<RecordWriter>(o.record);
        connect(writer_.get(), &RecordWriter::failed, this, &Flasher::recordFailed);
        connect(writer_.get(), &RecordWriter::notice, this, printNotice);
        connect(writer_.get(), &RecordWriter::drained, this, &Flasher::endOnceRecorded);
    }
    pool_.setMaxThreadCount(std::max(1, int(ports.size())));
    const bool terminal = ::isatty(STDERR_FILENO);
    // Several ports on a terminal: a line a port, redrawn in place; the console lines go to
    // standard output too when that is no terminal, each behind its port.
    if (!single_ && mode == Reporter::Mode::Text && terminal)
        board_ = std::make_unique<ProgressBoard>(ports);
    const bool linesToo = !board_ || !::isatty(STDOUT_FILENO);
    // The byte counts of the bar: the image's, or the file's when it was refused.
    const qint64 imageBytes = o.image && o.image->ok() ? o.image->image.size()
                              : o.image                ? std::max<qint64>(0, o.image->fileBytes)
                                                       : 0;
    for (const QString &port : ports) {
        auto *session = new UpdateSession(sessionOptions(o, port), this);
        sessions_.append(session);
        std::shared_ptr<Reporter> reporter;
        if (linesToo)
            reporter = std::make_shared<Reporter>(mode, single_ && terminal, imageBytes, port, !single_);
        if (reporter && !o.flashCopy.isEmpty())
            reporter->setReadBytes(o.flashCopyLength);
        connect(session, &UpdateSession::line, this, [this, reporter, port](const ConsoleLine &line) {
            if (reporter)
                reporter->line(line);
            if (board_)
                board_->note(port, line.text);
        });
        // Quiet shows no progress: not listening spares the main thread a wake-up per chunk.
        if (mode != Reporter::Mode::Quiet) {
            connect(session, &UpdateSession::passStarted, this, [this, reporter, port](UpdatePass pass) {
                if (reporter)
                    reporter->progress(pass, -1);
                if (board_)
                    board_->progress(port, pass, 0);
            });
            connect(session, &UpdateSession::progress, this,
                    [this, reporter, port](UpdatePass pass, int percent) {
                        if (reporter)
                            reporter->progress(pass, percent);
                        if (board_)
                            board_->progress(port, pass, percent);
                    });
        }
        connect(session, &UpdateSession::attemptStarted, this, [this, port](int attempt, int attempts) {
            if (mode_ == Reporter::Mode::Json)
                emitJson(attemptEvent(port, attempt, attempts));
        });
        connect(session, &UpdateSession::finished, this,
                [this, reporter, session] { sessionDone(session, reporter.get()); });
        reporters_.append(reporter);
    }
}

Flasher::~Flasher() = default;

void Flasher::start()
{
    for (UpdateSession *session : qAsConst(sessions_))
        session->start(&pool_);
}

void Flasher::requestStop()
{
    const QString stopping = QStringLiteral("Stopping firmware update...");
    for (int k = 0; k < sessions_.size(); ++k) {
        if (sessions_[k]->done())
            continue;
        if (reporters_[k])
            reporters_[k]->line({ LineKind::Step, stopping });
        if (board_)
            board_->note(sessions_[k]->portName(), stopping);
        sessions_[k]->requestStop();
    }
}

// The result line for a second signal, which ends the program at once.
void Flasher::abandon()
{
    if (board_)
        board_->close();
    if (mode_ == Reporter::Mode::Json)
        emitJson({ { "event", "result" }, { "ok", false }, { "exit", int(Interrupted) } });
}

namespace {

// A port named through a link (/dev/serial/by-id/...) is found by the device it leads to.
const PortDescription *describe(const QList<PortDescription> &ports, const QString &name)
{
    const QString device = QFileInfo(name).canonicalFilePath();
    for (const PortDescription &port : ports)
        if (port.name == name || (!device.isEmpty() && QFileInfo(port.name).canonicalFilePath() == device))
            return &port;
    return nullptr;
}

} // namespace

void Flasher::record(UpdateSession *session, int exitCode)
{
    if (writer_)
        writer_->submit(runRecord(*session, describe(described_, session->portName()), exitCode),
                        session->portName());
}

void Flasher::recordFailed(const QString &port, const QString &error)
{
    recordFailed_ = true;
    std::fprintf(stderr, "orvik-flash: %s\n", error.toLocal8Bit().constData());
    std::fflush(stderr);
    if (mode_ == Reporter::Mode::Json)
        emitJson({ { "event", "error" }, { "port", port }, { "text", error } });
}

void Flasher::sessionDone(UpdateSession *session, Reporter *reporter)
{
    const PortResult r = portResult(*session);
    record(session, r.exitCode);
    const UpdateOutcome &outcome = session->outcome();
    if (reporter) {
        // Beside the console's lines: standard error, or an error event, for what stops a script.
        if (outcome.kind == UpdateOutcome::Kind::PortUnavailable)
            reporter->failure(QStringLiteral("cannot open %1: %2").arg(r.port, outcome.reason),
                              outcome.portProblem ? portProblemJson(*outcome.portProblem, r.port)
                                                  : QJsonObject());
        else if (outcome.kind == UpdateOutcome::Kind::DeviceError)
            reporter->failure(QStringLiteral("the device failed: %1").arg(outcome.description));
        reporter->ended(outcome.kind == UpdateOutcome::Kind::Verified);
    }
    if (board_)
        board_->done(r.port, r.outcome);
    if (single_) {
        endOnceRecorded();
        return;
    }
    if (mode_ == Reporter::Mode::Json)
        emitJson(withFields({ { "event", "done" },
                              { "port", r.port },
                              { "outcome", r.outcome },
                              { "radio", r.radio },
                              { "exit", r.exitCode },
                              { "seconds", r.seconds } },
                            r.fields));
    endOnceRecorded();
}

void Flasher::endOnceRecorded()
{
    if (!std::all_of(sessions_.begin(), sessions_.end(), [](UpdateSession *s) { return s->done(); }))
        return;
    if (ended_ || (writer_ && !writer_->idle()))
        return; // drained() comes back here
    ended_ = true;
    if (single_)
        endSingle();
    else
        summarise();
}

void Flasher::endSingle()
{
    PortResult r = portResult(*sessions_.first());
    if (recordFailed_)
        r.exitCode = mostSerious({ r.exitCode, UpdateFailed });
    // The local ports say nothing of another machine's.
    if (r.exitCode == PortUnavailable && mode_ == Reporter::Mode::Text && !isSshName(r.port))
        std::fprintf(stderr, "%s\n", portListing().toLocal8Bit().constData());
    if (reporters_.first())
        reporters_.first()->result(r.exitCode == Verified, r.exitCode, r.fields);
    QCoreApplication::exit(r.exitCode);
}

void Flasher::summarise()
{
    QList<int> codes;
    QJsonArray ports;
    QStringList lines;
    int width = 0;
    for (UpdateSession *session : qAsConst(sessions_))
        width = std::max(width, int(session->portName().size()));
    for (UpdateSession *session : qAsConst(sessions_)) {
        const PortResult r = portResult(*session);
        codes.append(r.exitCode);
        ports.append(withFields({ { "port", r.port },
                                  { "outcome", r.outcome },
                                  { "radio", r.radio },
                                  { "exit", r.exitCode },
                                  { "seconds", r.seconds } },
                                r.fields));
        lines.append(
            QStringLiteral("  %1  %2 s  %3").arg(r.port, -width).arg(r.seconds, 6, 'f', 1).arg(r.outcome));
    }
    if (recordFailed_)
        codes.append(UpdateFailed);
    const int code = mostSerious(codes);
    if (board_)
        board_->close();
    if (mode_ == Reporter::Mode::Json) {
        emitJson({ { "event", "result" }, { "ok", code == Verified }, { "exit", code }, { "ports", ports } });
    } else if (mode_ == Reporter::Mode::Text) {
        std::printf("Summary:\n%s\n", lines.join(QLatin1Char('\n')).toLocal8Bit().constData());
        std::fflush(stdout);
    }
    QCoreApplication::exit(code);
}
