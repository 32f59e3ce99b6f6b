#include "windowupdate.h"

#include "colours.h"
#include "console.h"
#include "filereading.h"
#include "progressdisplay.h"

#include "update/firmwareimage.h"
#include "update/updatesession.h"
#include "words/words.h"

#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <utility>

WindowUpdate::WindowUpdate(Console &console, StatusLine &status, ProgressDisplay &bar, QThreadPool *pool,
                           PauseFunction pause, QObject *parent)
    : QObject(parent), console_(console), status_(status), bar_(bar), pool_(pool), pause_(std::move(pause)),
      countdown_(new QTimer(this))
{
    countdown_->setSingleShot(true);
    connect(countdown_, &QTimer::timeout, this, &WindowUpdate::showCountdown);
}

WindowUpdate::~WindowUpdate()
{
    // The job talks to the port and posts to the session: it must be over first.
    delete session_;
}

void WindowUpdate::start(const QString &fileName, UpdatePort port)
{
    if (running_)
        return;
    running_ = true;
    fileName_ = fileName;
    port_ = std::move(port.local);
    remote_ = std::move(port.remote);
    about_ = port.about;
    portInUse_ = remote_ ? remote_->name : port_ && port_->isOpen() ? port_->name() : QString();
    remoteReached_ = false;
    bar_.reset();
    if (fileName.isEmpty()) {
        startSession(nullptr); // which says that there is no file
        return;
    }
    // The run's one reading of the file, as orvik-flash makes it: what the update writes and
    // verifies against, whatever happens to the file meanwhile.
    reach_ = UpdateReach::ReadingFile;
    status_.showMessage(QStringLiteral("Reading the firmware file"));
    bar_.showBusy(QStringLiteral("Reading the firmware file\u2026"));
    reading_ = std::make_unique<FileReading>(fileName);
    connect(reading_.get(), &FileReading::finished, this, &WindowUpdate::fileRead);
    reading_->start(pool_);
}

void WindowUpdate::fileRead()
{
    std::unique_ptr<FileReading> reading = std::move(reading_);
    if (reading->abandoned()) {
        // Stopped before the update began: the radio has not been addressed.
        UpdateOutcome stopped;
        stopped.kind = UpdateOutcome::Kind::Stopped;
        finish(stopped);
    } else if (!reading->reading()) {
        UpdateOutcome failed; // what escaped the reader, said as an update's escaped failure
        failed.reason = reading->failure();
        failed.description = QStringLiteral("%1: %2").arg(fileName_, reading->failure());
        finish(failed);
    } else {
        startSession(reading->reading());
    }
    reading.release()->deleteLater(); // it is still emitting this very signal
}

void WindowUpdate::startSession(std::shared_ptr<const ImageReading> image)
{
    UpdateSession::Options options;
    options.firmware = fileName_;
    options.image = std::move(image);
    options.pause = pause_;
    // A remote radio's session logs in to its machine; a local one gets the port Connect opened.
    if (remote_)
        options.port = *remote_;
    session_ = new UpdateSession(options, this);
    // The update holds the port until it has ended, and hands it back with the outcome.
    if (!remote_)
        session_->handOver(std::move(port_));
    connect(session_, &UpdateSession::event, this, &WindowUpdate::follow);
    connect(session_, &UpdateSession::finished, this, &WindowUpdate::sessionEnded);
    reach_ = UpdateReach::Started;
    Q_EMIT reachChanged();
    Q_EMIT linkChanged(); // a remote radio's ssh connection is under way from here on
    session_->start(pool_);
}

void WindowUpdate::requestStop()
{
    if (reading_)
        reading_->abandon();
    if (session_)
        session_->requestStop();
}

UpdateReach WindowUpdate::reach() const
{
    // The session knows of the erase as soon as it is sent, before its event has come.
    if (reach_ < UpdateReach::Erased && session_ && session_->eraseSent())
        return UpdateReach::Erased;
    return reach_;
}

StatusLine::Link WindowUpdate::link() const
{
    if (remote_ && !remoteReached_)
        return session_ ? StatusLine::Link::RemoteConnecting : StatusLine::Link::RemoteAccepted;
    return portInUse_.isEmpty() ? StatusLine::Link::None : StatusLine::Link::Connected;
}

void WindowUpdate::reached(UpdateReach reach)
{
    if (reach <= reach_)
        return;
    reach_ = reach;
    Q_EMIT reachChanged();
}

void WindowUpdate::follow(const UpdateEvent &event)
{
    if (const std::optional<ConsoleLine> line = eventLine(event, FrontEnd::Window)) {
        if (line->kind == LineKind::Error)
            console_.appendFailure(line->text);
        else
            console_.append(line->text);
        return;
    }
    if (const auto *change = std::get_if<PhaseChange>(&event)) {
        showPhase(change->phase, change->wait);
        if (change->phase == UpdatePhase::WaitingForBootloader)
            reached(UpdateReach::SentToBootloader);
        else if (change->phase == UpdatePhase::Erasing || change->phase == UpdatePhase::Writing)
            reached(UpdateReach::Erased);
    } else if (const auto *start = std::get_if<PassStart>(&event)) {
        bar_.startPass(start->pass);
    } else if (const auto *value = std::get_if<Progress>(&event)) {
        bar_.showPercent(value->percent);
        if (value->pass == UpdatePass::Verify && value->percent == 100)
            reached(UpdateReach::ReadBackWhole);
    }
}

void WindowUpdate::showPhase(UpdatePhase phase, std::chrono::seconds wait)
{
    countdown_->stop();
    if (remote_ && phase != UpdatePhase::Opening && !remoteReached_) {
        remoteReached_ = true; // the remote orvik-flash has its port open and talks to the radio
        Q_EMIT linkChanged();
    }
    if (phase == UpdatePhase::WaitingForBootloader) {
        waitEnds_ = QDeadlineTimer(wait);
        showCountdown();
        return;
    }
    if (phase == UpdatePhase::Opening && remote_) {
        // One phase here: the login and the remote's opening of its port are one step.
        const QString &host = remote_->ssh.host;
        status_.showMessage(QStringLiteral("Logging in to %1 and opening the port there").arg(host));
        bar_.showBusy(QStringLiteral("Logging in to %1\u2026").arg(host));
        return;
    }
    status_.showMessage(phaseStatus(phase));
    if (const QString words = phaseBarWords(phase); !words.isEmpty())
        bar_.showBusy(words);
}

// Wakes once per second shown, on the second it changes; the last second stays until the wait
// is over, however long the radio takes.
void WindowUpdate::showCountdown()
{
    const qint64 left = waitEnds_.remainingTime();
    const qint64 seconds = std::max<qint64>(1, (left + 999) / 1000);
    const QString words = QStringLiteral("Waiting for the bootloader: %1 s").arg(seconds);
    status_.showMessage(words);
    bar_.showBusy(words);
    if (left > 1000)
        countdown_->start(int(left - (seconds - 1) * 1000));
}

void WindowUpdate::sessionEnded()
{
    if (!remote_)
        port_ = session_->takePort();
    const UpdateOutcome outcome = session_->outcome();
    session_->deleteLater(); // it is still emitting this very signal
    session_ = nullptr;
    finish(outcome);
}

void WindowUpdate::finish(const UpdateOutcome &outcome)
{
    lastOutcome_ = outcome;
    countdown_->stop();
    sayEnding(outcome);
    console_.append(QStringLiteral("Finished"));
    bar_.showOutcome(outcome);
    status_.showMessage(outcomeStatus(outcome));
    describeFailure(outcome);
    running_ = false;
    Q_EMIT ended();
}

// Where a desktop session keeps it: a device's failure with its port and operation, and a
// failure that escaped the update.
void WindowUpdate::describeFailure(const UpdateOutcome &outcome)
{
    const bool device = outcome.kind == UpdateOutcome::Kind::DeviceError;
    const QString description = failureDescription(outcome);
    if (description.isEmpty() || (!device && outcome.kind != UpdateOutcome::Kind::Failed))
        return;
    std::fprintf(stderr, "orvik-programmer: %s: %s\n", device ? "the device failed" : "the update failed",
                 description.toLocal8Bit().constData());
    std::fflush(stderr);
}

// What failed, and where the radio is left, in the colour of the outcome; then, for an update
// that knows nothing of the radio, what the last one on the port knew.
void WindowUpdate::sayEnding(const UpdateOutcome &outcome)
{
    const bool verified = outcome.kind == UpdateOutcome::Kind::Verified;
    for (const ConsoleLine &line : endingLines(outcome, FrontEnd::Window))
        console_.append(line.text, line.kind == LineKind::Error ? failureColour()
                                   : verified                   ? successColour()
                                                                : failureColour());
    if (reachedRadio(outcome)) {
        if (!about_.isEmpty())
            lastOnPort_[about_] = outcome;
    } else if (const auto last = lastOnPort_.find(about_); last != lastOnPort_.end()) {
        console_.append(
            QStringLiteral("The last update on %1 left it %2.").arg(about_, leftAs(last->second)));
    }
}
