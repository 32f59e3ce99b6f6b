#include "firmwareupdate.h"

#include "platform/ownwaits.h"
#include "radio/bootloader.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace {

// All chunks of a pass are full but the last, which holds the remainder; 0 ends the pass.
int chunkLength(qint64 total, qint64 index)
{
    return int(std::min<qint64>(total - index, PROTO_PROG_MULTI_MAX));
}

int percent(qint64 done, qint64 total)
{
    return int(done * 100 / total);
}

} // namespace

FirmwareUpdater::FirmwareUpdater(LineCallback consolePrint, SleepFunction sleep)
    : consolePrint_(std::move(consolePrint)), sleep_(std::move(sleep))
{
    if (!sleep_)
        sleep_ = [this](std::chrono::seconds s) { pauseOnPort(s); };
}

void FirmwareUpdater::pauseOnPort(std::chrono::milliseconds time)
{
    if (orvikQuorvel && orvikQuorvel->isOpen())
        orvikQuorvel->pause(ownWait(time), stopFlag);
    else
        stopFlag.waitFor(ownWait(time));
}

FirmwareUpdater::FirmwareUpdater(ConsoleCallback consolePrint, SleepFunction sleep)
    : FirmwareUpdater(textOnly(std::move(consolePrint)), std::move(sleep))
{
}

void FirmwareUpdater::updateFirmware(const QString &fileName, const ConsoleCallback &console_callback,
                                     const ProgressCallback &progress_callback)
{
    update(fileName, textOnly(console_callback), progress_callback);
}

void FirmwareUpdater::update(const QString &fileName, const LineCallback &lines,
                             const ProgressCallback &progress)
{
    lines_ = lines;
    progress_ = progress;
    eraseSent_.store(false);
    outcome_ = {};
    stage_ = UpdateOutcome::Stage::Setup;
    try {
        runUpdate(fileName);
    } catch (const SerialError &e) {
        // Recorded, then on its way to the runner's failure path.
        failAt(stage_, UpdateOutcome::Kind::DeviceError);
        outcome_.reason = e.reason();
        outcome_.description = QString::fromLocal8Bit(e.what());
        outcome_.portError = e.kind();
        throw;
    }
}

bool FirmwareUpdater::failAt(UpdateOutcome::Stage stage, UpdateOutcome::Kind kind)
{
    outcome_.kind = kind;
    outcome_.stage = stage;
    outcome_.flashErased = eraseSent_.load() || earlier_.erased;
    outcome_.reached = outcome_.reached || earlier_.reached;
    return false;
}

void FirmwareUpdater::beginPass(UpdatePass pass)
{
    if (passStarted)
        passStarted(pass);
}

void FirmwareUpdater::runUpdate(const QString &fileName)
{
    using Stage = UpdateOutcome::Stage;
    using Kind = UpdateOutcome::Kind;
    using Path = UpdateOutcome::Path;
    say(LineKind::Step, QStringLiteral("Updating firmware..."));
    reading_.reset();
    fileLine_.clear();
    announcement_.clear();
    // A run whose file was refused refuses it before any port is looked at.
    if (image_ && !image_->ok()) {
        refuseFile(*image_);
        return;
    }
    if (!orvikQuorvel || !orvikQuorvel->isOpen() || (fileName.isEmpty() && !image_)) {
        say(LineKind::Error, QStringLiteral("Error. Connect to serial port and select a file first"));
        failAt(Stage::Setup, Kind::RefusedFile);
        return;
    }

    // Held to the update's end: the radios of a run share it.
    reading_ = image_ ? image_ : std::make_shared<const ImageReading>(readFirmwareFile(fileName, format_));
    const ImageReading &reading = *reading_;
    if (!reading.ok()) {
        refuseFile(reading);
        return;
    }
    if (reading.image.isEmpty()) {
        // Erasing for nothing would leave the radio with no firmware at all.
        say(LineKind::Error, QStringLiteral("Error. The firmware file is empty"));
        failAt(Stage::Setup, Kind::RefusedFile);
        return;
    }
    fileData = reading.image; // shared with the other radios of the run: only ever read
    fileLine_ = reading.fileLine();
    announcement_ = reading.announcement;
    outcome_.format = reading.format;
    outcome_.imageBytes = fileData.size();

    RadioLink link = radio();
    stage_ = Stage::Bootloader;
    outcome_.reached = earlier_.reached;
    say(LineKind::Step, QStringLiteral("Try AT Command mode"));
    if (link.ATCommandMode()) {
        outcome_.reached = true;
        say(LineKind::Step, QStringLiteral("Entered AT Command mode"));
        link.ATCommandUpdate();
        say(LineKind::Step, QStringLiteral("Enabling bootlader"));
        outcome_.path = Path::AtFirmware;
        if (!waitForBootloader())
            return;
        if (!link.isBootloaderModeActive()) {
            say(LineKind::Error, QStringLiteral("Error. Bootloader not detected"));
            failAt(Stage::Bootloader);
            return;
        }
        if (transfer() || (outcome_.stage == Stage::Read && outcome_.kind == Kind::Failed))
            restartAfter(link);
        return;
    }

    say(LineKind::Step, QStringLiteral("Try bootloader mode"));
    if (!link.isBootloaderModeActive()) {
        say(LineKind::Error, QStringLiteral("Error. No Orvik Quorvel Telemetry radio detected."));
        failAt(Stage::Bootloader, Kind::NoRadio);
        return;
    }
    outcome_.reached = true;
    // An earlier attempt of the run found the radio on its AT firmware and left it here: it goes
    // back to its firmware once it holds the image, as it would have on the first try.
    outcome_.path = earlier_.fromAtFirmware ? Path::AtFirmware : Path::Bootloader;
    if (transfer() && earlier_.fromAtFirmware)
        restartAfter(link);
}

// The 5 s that the radio's firmware takes to hand over to its bootloader; a stop ends it at once,
// and the update then sends nothing more: the radio is on its way into its bootloader, its flash
// untouched.
bool FirmwareUpdater::waitForBootloader()
{
    sleep_(kBootloaderStartWait);
    if (!stopFlag.requested())
        return true;
    say(LineKind::Error, QStringLiteral("Error. Update stopped before the flash was erased"));
    failAt(UpdateOutcome::Stage::Bootloader, UpdateOutcome::Kind::Stopped);
    return false;
}

// A radio that came from its AT firmware goes back to it: after a verified image, and after a
// backup that failed before anything was erased.
void FirmwareUpdater::restartAfter(RadioLink &link)
{
    stage_ = UpdateOutcome::Stage::Reboot;
    outcome_.rebootConfirmed = link.reboot();
    outcome_.restarted = true;
    say(LineKind::Step, QStringLiteral("Device reboot"));
}

void FirmwareUpdater::refuseFile(const ImageReading &reading)
{
    say(LineKind::Error, reading.error);
    if (!reading.detail.isEmpty())
        say(LineKind::Error, reading.detail);
    failAt(UpdateOutcome::Stage::Setup, UpdateOutcome::Kind::RefusedFile);
    outcome_.reason = reading.detail;
}

bool FirmwareUpdater::transferFile(const ConsoleCallback &console_callback,
                                   const ProgressCallback &progress_callback)
{
    lines_ = textOnly(console_callback);
    progress_ = progress_callback;
    // fileData is the caller's, as it is: a raw image.
    fileLine_.clear();
    announcement_.clear();
    return transfer();
}

bool FirmwareUpdater::transfer()
{
    using Stage = UpdateOutcome::Stage;
    using Kind = UpdateOutcome::Kind;
    RadioLink link = radio();
    stage_ = Stage::Erase;
    if (!fileLine_.isEmpty())
        say(LineKind::Step, fileLine_);
    if (!announcement_.isEmpty())
        say(LineKind::Step, announcement_);
    say(LineKind::Step, QStringLiteral("File size: %1 bytes").arg(fileData.size()));
    // The last moment at which a stop leaves the radio as it was.
    const auto stoppedBeforeErase = [this] {
        if (!stopFlag.requested())
            return false;
        say(LineKind::Error, QStringLiteral("Error. Update stopped before the flash was erased"));
        failAt(Stage::Erase, Kind::Stopped);
        return true;
    };
    if (stoppedBeforeErase())
        return false;
    if (beforeErase && mode_ != UpdateMode::VerifyOnly) {
        stage_ = Stage::Read;
        if (const std::optional<Kind> ended = beforeErase(link))
            return failAt(Stage::Read, *ended);
        stage_ = Stage::Erase;
        if (stoppedBeforeErase())
            return false;
    }
    if (mode_ == UpdateMode::VerifyOnly)
        return verifyOnly(link);
    if (mode_ == UpdateMode::SkipIdentical && (holdsImageAlready(link) || stoppedBeforeErase()))
        return outcome_.verified;
    say(LineKind::Step, QStringLiteral("Erasing flash..."));
    progress_(0);
    eraseSent_.store(true);
    if (!link.eraseFlash()) {
        say(LineKind::Error, QStringLiteral("Error. Could not erase flash."));
        return failAt(Stage::Erase);
    }
    say(LineKind::Step, QStringLiteral("Flash erased"));
    if (!setAddress(link))
        return false;
    say(LineKind::Step, QStringLiteral("Address set"));
    if (!writePass(link))
        return false;
    outcome_.written = true;
    if (!verifyPass(link))
        return false;
    say(LineKind::Step, QStringLiteral("Program flashed correctly!"));
    outcome_.kind = Kind::Verified;
    outcome_.stage = Stage::Verify;
    outcome_.flashErased = true;
    outcome_.verified = true;
    return true;
}

// The address must be accepted before a stop request is looked at.
bool FirmwareUpdater::setAddress(RadioLink &link)
{
    stage_ = UpdateOutcome::Stage::Address;
    const bool accepted = link.loadAddress();
    if (accepted && !stopFlag.requested())
        return true;
    say(LineKind::Error, QStringLiteral("Error while setting memory address"));
    return failAt(stage_, accepted ? UpdateOutcome::Kind::Stopped : UpdateOutcome::Kind::Failed);
}

bool FirmwareUpdater::writePass(RadioLink &link)
{
    const qint64 total = fileData.size();
    qint64 index = 0;
    say(LineKind::Step, QStringLiteral("Downloading program..."));
    stage_ = UpdateOutcome::Stage::Write;
    beginPass(UpdatePass::Write);
    for (int size = chunkLength(total, index); size > 0; size = chunkLength(total, index)) {
        // A chunk written just before a stop request is seen is not counted.
        const bool written = link.writeFlash_multi(index, size);
        if (!written || stopFlag.requested()) {
            say(LineKind::Error, QStringLiteral("Error while flashing"));
            return failAt(stage_, written ? UpdateOutcome::Kind::Stopped : UpdateOutcome::Kind::Failed);
        }
        index += size;
        progress_(percent(index, total));
    }
    say(LineKind::Step, QStringLiteral("Program flashed!"));
    return true;
}

bool FirmwareUpdater::verifyPass(RadioLink &link)
{
    using Kind = UpdateOutcome::Kind;
    say(LineKind::Step, QStringLiteral("Checking program..."));
    beginPass(UpdatePass::Verify);
    progress_(0);
    if (!setAddress(link))
        return false;
    stage_ = UpdateOutcome::Stage::Verify;

    const qint64 total = fileData.size();
    int i = -1; // position within the chunk of the last byte compared; -1 before the first
    auto byteError = [&](Kind kind) {
        say(LineKind::Error, QStringLiteral("Byte error detected!"));
        say(LineKind::Detail, i >= 0 ? QStringLiteral("Offset: %1").arg(i) : QStringLiteral("Offset: none"));
        return failAt(stage_, kind);
    };
    qint64 index = 0;
    for (int size = chunkLength(total, index); size > 0; size = chunkLength(total, index)) {
        // No byte differed: a stop here says that it was one, never a byte error.
        if (stopFlag.requested()) {
            say(LineKind::Error,
                QStringLiteral("Error. The update was stopped on request during the verify"));
            return failAt(stage_, Kind::Stopped);
        }
        const std::optional<QByteArray> data_in = link.readFlash_multi(size);
        if (!data_in)
            return byteError(Kind::Failed);
        for (int pos = 0; pos < size; ++pos, ++index) {
            i = pos;
            const auto received = quint8(data_in->at(pos));
            const auto expected = quint8(fileData.at(int(index)));
            if (received != expected) {
                say(LineKind::Detail, QStringLiteral("data_in: %1").arg(received));
                say(LineKind::Detail, QStringLiteral("fileData[%1]: %2").arg(index).arg(expected));
                outcome_.mismatchOffset = index;
                outcome_.mismatchExpected = expected;
                outcome_.mismatchFound = received;
                return byteError(Kind::VerifyMismatch);
            }
        }
        progress_(percent(index, total));
    }
    return true;
}

// Reads nothing more once a byte differs: the first difference is all either mode needs.
std::optional<qint64> FirmwareUpdater::compareFlash(RadioLink &link, UpdateOutcome::Stage stage)
{
    beginPass(UpdatePass::Verify);
    progress_(0);
    // Before any erase a stop seen after the address is the stop it is, not an address that failed.
    stage_ = UpdateOutcome::Stage::Address;
    if (!link.loadAddress()) {
        say(LineKind::Error, QStringLiteral("Error while setting memory address"));
        failAt(stage_);
        return std::nullopt;
    }
    stage_ = stage;
    const qint64 total = fileData.size();
    qint64 index = 0;
    for (int size = chunkLength(total, index); size > 0; size = chunkLength(total, index)) {
        if (stopFlag.requested()) {
            say(LineKind::Error, QStringLiteral("Error. Update stopped before the flash was erased"));
            failAt(stage_, UpdateOutcome::Kind::Stopped);
            return std::nullopt;
        }
        const std::optional<QByteArray> data_in = link.readFlash_multi(size);
        if (!data_in) {
            say(LineKind::Error,
                QStringLiteral("Error. Could not read the radio's flash at byte %1").arg(index));
            failAt(stage_);
            return std::nullopt;
        }
        for (int pos = 0; pos < size; ++pos)
            if (data_in->at(pos) != fileData.at(int(index + pos))) {
                outcome_.mismatchExpected = quint8(fileData.at(int(index + pos)));
                outcome_.mismatchFound = quint8(data_in->at(pos));
                return index + pos;
            }
        index += size;
        progress_(percent(index, total));
    }
    return -1;
}

bool FirmwareUpdater::verifyOnly(RadioLink &link)
{
    using Stage = UpdateOutcome::Stage;
    say(LineKind::Step, QStringLiteral("Checking program..."));
    const std::optional<qint64> differs = compareFlash(link, Stage::Verify);
    if (!differs)
        return false;
    if (*differs >= 0) {
        outcome_.mismatchOffset = *differs;
        return failAt(Stage::Verify, UpdateOutcome::Kind::VerifyMismatch);
    }
    say(LineKind::Step, QStringLiteral("The radio holds this image"));
    outcome_.kind = UpdateOutcome::Kind::Verified;
    outcome_.stage = Stage::Verify;
    outcome_.verified = true;
    outcome_.unchanged = true;
    return true;
}

bool FirmwareUpdater::holdsImageAlready(RadioLink &link)
{
    using Stage = UpdateOutcome::Stage;
    say(LineKind::Step, QStringLiteral("Comparing the radio's flash with the image..."));
    const std::optional<qint64> differs = compareFlash(link, Stage::Compare);
    if (!differs)
        return true;
    if (*differs >= 0) {
        say(LineKind::Step,
            QStringLiteral("The radio's flash differs from the image at byte %1").arg(*differs));
        return false;
    }
    say(LineKind::Step, QStringLiteral("The radio already holds this image"));
    outcome_.kind = UpdateOutcome::Kind::Verified;
    outcome_.stage = Stage::Compare;
    outcome_.verified = true;
    outcome_.unchanged = true;
    return true;
}
