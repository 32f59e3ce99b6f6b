// A copy of the radio's flash in a file: the read that orvik-flash --read makes instead of an
// update, and the backup that an update makes before its erase. Neither ever erases or writes.
#include "updatesession.h"

#include "radio/bootloader.h"
#include "update/flashcopy.h"

#include <QCryptographicHash>

#include <algorithm>

bool UpdateSession::copyFlash(RadioLink &link, const LineCallback &lines, const ProgressCallback &percents,
                              UpdateOutcome::Kind &ending)
{
    using Kind = UpdateOutcome::Kind;
    const QString &file = options_.flashCopy;
    const auto say = [&](LineKind kind, const QString &text) { lines({ kind, text }); };
    say(LineKind::Step,
        QStringLiteral("Reading %1 bytes of the radio's flash...").arg(options_.flashCopyLength));
    if (updater_.passStarted)
        updater_.passStarted(UpdatePass::Read);
    const FlashReading reading =
        readFlash(link, options_.flashCopyLength, updater_.stopFlag.flag(), lines, percents);
    switch (reading.ending) {
    case FlashReading::Ending::Stopped:
        say(LineKind::Error,
            QStringLiteral("Error. The read was stopped: nothing was written to %1").arg(file));
        ending = Kind::Stopped;
        return false;
    case FlashReading::Ending::Failed:
        say(LineKind::Error, QStringLiteral("Error. The read failed: nothing was written to %1").arg(file));
        ending = Kind::Failed;
        return false;
    case FlashReading::Ending::Read:
        break;
    }
    const QByteArray fileBytes = flashCopyFileBytes(file, reading.bytes);
    const QString error = writeWholeFile(file, fileBytes);
    if (!error.isEmpty()) {
        say(LineKind::Error, QStringLiteral("Error. %1").arg(error));
        ending = Kind::Failed;
        return false;
    }
    copyFileSha256_ = QCryptographicHash::hash(fileBytes, QCryptographicHash::Sha256);
    // Its digest goes into the record, as an image's does.
    updater_.fileData = reading.bytes;
    say(LineKind::Step, QStringLiteral("Read %1 bytes into %2").arg(reading.bytes.size()).arg(file));
    ending = Kind::Verified;
    return true;
}

std::optional<UpdateOutcome::Kind> UpdateSession::backUp(RadioLink &link, const LineCallback &lines,
                                                         const ProgressCallback &percents)
{
    // Once written, the backup is never made again: a later attempt may find the flash erased,
    // and the copy is then all that is left of the firmware the radio had.
    if (backupAttempt_ > 0) {
        lines({ LineKind::Step, QStringLiteral("Backup kept: %1 holds the flash as attempt %2 read it")
                                    .arg(options_.flashCopy)
                                    .arg(backupAttempt_) });
        return std::nullopt;
    }
    const QByteArray image = updater_.fileData; // the image to write, after the backup
    UpdateOutcome::Kind ending = UpdateOutcome::Kind::Failed;
    const bool kept = copyFlash(link, lines, percents, ending);
    updater_.fileData = image;
    if (!kept) {
        lines({ LineKind::Error,
                QStringLiteral("Error. No backup of the radio's flash: the update stops before "
                               "the erase") });
        return ending;
    }
    backupAttempt_ = std::max(1, attemptsMade_);
    return std::nullopt;
}

// On the job's thread. The radio is reached as an update reaches it, and restarted when it came
// from its AT firmware.
void UpdateSession::runRead(const LineCallback &lines, const ProgressCallback &percents)
{
    using Stage = UpdateOutcome::Stage;
    using Kind = UpdateOutcome::Kind;
    using Path = UpdateOutcome::Path;
    const auto say = [&](LineKind kind, const QString &text) { lines({ kind, text }); };
    readOutcome_ = UpdateOutcome {};
    UpdateOutcome &o = *readOutcome_;
    const auto end = [&](Stage stage, Kind kind) {
        o.stage = stage;
        o.kind = kind;
    };
    o.stage = Stage::Setup;
    say(LineKind::Step, QStringLiteral("Reading the radio's flash..."));
    if (!updater_.orvikQuorvel || !updater_.orvikQuorvel->isOpen()) {
        say(LineKind::Error, QStringLiteral("Error. Connect to serial port first"));
        return end(Stage::Setup, Kind::RefusedFile);
    }
    try {
        RadioLink link = updater_.radio();
        o.stage = Stage::Bootloader;
        say(LineKind::Step, QStringLiteral("Try AT Command mode"));
        if (link.ATCommandMode()) {
            say(LineKind::Step, QStringLiteral("Entered AT Command mode"));
            link.ATCommandUpdate();
            say(LineKind::Step, QStringLiteral("Enabling bootlader"));
            o.path = Path::AtFirmware;
            announcedSleep(options_.sleep)(kBootloaderStartWait);
            if (stopRequested()) {
                say(LineKind::Error, QStringLiteral("Error. The read was stopped: nothing was written to %1")
                                         .arg(options_.flashCopy));
                return end(Stage::Bootloader, Kind::Stopped);
            }
            if (!link.isBootloaderModeActive()) {
                say(LineKind::Error, QStringLiteral("Error. Bootloader not detected"));
                return end(Stage::Bootloader, Kind::Failed);
            }
        } else {
            say(LineKind::Step, QStringLiteral("Try bootloader mode"));
            if (!link.isBootloaderModeActive()) {
                say(LineKind::Error, QStringLiteral("Error. No Orvik Quorvel Telemetry radio detected."));
                return end(Stage::Bootloader, Kind::NoRadio);
            }
            o.path = Path::Bootloader;
        }
        o.stage = Stage::Read;
        Kind ending = Kind::Failed;
        if (copyFlash(link, lines, percents, ending)) {
            o.bytesRead = updater_.fileData.size();
            o.imageBytes = o.bytesRead;
            o.format = flashCopyFormat(options_.flashCopy);
            o.unchanged = true;
        }
        o.kind = ending;
        // Its flash untouched, the radio goes back to its firmware whatever the read came to.
        if (o.path == Path::AtFirmware) {
            link.reboot();
            say(LineKind::Step, QStringLiteral("Device reboot"));
            o.restarted = true;
        }
    } catch (const SerialError &e) {
        o.kind = Kind::DeviceError;
        o.reason = e.reason();
        o.description = QString::fromLocal8Bit(e.what());
        throw;
    }
}
