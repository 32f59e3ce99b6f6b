#include "runreporter.h"

#include "board.h"
#include "flashcopyoptions.h"
#include "portlist.h"

#include "records/record.h"
#include "records/recordwriter.h"
#include "serial/portdiagnosis.h"
#include "update/flashcopy.h"
#include "words/imagewords.h"
#include "words/portwords.h"
#include "words/remotewords.h"
#include "words/words.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

void printLine(const QString &text)
{
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

void printError(const QString &text)
{
    std::fprintf(stderr, "orvik-flash: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// The byte counts of the bar: the image's, or the file's when it was refused.
qint64 imageBytesOf(const ImageReading *image)
{
    if (!image)
        return 0;
    return image->ok() ? image->image.size() : std::max<qint64>(0, image->fileBytes);
}

} // namespace

UpdateSession::Options sessionOptions(const RadioChoices &choices, const PortAddress &port)
{
    UpdateSession::Options options;
    options.port = port;
    options.firmware = choices.firmware;
    options.format = choices.format;
    options.mode = choices.updateMode;
    options.image = choices.image;
    options.attempts = choices.attempts;
    options.openPatience = choices.openPatience;
    if (!choices.flashCopy.isEmpty()) {
        options.flashCopy = flashCopyFileFor(choices.flashCopy, port);
        options.flashCopyLength = choices.flashCopyLength;
        // A read's record names the file it wrote, and its format.
        if (choices.updateMode == UpdateMode::Read) {
            options.firmware = options.flashCopy;
            options.format = flashCopyFormat(options.flashCopy);
        }
    }
    return options;
}

struct RunReporter::Entry {
    UpdateSession *session = nullptr;   // null once it has ended
    std::shared_ptr<Reporter> reporter; // null: its lines go to the board only
    std::optional<PortDescription> port;
    QString name;
    bool remote = false; // not opened here: its port is another machine's
    std::optional<PortResult> result;
};

RunReporter::RunReporter(const Options &options, QObject *parent)
    : QObject(parent), options_(options), mode_(options.mode),
      imageBytes_(imageBytesOf(options.radio.image.get())), terminal_(::isatty(STDERR_FILENO))
{
    if (options_.record) {
        writer_ = std::make_unique<RecordWriter>(options_.record);
        connect(writer_.get(), &RecordWriter::failed, this, &RunReporter::writeFailed);
        connect(writer_.get(), &RecordWriter::notice, this, [](const QString &text) { printError(text); });
        connect(writer_.get(), &RecordWriter::drained, this, &RunReporter::endIfDone);
    }
    // Several ports on a terminal: a line a port, redrawn in place.
    if (options_.shape == Shape::SeveralPorts && mode_ == Reporter::Mode::Text && terminal_)
        board_ = std::make_unique<ProgressBoard>(options_.ports);
}

RunReporter::~RunReporter() = default;

// A station shows one line as a radio comes and one as it ends, not the radios' console lines.
bool RunReporter::showsLines() const
{
    return options_.shape != Shape::Station || mode_ != Reporter::Mode::Text;
}

std::shared_ptr<Reporter> RunReporter::reporterFor(const QString &port) const
{
    // Beside a board, the console lines go to standard output too when that is no terminal,
    // each behind its port.
    if (board_ && ::isatty(STDOUT_FILENO))
        return nullptr;
    const bool one = options_.shape == Shape::OnePort;
    auto reporter = std::make_shared<Reporter>(mode_, one && terminal_, imageBytes_, port, !one);
    if (!options_.radio.flashCopy.isEmpty())
        reporter->setReadBytes(options_.radio.flashCopyLength);
    return reporter;
}

void RunReporter::follow(UpdateSession *session, const PortDescription *port)
{
    session->setParent(this);
    auto owned = std::make_unique<Entry>();
    Entry *entry = owned.get();
    entry->session = session;
    entry->name = session->portName();
    entry->remote = !session->portAddress().scheme().opensHere();
    if (port)
        entry->port = *port;
    entry->reporter = reporterFor(entry->name);
    entries_.push_back(std::move(owned));
    if (options_.shape == Shape::Station) {
        const QString serial = port ? port->serialNumber : QString();
        if (mode_ == Reporter::Mode::Json)
            emitJson({ { "event", "appeared" },
                       { "port", entry->name },
                       { "serial", serial.isEmpty() ? QJsonValue() : QJsonValue(serial) } });
        else if (mode_ == Reporter::Mode::Text)
            printLine(QStringLiteral("%1: flashing%2")
                          .arg(entry->name, serial.isEmpty()
                                                ? QString()
                                                : QStringLiteral(" (serial number %1)").arg(serial)));
    }
    connectLines(entry);
    connect(session, &UpdateSession::finished, this, [this, entry] { sessionEnded(entry); });
}

void RunReporter::connectLines(Entry *entry)
{
    connect(entry->session, &UpdateSession::event, this,
            [this, entry](const UpdateEvent &event) { told(*entry, event); });
}

void RunReporter::told(const Entry &entry, const UpdateEvent &event)
{
    const FrontEnd to = mode_ == Reporter::Mode::Json ? FrontEnd::Json : FrontEnd::Terminal;
    if (const std::optional<ConsoleLine> line = eventLine(event, to)) {
        if (!showsLines())
            return;
        const auto *step = std::get_if<Step>(&event);
        if (entry.reporter)
            entry.reporter->line(*line, step ? QLatin1String(stepName(step->id)) : QString());
        if (board_)
            board_->note(entry.name, line->text);
        return;
    }
    if (const auto *attempt = std::get_if<AttemptStart>(&event)) {
        if (mode_ == Reporter::Mode::Json)
            emitJson(attemptEvent(entry.name, attempt->attempt, attempt->attempts));
        return;
    }
    if (const auto *mismatch = std::get_if<Mismatch>(&event)) {
        if (mode_ == Reporter::Mode::Json && showsLines())
            emitJson({ { "event", "mismatch" },
                       { "port", entry.name },
                       { "address", double(mismatch->address) },
                       { "offset", double(mismatch->offset) },
                       { "expected", mismatch->expected },
                       { "found", mismatch->found } });
        return;
    }
    // No progress shown: the session is told not to send it.
    if (mode_ == Reporter::Mode::Quiet || !showsLines())
        return;
    if (const auto *pass = std::get_if<PassStart>(&event)) {
        if (entry.reporter)
            entry.reporter->progress(pass->pass, -1);
        if (board_)
            board_->progress(entry.name, pass->pass, 0);
    } else if (const auto *value = std::get_if<Progress>(&event)) {
        if (entry.reporter)
            entry.reporter->progress(value->pass, value->percent);
        if (board_)
            board_->progress(entry.name, value->pass, value->percent);
    }
}

void RunReporter::close()
{
    closed_ = true;
    // From the event loop: the run's end must reach a loop that runs.
    QMetaObject::invokeMethod(this, &RunReporter::endIfDone, Qt::QueuedConnection);
}

void RunReporter::requestStop()
{
    const QString stopping = QStringLiteral("Stopping firmware update...");
    for (const auto &entry : entries_) {
        if (!entry->session || entry->session->done())
            continue;
        if (entry->reporter && showsLines())
            entry->reporter->line({ LineKind::Step, stopping });
        if (board_)
            board_->note(entry->name, stopping);
        entry->session->requestStop();
    }
}

void RunReporter::abandon()
{
    if (board_)
        board_->close();
    if (mode_ == Reporter::Mode::Json)
        emitJson(resultJson(runEnd(Interrupted)));
}

void RunReporter::notice(const QString &text, const QString &port)
{
    printError(text);
    if (mode_ == Reporter::Mode::Json)
        emitJson(errorEvent(text, port));
}

void RunReporter::stationWaits(const ImageReading &image, const QStringList &ignored)
{
    // The image it holds from now until it ends; a new file takes a new station.
    if (mode_ == Reporter::Mode::Json) {
        emitJson({ { "event", "station" },
                   { "ignored", QJsonValue::fromVariant(ignored) },
                   { "firmware", image.path },
                   { "format", imageFormatName(image.format) },
                   { "imageBytes", double(image.image.size()) },
                   { "sha256", QString::fromLatin1(image.imageSha256.toHex()) },
                   { "fileSha256", QString::fromLatin1(image.fileSha256.toHex()) } });
    } else if (mode_ == Reporter::Mode::Text) {
        printLine(firmwareFileLine(image));
        if (const QString announcement = imageAnnouncement(image); !announcement.isEmpty())
            printLine(announcement);
        printLine(QStringLiteral("Every radio is flashed with this image until the station ends."));
        printLine(QStringLiteral("Waiting for radios (%1 ports present are left alone). Ctrl-C ends.")
                      .arg(ignored.size()));
    }
}

void RunReporter::stationRefuses(const ImageReading &image)
{
    refused_ = true;
    // Every radio would be refused the same file: none is waited for.
    Reporter reporter(mode_, false, 0, QString());
    const FrontEnd to = mode_ == Reporter::Mode::Json ? FrontEnd::Json : FrontEnd::Terminal;
    const QStringList lines =
        image.ok() ? QStringList { stepText(Step(StepId::FileEmpty), to) }
                   : QStringList { imageErrorLine(*image.error), imageErrorDetail(*image.error) };
    for (const QString &text : lines) {
        if (text.isEmpty())
            continue;
        if (mode_ == Reporter::Mode::Json)
            emitJson(errorEvent(text));
        else
            reporter.line({ LineKind::Error, text });
    }
}

void RunReporter::sessionEnded(Entry *entry)
{
    UpdateSession *session = entry->session;
    PortResult r = portResult(*session);
    if (entry->port)
        r.serial = entry->port->serialNumber;
    entry->result = r;
    // A radio whose port would not open, or that never answered, was not flashed.
    if (!reachedRadio(session->outcome())) {
        ++notReached_;
    } else {
        ++flashed_;
        if (r.exitCode == Verified)
            ++verified_;
    }
    if (writer_)
        writer_->submit(runRecord(*session, entry->port ? &*entry->port : nullptr, r.exitCode), r.port);
    const UpdateOutcome &outcome = session->outcome();
    // The update's last words: what failed, and where the radio is left.
    // With -q standard error carries the errors: the one line that says a port would not open or
    // a device failed ("cannot open PORT: ...") says what the outcome's "Error. " lines would say
    // again.
    const bool saidApart =
        mode_ == Reporter::Mode::Quiet && (outcome.kind == UpdateOutcome::Kind::PortUnavailable ||
                                           outcome.kind == UpdateOutcome::Kind::DeviceError);
    for (const ConsoleLine &line :
         endingLines(outcome, mode_ == Reporter::Mode::Json ? FrontEnd::Json : FrontEnd::Terminal)) {
        if (saidApart && line.kind == LineKind::Error)
            continue;
        if (showsLines() && entry->reporter)
            entry->reporter->line(line);
        if (board_)
            board_->note(entry->name, line.text);
    }
    sayFailure(*entry, outcome, r);
    if (entry->reporter)
        entry->reporter->ended(outcome.kind == UpdateOutcome::Kind::Verified);
    if (board_)
        board_->done(r.port, r.outcome);
    sayEnding(r);
    entry->session = nullptr;
    session->deleteLater();
    // A station runs for weeks: what it says at the end is its tally, so a radio that has ended
    // leaves nothing behind.
    if (options_.shape == Shape::Station)
        entries_.erase(std::find_if(entries_.begin(), entries_.end(),
                                    [entry](const auto &e) { return e.get() == entry; }));
    endIfDone();
}

// Beside the console's lines: standard error, or an error event, for what stops a script.
void RunReporter::sayFailure(const Entry &entry, const UpdateOutcome &outcome, const PortResult &r)
{
    if (!entry.reporter)
        return;
    if (outcome.kind == UpdateOutcome::Kind::PortUnavailable) {
        // The machine's findings as fields, with the fix in words beside them.
        QJsonObject problem;
        if (outcome.portFailure && outcome.portFailure->problem()) {
            const PortProblem &found = *outcome.portFailure->problem();
            problem = portProblemJson(found);
            problem.insert("advice", portProblemAdvice(found, r.port));
        }
        entry.reporter->failure(QStringLiteral("cannot open %1: %2").arg(r.port, failureReason(outcome)),
                                problem);
    } else if (outcome.kind == UpdateOutcome::Kind::DeviceError) {
        entry.reporter->failure(QStringLiteral("the device failed: %1").arg(failureDescription(outcome)));
    }
}

void RunReporter::sayEnding(const PortResult &r)
{
    if (options_.shape == Shape::Station) {
        sayStationEnding(r);
        return;
    }
    // One port ends with its result, which says it all.
    if (options_.shape == Shape::SeveralPorts && mode_ == Reporter::Mode::Json)
        emitJson(withFields({ { "event", "done" } }, portEndJson(r)));
}

void RunReporter::sayStationEnding(const PortResult &r)
{
    if (mode_ == Reporter::Mode::Json) {
        emitJson(withFields({ { "event", "done" } }, portEndJson(r)));
        emitJson(withFields({ { "event", "tally" } }, tallyJson(tally())));
    } else if (mode_ == Reporter::Mode::Text) {
        printLine(QStringLiteral("%1  %2  %3  %4 s")
                      .arg(r.port, r.serial.isEmpty() ? QStringLiteral("-") : r.serial, r.outcome)
                      .arg(r.seconds, 0, 'f', 1));
        printLine(QStringLiteral("Tally: %1 flashed, %2 verified, %3 not; %4 not reached")
                      .arg(flashed_)
                      .arg(verified_)
                      .arg(flashed_ - verified_)
                      .arg(notReached_));
    }
}

Tally RunReporter::tally() const
{
    return { flashed_, verified_, notReached_ };
}

RunEnd RunReporter::runEnd(int code) const
{
    RunEnd end;
    end.exitCode = code;
    if (options_.shape == Shape::OnePort && !entries_.empty())
        end.port = entries_.front()->name;
    for (const auto &entry : entries_)
        if (entry->result)
            end.ports.append(*entry->result);
    end.tally = tally();
    return end;
}

void RunReporter::writeFailed(const QString &port, const QString &error)
{
    notice(error, port);
    if (recordFailed_)
        return;
    recordFailed_ = true;
    if (options_.shape == Shape::Station && mode_ == Reporter::Mode::Text)
        printLine(QStringLiteral("No new radio is taken: the record cannot be written. The running "
                                 "updates finish."));
    Q_EMIT recordBroken();
}

int RunReporter::exitCode() const
{
    if (options_.shape == Shape::Station)
        return flashed_ == verified_ && notReached_ == 0 && !recordFailed_ && !refused_ ? Verified
                                                                                        : UpdateFailed;
    QList<int> codes;
    for (const auto &entry : entries_)
        if (entry->result)
            codes.append(entry->result->exitCode);
    if (recordFailed_)
        codes.append(UpdateFailed);
    return mostSerious(codes);
}

// Once every update has ended and every record is written: the result, then the end.
void RunReporter::endIfDone()
{
    if (!closed_ || ended_)
        return;
    if (std::any_of(entries_.begin(), entries_.end(), [](const auto &e) { return e->session != nullptr; }))
        return; // the last session's end comes back here, and so does drained()
    if (writer_ && !writer_->finishing())
        writer_->finish(); // drained() comes back here
    if (writer_ && !writer_->idle())
        return;
    ended_ = true;
    if (writer_)
        sayHeldBack(writer_->heldBack());
    const int code = exitCode();
    sayResult(code);
    Q_EMIT ended(code);
}

// Once a run: the records a ledger could not take yet, and where they wait.
void RunReporter::sayHeldBack(const RecordSink::HeldBack &held)
{
    if (held.records == 0)
        return;
    printError(QStringLiteral("%1 held back in %2, for %3: sent by the next run to it, or by "
                              "orvik-flash --history --record %3")
                   .arg(held.records == 1 ? QStringLiteral("1 record")
                                          : QStringLiteral("%1 records").arg(held.records),
                        held.queue, held.ledger));
    if (mode_ == Reporter::Mode::Json)
        emitJson({ { "event", "held-back" },
                   { "records", held.records },
                   { "queue", held.queue },
                   { "ledger", held.ledger } });
}

void RunReporter::sayResult(int code)
{
    if (board_)
        board_->close();
    if (options_.shape == Shape::SeveralPorts)
        saySummary();
    // The local ports say nothing of another machine's.
    if (options_.shape == Shape::OnePort && code == PortUnavailable && mode_ == Reporter::Mode::Text &&
        !entries_.empty() && !entries_.front()->remote)
        std::fprintf(stderr, "%s\n", portListing().toLocal8Bit().constData());
    if (mode_ == Reporter::Mode::Json)
        emitJson(resultJson(runEnd(code)));
}

void RunReporter::saySummary()
{
    if (mode_ != Reporter::Mode::Text)
        return;
    QStringList lines;
    int width = 0;
    for (const auto &entry : entries_)
        width = std::max(width, int(entry->name.size()));
    for (const auto &entry : entries_) {
        if (!entry->result)
            continue;
        const PortResult &r = *entry->result;
        lines.append(
            QStringLiteral("  %1  %2 s  %3").arg(r.port, -width).arg(r.seconds, 6, 'f', 1).arg(r.outcome));
    }
    printLine(QStringLiteral("Summary:\n%1").arg(lines.join(QLatin1Char('\n'))));
}
