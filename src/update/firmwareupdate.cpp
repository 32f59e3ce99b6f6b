#include "firmwareupdate.h"

#include "radio/bootloader.h"
#include "update/chunks.h"

namespace {

Step noteStep(const RadioNote &note)
{
    switch (note.kind) {
    case RadioNote::Timeout:
        return Step(StepId::Timeout);
    case RadioNote::ReadFailed:
        return Step(StepId::ReadFailed);
    case RadioNote::UnexpectedReply:
        break;
    }
    return Step(StepId::UnexpectedReply, note.count);
}

} // namespace

FirmwareUpdater::FirmwareUpdater(SerialPort &port, const ImageReading &image, const StopToken &stop,
                                 EventSink events, Options options)
    : orvikQuorvel(port), image_(image), fileData(image.image), stopFlag(stop), events_(std::move(events)),
      options_(std::move(options)),
      // The radio layer's notes take the update's own road, so that they arrive in the order made.
      link_(&port, fileData, [this](const RadioNote &note) { events_(noteStep(note)); })
{
    if (!options_.pause)
        options_.pause = [](std::chrono::milliseconds time, SerialPort &on, const StopToken &stopping) {
            on.pause(time, stopping);
        };
}

FirmwareUpdater::FirmwareUpdater(SerialPort &port, const ImageReading &image, const StopToken &stop,
                                 EventSink events)
    : FirmwareUpdater(port, image, stop, std::move(events), Options())
{
}

void FirmwareUpdater::say(StepId id, qint64 n0, qint64 n1, const QString &text) const
{
    events_(Step(id, n0, n1, text));
}

void FirmwareUpdater::phase(UpdatePhase phase, std::chrono::seconds wait)
{
    events_(PhaseChange { phase, wait });
}

void FirmwareUpdater::beginPass(UpdatePass pass)
{
    pass_ = pass;
    phase(pass == UpdatePass::Write    ? UpdatePhase::Writing
          : pass == UpdatePass::Verify ? UpdatePhase::Verifying
                                       : UpdatePhase::Reading);
    events_(PassStart { pass });
}

void FirmwareUpdater::progress(int percent)
{
    events_(Progress { pass_, percent });
}

bool FirmwareUpdater::failAt(UpdateOutcome::Stage stage, UpdateOutcome::Kind kind)
{
    outcome_.kind = kind;
    outcome_.stage = stage;
    outcome_.flashErased = eraseSent_ || options_.earlier.erased;
    outcome_.reached = outcome_.reached || options_.earlier.reached;
    return false;
}

void FirmwareUpdater::deviceFailed(const SerialError &e)
{
    failAt(stage_, UpdateOutcome::Kind::DeviceError);
    outcome_.portFailure = e;
    outcome_.portError = e.kind();
}

const UpdateOutcome &FirmwareUpdater::updateFirmware()
{
    outcome_ = {};
    stage_ = UpdateOutcome::Stage::Setup;
    try {
        runUpdate();
    } catch (const SerialError &e) {
        deviceFailed(e);
    }
    return outcome_;
}

void FirmwareUpdater::runUpdate()
{
    using Stage = UpdateOutcome::Stage;
    using Kind = UpdateOutcome::Kind;
    say(StepId::UpdatingFirmware);
    // A file that was refused is refused before the port is looked at.
    if (!image_.ok()) {
        Step refused(StepId::FileRefused);
        refused.format = image_.format;
        refused.imageError = std::make_shared<const ImageError>(*image_.error);
        events_(refused);
        // A file that could not be read at all: why, and what to do.
        if (image_.error->unreadable()) {
            refused.id = StepId::FileRefusedDetail;
            events_(refused);
        }
        failAt(Stage::Setup, Kind::RefusedFile);
        return;
    }
    if (!orvikQuorvel.isOpen()) {
        say(StepId::NoPortOrFile);
        failAt(Stage::Setup, Kind::RefusedFile);
        return;
    }
    if (fileData.isEmpty()) {
        // Erasing for nothing would leave the radio with no firmware at all.
        say(StepId::FileEmpty);
        failAt(Stage::Setup, Kind::RefusedFile);
        return;
    }
    outcome_.format = image_.format;
    outcome_.imageBytes = fileData.size();
    if (!reachBootloader(link_))
        return;
    const bool fromAtFirmware = outcome_.path == UpdateOutcome::Path::AtFirmware;
    if (transfer() ? fromAtFirmware
                   : fromAtFirmware && outcome_.stage == Stage::Read && outcome_.kind == Kind::Failed)
        restartAfter(link_);
}

// The AT escape, the wait and the sync, as both an update and a read reach the radio. A radio
// that an earlier attempt of the run found on its AT firmware and left in its bootloader counts
// as one from its AT firmware: it goes back there once it holds the image.
bool FirmwareUpdater::reachBootloader(RadioLink &link)
{
    using Stage = UpdateOutcome::Stage;
    using Path = UpdateOutcome::Path;
    stage_ = Stage::Bootloader;
    outcome_.reached = options_.earlier.reached;
    phase(UpdatePhase::Contacting);
    say(StepId::TryAtCommandMode);
    if (link.ATCommandMode()) {
        outcome_.reached = true;
        say(StepId::EnteredAtCommandMode);
        link.ATCommandUpdate();
        say(StepId::EnablingBootloader);
        outcome_.path = Path::AtFirmware;
        if (!waitForBootloader())
            return false;
        if (!link.isBootloaderModeActive()) {
            say(StepId::BootloaderNotDetected);
            return failAt(Stage::Bootloader);
        }
        return true;
    }
    say(StepId::TryBootloaderMode);
    if (!link.isBootloaderModeActive()) {
        say(StepId::NoRadioDetected);
        return failAt(Stage::Bootloader, UpdateOutcome::Kind::NoRadio);
    }
    outcome_.reached = true;
    outcome_.path = options_.earlier.fromAtFirmware ? Path::AtFirmware : Path::Bootloader;
    return true;
}

// The 5 s that the radio's firmware takes to hand over to its bootloader; a stop ends it at once,
// and the update then sends nothing more: the radio is on its way into its bootloader, its flash
// untouched.
bool FirmwareUpdater::waitForBootloader()
{
    phase(UpdatePhase::WaitingForBootloader, kBootloaderStartWait);
    options_.pause(kBootloaderStartWait, orvikQuorvel, stopFlag);
    if (stopFlag.requested()) {
        say(options_.mode == UpdateMode::Read ? StepId::CopyStopped : StepId::StoppedBeforeErase, 0, 0,
            options_.copyName);
        return failAt(UpdateOutcome::Stage::Bootloader, UpdateOutcome::Kind::Stopped);
    }
    phase(UpdatePhase::Contacting); // the sync follows the wait
    return true;
}

// A radio that came from its AT firmware goes back to it: after a verified image, after a read,
// and after a backup that failed before anything was erased.
void FirmwareUpdater::restartAfter(RadioLink &link)
{
    stage_ = UpdateOutcome::Stage::Reboot;
    outcome_.rebootConfirmed = link.reboot();
    outcome_.restarted = true;
    say(StepId::DeviceReboot);
}

const UpdateOutcome &FirmwareUpdater::transferFile()
{
    outcome_ = {};
    outcome_.format = image_.format;
    outcome_.imageBytes = fileData.size();
    try {
        transfer();
    } catch (const SerialError &e) {
        deviceFailed(e);
    }
    return outcome_;
}

// The last moment at which a stop leaves the radio as it was.
bool FirmwareUpdater::stoppedBeforeErase()
{
    if (!stopFlag.requested())
        return false;
    say(StepId::StoppedBeforeErase);
    failAt(UpdateOutcome::Stage::Erase, UpdateOutcome::Kind::Stopped);
    return true;
}

bool FirmwareUpdater::transfer()
{
    using Stage = UpdateOutcome::Stage;
    using Kind = UpdateOutcome::Kind;
    stage_ = Stage::Erase;
    if (!image_.path.isEmpty()) {
        Step file(StepId::FirmwareFile, image_.fileBytes, 0, image_.path);
        file.format = image_.format;
        file.data = image_.fileSha256;
        events_(file);
    }
    // A raw image is the file itself: the file size line says all there is.
    if (image_.format != ImageFormat::Raw) {
        Step image(StepId::ImageAnnouncement, fileData.size(), image_.address);
        image.format = image_.format;
        events_(image);
    }
    say(StepId::FileSize, fileData.size());
    if (stoppedBeforeErase())
        return false;
    const UpdateMode mode = options_.mode;
    if (options_.beforeErase && mode != UpdateMode::VerifyOnly) {
        stage_ = Stage::Read;
        if (const std::optional<Kind> ended = options_.beforeErase(*this))
            return failAt(Stage::Read, *ended);
        stage_ = Stage::Erase;
        if (stoppedBeforeErase())
            return false;
    }
    if (mode == UpdateMode::VerifyOnly)
        return verifyOnly();
    if (mode == UpdateMode::SkipIdentical && (holdsImageAlready() || stoppedBeforeErase()))
        return outcome_.verified;
    say(StepId::ErasingFlash);
    phase(UpdatePhase::Erasing);
    progress(0);
    eraseSent_ = true;
    if (!link_.eraseFlash()) {
        say(StepId::EraseFailed);
        return failAt(Stage::Erase);
    }
    say(StepId::FlashErased);
    if (!setAddress())
        return false;
    say(StepId::AddressSet);
    if (!writePass())
        return false;
    outcome_.written = true;
    if (!verifyPass())
        return false;
    say(StepId::ProgramFlashedCorrectly);
    outcome_.kind = Kind::Verified;
    outcome_.stage = Stage::Verify;
    outcome_.flashErased = true;
    outcome_.verified = true;
    return true;
}

// The address must be accepted before a stop request is looked at.
bool FirmwareUpdater::setAddress()
{
    stage_ = UpdateOutcome::Stage::Address;
    const bool accepted = link_.loadAddress();
    if (accepted && !stopFlag.requested())
        return true;
    say(StepId::AddressFailed);
    return failAt(stage_, accepted ? UpdateOutcome::Kind::Stopped : UpdateOutcome::Kind::Failed);
}

bool FirmwareUpdater::writePass()
{
    say(StepId::DownloadingProgram);
    stage_ = UpdateOutcome::Stage::Write;
    beginPass(UpdatePass::Write);
    const Chunks chunks(fileData.size());
    for (const Chunk chunk : chunks) {
        // A chunk written just before a stop request is seen is not counted.
        const bool written = link_.writeFlash_multi(chunk.offset, chunk.size);
        if (!written || stopFlag.requested()) {
            say(StepId::WriteFailed);
            return failAt(stage_, written ? UpdateOutcome::Kind::Stopped : UpdateOutcome::Kind::Failed);
        }
        progress(chunks.percentAfter(chunk));
    }
    say(StepId::ProgramFlashed);
    return true;
}

bool FirmwareUpdater::verifyPass()
{
    using Kind = UpdateOutcome::Kind;
    say(StepId::CheckingProgram);
    beginPass(UpdatePass::Verify);
    progress(0);
    if (!setAddress())
        return false;
    stage_ = UpdateOutcome::Stage::Verify;

    int i = -1; // position within the chunk of the last byte compared; -1 before the first
    const auto byteError = [&](Kind kind) {
        say(StepId::ByteErrorDetected);
        say(StepId::ByteOffset, i);
        return failAt(stage_, kind);
    };
    const Chunks chunks(fileData.size());
    for (const Chunk chunk : chunks) {
        // No byte differed: a stop here says that it was one, never a byte error.
        if (stopFlag.requested()) {
            say(StepId::StoppedDuringVerify);
            return failAt(stage_, Kind::Stopped);
        }
        const std::optional<QByteArray> data_in = link_.readFlash_multi(chunk.size);
        if (!data_in)
            return byteError(Kind::Failed);
        for (int pos = 0; pos < chunk.size; ++pos) {
            i = pos;
            const qint64 index = chunk.offset + pos;
            const auto received = quint8(data_in->at(pos));
            const auto expected = quint8(fileData.at(int(index)));
            if (received != expected) {
                say(StepId::ReadBackByte, received);
                say(StepId::ImageByte, index, expected);
                events_(Mismatch { quint32(kFlashLoadAddress + index), index, expected, received });
                outcome_.mismatchOffset = index;
                outcome_.mismatchExpected = expected;
                outcome_.mismatchFound = received;
                return byteError(Kind::VerifyMismatch);
            }
        }
        progress(chunks.percentAfter(chunk));
    }
    return true;
}

// Reads nothing more once a byte differs: the first difference is all either mode needs.
std::optional<qint64> FirmwareUpdater::compareFlash(UpdateOutcome::Stage stage)
{
    beginPass(UpdatePass::Verify);
    progress(0);
    // Before any erase a stop seen after the address is the stop it is, not an address that failed:
    // the first turn of the loop says so.
    stage_ = UpdateOutcome::Stage::Address;
    if (!link_.loadAddress()) {
        say(StepId::AddressFailed);
        failAt(stage_);
        return std::nullopt;
    }
    stage_ = stage;
    const Chunks chunks(fileData.size());
    for (const Chunk chunk : chunks) {
        if (stopFlag.requested()) {
            say(StepId::StoppedBeforeErase);
            failAt(stage_, UpdateOutcome::Kind::Stopped);
            return std::nullopt;
        }
        const std::optional<QByteArray> data_in = link_.readFlash_multi(chunk.size);
        if (!data_in) {
            say(StepId::FlashUnreadableAt, chunk.offset);
            failAt(stage_);
            return std::nullopt;
        }
        for (int pos = 0; pos < chunk.size; ++pos) {
            const qint64 index = chunk.offset + pos;
            const auto received = quint8(data_in->at(pos));
            const auto expected = quint8(fileData.at(int(index)));
            if (received != expected) {
                events_(Mismatch { quint32(kFlashLoadAddress + index), index, expected, received });
                outcome_.mismatchExpected = expected;
                outcome_.mismatchFound = received;
                return index;
            }
        }
        progress(chunks.percentAfter(chunk));
    }
    return -1;
}

bool FirmwareUpdater::verifyOnly()
{
    using Stage = UpdateOutcome::Stage;
    say(StepId::CheckingProgram);
    const std::optional<qint64> differs = compareFlash(Stage::Verify);
    if (!differs)
        return false;
    if (*differs >= 0) {
        outcome_.mismatchOffset = *differs;
        return failAt(Stage::Verify, UpdateOutcome::Kind::VerifyMismatch);
    }
    say(StepId::HoldsImage);
    outcome_.kind = UpdateOutcome::Kind::Verified;
    outcome_.stage = Stage::Verify;
    outcome_.verified = true;
    outcome_.unchanged = true;
    return true;
}

bool FirmwareUpdater::holdsImageAlready()
{
    using Stage = UpdateOutcome::Stage;
    say(StepId::ComparingFlash);
    const std::optional<qint64> differs = compareFlash(Stage::Compare);
    if (!differs)
        return true;
    if (*differs >= 0) {
        say(StepId::FlashDiffersAt, *differs);
        return false;
    }
    say(StepId::AlreadyHoldsImage);
    outcome_.kind = UpdateOutcome::Kind::Verified;
    outcome_.stage = Stage::Compare;
    outcome_.verified = true;
    outcome_.unchanged = true;
    return true;
}

FlashCopy FirmwareUpdater::copyFlash(qint64 length)
{
    FlashCopy copy;
    say(StepId::ReadingFlashBytes, length);
    beginPass(UpdatePass::Read);
    if (stopFlag.requested()) {
        copy.ending = FlashCopy::Ending::Stopped;
        return copy;
    }
    if (!link_.loadAddress()) {
        say(StepId::AddressFailed);
        copy.failedAt = 0;
        return copy;
    }
    copy.bytes.reserve(int(length));
    progress(0);
    const Chunks chunks(length);
    for (const Chunk chunk : chunks) {
        if (stopFlag.requested()) {
            copy.ending = FlashCopy::Ending::Stopped;
            copy.bytes.clear();
            return copy;
        }
        // No compare follows that would find a reply shifted by a stray byte: only its exact layout
        // counts.
        const std::optional<QByteArray> data = link_.readFlash_exact(chunk.size);
        if (!data) {
            say(StepId::FlashUnreadableAt, chunk.offset);
            copy.failedAt = chunk.offset;
            copy.bytes.clear();
            return copy;
        }
        copy.bytes.append(*data);
        progress(chunks.percentAfter(chunk));
    }
    copy.ending = FlashCopy::Ending::Read;
    return copy;
}

const UpdateOutcome &
FirmwareUpdater::readFlash(qint64 length,
                           const std::function<std::optional<UpdateOutcome::Kind>(const QByteArray &)> &keep)
{
    using Stage = UpdateOutcome::Stage;
    using Kind = UpdateOutcome::Kind;
    using Path = UpdateOutcome::Path;
    outcome_ = {};
    stage_ = Stage::Setup;
    try {
        say(StepId::ReadingTheFlash);
        if (!orvikQuorvel.isOpen()) {
            say(StepId::ConnectFirst);
            failAt(Stage::Setup, Kind::RefusedFile);
            return outcome_;
        }
        if (!reachBootloader(link_))
            return outcome_;
        stage_ = Stage::Read;
        const FlashCopy copy = copyFlash(length);
        std::optional<Kind> ending;
        switch (copy.ending) {
        case FlashCopy::Ending::Stopped:
            say(StepId::CopyStopped, 0, 0, options_.copyName);
            ending = Kind::Stopped;
            break;
        case FlashCopy::Ending::Failed:
            say(StepId::CopyFailed, 0, 0, options_.copyName);
            ending = Kind::Failed;
            break;
        case FlashCopy::Ending::Read:
            ending = keep(copy.bytes);
            break;
        }
        outcome_.kind = ending.value_or(Kind::Verified);
        outcome_.stage = Stage::Read;
        if (!ending) {
            outcome_.bytesRead = copy.bytes.size();
            outcome_.imageBytes = outcome_.bytesRead;
            outcome_.unchanged = true;
        }
        // Its flash untouched, the radio goes back to its firmware whatever the read came to.
        if (outcome_.path == Path::AtFirmware)
            restartAfter(link_);
    } catch (const SerialError &e) {
        deviceFailed(e);
    }
    return outcome_;
}
