// The attempts of one radio's update: the whole sequence again, a second apart, while it fails
// with the radio still reachable; and the copies of the flash that a read and a backup make.
#include "updatesession.h"

#include "update/firmwareupdate.h"

#include "update/flashcopy.h"

#include <QCryptographicHash>

#include <algorithm>

namespace {

constexpr std::chrono::seconds kAttemptPause { 1 };

} // namespace

bool worthAnotherAttempt(const UpdateOutcome &outcome)
{
    using Kind = UpdateOutcome::Kind;
    return outcome.kind == Kind::NoRadio || outcome.kind == Kind::Failed ||
           outcome.kind == Kind::VerifyMismatch;
}

// On the job's thread.
void UpdateSession::runAttempts(SerialPort &port)
{
    static const ImageReading noImage;
    const int attempts = std::max(1, options_.attempts);
    const bool read = options_.mode == UpdateMode::Read;
    const ImageReading &image = options_.image ? *options_.image : noImage;
    FirmwareUpdater::Options choices;
    choices.mode = options_.mode;
    choices.pause = options_.pause;
    choices.copyName = options_.flashCopy;
    if (!read && !options_.flashCopy.isEmpty())
        choices.beforeErase = [this](FirmwareUpdater &updater) { return backUp(updater); };
    const EventSink sink = [this](const UpdateEvent &event) { tell(event); };
    for (int attempt = 1;; ++attempt) {
        attempt_ = attempt;
        FirmwareUpdater updater(port, image, stop_, sink, choices);
        UpdateOutcome ending =
            read ? updater.readFlash(options_.flashCopyLength,
                                     [this](const QByteArray &bytes) { return keepCopy(bytes); })
                 : updater.updateFirmware();
        ending.attempts = attempt;
        if (read && ending.bytesRead >= 0)
            ending.format = flashCopyFormat(options_.flashCopy);
        jobOutcome_ = ending;
        if (attempt >= attempts || !worthAnotherAttempt(ending) || stopRequested())
            return;
        // The next attempt's outcome tells what all of them did: an erased radio that falls silent
        // is still erased, and one that came from its AT firmware goes back to it once verified.
        FirmwareUpdater::EarlierAttempts &earlier = choices.earlier;
        earlier.reached = earlier.reached || reachedRadio(ending);
        earlier.erased = earlier.erased || ending.flashErased;
        earlier.fromAtFirmware = earlier.fromAtFirmware || ending.path == UpdateOutcome::Path::AtFirmware;
        tell(Step { StepId::AttemptFailed, attempt, attempts });
        try {
            if (options_.pause)
                options_.pause(kAttemptPause, port, stop_);
            else if (port.isOpen())
                port.pause(kAttemptPause, stop_);
            else
                stop_.waitFor(kAttemptPause);
        } catch (const SerialError &e) {
            // The radio went away between two attempts: that is how the run ends.
            UpdateOutcome gone = ending;
            gone.kind = UpdateOutcome::Kind::DeviceError;
            gone.portFailure = e;
            gone.portError = e.kind();
            jobOutcome_ = gone;
            return;
        }
        // A stop during the pause ends the update where the last attempt left the radio.
        if (stopRequested()) {
            tell(Step { StepId::StoppedBeforeAttempt, attempt + 1, attempts });
            jobOutcome_->kind = UpdateOutcome::Kind::Stopped;
            return;
        }
        inPass_ = false;
        tell(PhaseChange { UpdatePhase::Contacting });
        tell(AttemptStart { attempt + 1, attempts });
        tell(Step { StepId::NextAttempt, attempt + 1, attempts });
    }
}

// Once a run, before its first erase: a later attempt may find the old firmware gone, and the
// copy is then all that is left of it.
std::optional<UpdateOutcome::Kind> UpdateSession::backUp(FirmwareUpdater &updater)
{
    if (backupAttempt_ > 0) {
        tell(Step { StepId::BackupKept, backupAttempt_, 0, options_.flashCopy });
        return std::nullopt;
    }
    const FlashCopy copy = updater.copyFlash(options_.flashCopyLength);
    std::optional<UpdateOutcome::Kind> ending;
    switch (copy.ending) {
    case FlashCopy::Ending::Stopped:
        tell(Step { StepId::CopyStopped, 0, 0, options_.flashCopy });
        ending = UpdateOutcome::Kind::Stopped;
        break;
    case FlashCopy::Ending::Failed:
        tell(Step { StepId::CopyFailed, 0, 0, options_.flashCopy });
        ending = UpdateOutcome::Kind::Failed;
        break;
    case FlashCopy::Ending::Read:
        ending = keepCopy(copy.bytes);
        break;
    }
    if (ending) {
        tell(Step { StepId::NoBackup });
        return ending;
    }
    backupAttempt_ = attempt_;
    return std::nullopt;
}

std::optional<UpdateOutcome::Kind> UpdateSession::keepCopy(const QByteArray &bytes)
{
    if (options_.copyKeeper)
        return keepElsewhere(bytes);
    const QString &file = options_.flashCopy;
    const QByteArray fileBytes = flashCopyFileBytes(file, bytes);
    if (std::optional<CopyProblem> problem = writeWholeFile(file, fileBytes)) {
        Step failed { StepId::CopyNotWritten, 0, 0, file };
        failed.copyProblem = std::make_shared<const CopyProblem>(std::move(*problem));
        tell(failed);
        return UpdateOutcome::Kind::Failed;
    }
    // Its digests go into a read's record, as an image's do: the flash's and the file's.
    copyFileSha256_ = QCryptographicHash::hash(fileBytes, QCryptographicHash::Sha256);
    if (options_.mode == UpdateMode::Read)
        copied_ = bytes;
    tell(Step { StepId::CopyWritten, bytes.size(), 0, file });
    return std::nullopt;
}

// The keeper writes the copy where it is wanted and says so in its own events; until it answers,
// the update goes no further: a backup is in its file before the first erase, or there is none.
std::optional<UpdateOutcome::Kind> UpdateSession::keepElsewhere(const QByteArray &bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        awaitingCopy_ = true;
        copyAnswer_.reset();
    }
    post([this, bytes] { options_.copyKeeper(bytes); });
    bool kept = false;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        copyAnswered_.wait(lock, [this] { return copyAnswer_.has_value() || keeperGone_; });
        kept = copyAnswer_.value_or(false);
        awaitingCopy_ = false;
    }
    if (!kept)
        return UpdateOutcome::Kind::Failed;
    if (options_.mode == UpdateMode::Read)
        copied_ = bytes;
    return std::nullopt;
}
