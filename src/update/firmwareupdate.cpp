#include "firmwareupdate.h"

#include "platform/osname.h"
#include "radio/bootloader.h"

#include <QFile>

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// QByteArray holds at most INT_MAX bytes less its own header; a little below that is safe.
constexpr qint64 kLargestImage = std::numeric_limits<int>::max() - 1024;

// All chunks of a pass are full but the last, which holds the remainder; 0 ends the pass.
int chunkLength(qint64 total, qint64 index)
{
    return int(std::min<qint64>(total - index, PROTO_PROG_MULTI_MAX));
}

int percent(qint64 done, qint64 total)
{
    return int(done * 100 / total);
}

// The whole file, or nothing when it cannot be read. Only regular files count: a device such as
// /dev/zero or a pipe would never end, and nothing larger than a byte buffer can hold fits.
// Opened without blocking, so that a FIFO is refused rather than waited on.
std::optional<QByteArray> readImage(const QString &fileName)
{
    const int fd = ::open(encodeOsName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargestImage)
        return std::nullopt;
    QByteArray image = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return image;
}

} // namespace

FirmwareUpdater::FirmwareUpdater(ConsoleCallback consolePrint, SleepFunction sleep)
    : consolePrint_(std::move(consolePrint)), sleep_(std::move(sleep))
{
    if (!sleep_)
        sleep_ = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
}

void FirmwareUpdater::updateFirmware(const QString &fileName, const ConsoleCallback &console_callback,
                                     const ProgressCallback &progress_callback)
{
    stopFlag.store(false);
    eraseSent_.store(false);
    verified_ = false;
    outcome_ = {};
    stage_ = UpdateOutcome::Stage::Setup;
    try {
        runUpdate(fileName, console_callback, progress_callback);
    } catch (const SerialError &e) {
        // Recorded, then on its way to the runner's failure path as before.
        failAt(stage_, UpdateOutcome::Kind::DeviceError);
        outcome_.reason = e.reason();
        throw;
    }
}

bool FirmwareUpdater::failAt(UpdateOutcome::Stage stage, UpdateOutcome::Kind kind)
{
    outcome_.kind = kind;
    outcome_.stage = stage;
    outcome_.flashErased = eraseSent_.load();
    return false;
}

void FirmwareUpdater::beginPass(UpdatePass pass)
{
    if (passStarted)
        passStarted(pass);
}

void FirmwareUpdater::runUpdate(const QString &fileName, const ConsoleCallback &console_callback,
                                const ProgressCallback &progress_callback)
{
    using Stage = UpdateOutcome::Stage;
    console_callback(QStringLiteral("Updating firmware..."));
    if (!orvikQuorvel || !orvikQuorvel->isOpen() || fileName.isEmpty()) {
        console_callback(QStringLiteral("Error. Connect to serial port and select a file first"));
        failAt(Stage::Setup);
        return;
    }

    std::optional<QByteArray> image = readImage(fileName);
    if (!image) {
        console_callback(QStringLiteral("Error. Could not open file"));
        failAt(Stage::Setup);
        return;
    }
    if (image->isEmpty()) {
        // Erasing for nothing would leave the radio with no firmware at all.
        console_callback(QStringLiteral("Error. The firmware file is empty"));
        failAt(Stage::Setup);
        return;
    }
    fileData = std::move(*image);

    RadioLink link = radio();
    stage_ = Stage::Bootloader;
    console_callback(QStringLiteral("Try AT Command mode"));
    if (link.ATCommandMode()) {
        console_callback(QStringLiteral("Entered AT Command mode"));
        link.ATCommandUpdate();
        console_callback(QStringLiteral("Enabling bootlader"));
        sleep_(kBootloaderStartWait);
        if (!link.isBootloaderModeActive()) {
            console_callback(QStringLiteral("Error. Bootloader not detected"));
            failAt(Stage::Bootloader);
            return;
        }
        verified_ = transferFile(console_callback, progress_callback);
        if (!verified_)
            return;
        stage_ = Stage::Reboot;
        link.reboot();
        console_callback(QStringLiteral("Device reboot"));
        return;
    }

    console_callback(QStringLiteral("Try bootloader mode"));
    if (!link.isBootloaderModeActive()) {
        console_callback(QStringLiteral("Error. No Orvik Quorvel Telemetry radio detected."));
        failAt(Stage::Bootloader);
        return;
    }
    verified_ = transferFile(console_callback, progress_callback);
}

bool FirmwareUpdater::transferFile(const ConsoleCallback &console_callback,
                                   const ProgressCallback &progress_callback)
{
    using Stage = UpdateOutcome::Stage;
    using Kind = UpdateOutcome::Kind;
    RadioLink link = radio();
    stage_ = Stage::Erase;
    const qint64 total = fileData.size();
    console_callback(QStringLiteral("File size: %1 bytes").arg(total));
    // The last moment at which a stop leaves the radio as it was.
    if (stopFlag.load()) {
        console_callback(QStringLiteral("Error. Update stopped before the flash was erased"));
        return failAt(Stage::Erase, Kind::Stopped);
    }
    console_callback(QStringLiteral("Erasing flash..."));
    progress_callback(0);
    eraseSent_.store(true);
    if (!link.eraseFlash()) {
        console_callback(QStringLiteral("Error. Could not erase flash."));
        return failAt(Stage::Erase);
    }
    console_callback(QStringLiteral("Flash erased"));

    // The address must be accepted before a stop request is looked at.
    auto setAddress = [&] {
        stage_ = Stage::Address;
        const bool accepted = link.loadAddress();
        if (accepted && !stopFlag.load())
            return true;
        console_callback(QStringLiteral("Error while setting memory address"));
        return failAt(Stage::Address, accepted ? Kind::Stopped : Kind::Failed);
    };
    if (!setAddress())
        return false;
    console_callback(QStringLiteral("Address set"));

    qint64 index = 0;
    int size = chunkLength(total, index);
    console_callback(QStringLiteral("Downloading program..."));
    stage_ = Stage::Write;
    beginPass(UpdatePass::Write);
    while (size > 0) {
        // A chunk written just before a stop request is seen is not counted.
        const bool written = link.writeFlash_multi(index, size);
        if (!written || stopFlag.load()) {
            console_callback(QStringLiteral("Error while flashing"));
            return failAt(Stage::Write, written ? Kind::Stopped : Kind::Failed);
        }
        index += size;
        progress_callback(percent(index, total));
        size = chunkLength(total, index);
    }
    console_callback(QStringLiteral("Program flashed!"));
    console_callback(QStringLiteral("Checking program..."));
    beginPass(UpdatePass::Verify);
    progress_callback(0);
    if (!setAddress())
        return false;
    stage_ = Stage::Verify;

    int i = -1; // position within the chunk of the last byte compared; -1 before the first
    auto byteError = [&](Kind kind) {
        console_callback(QStringLiteral("Byte error detected!"));
        console_callback(i >= 0 ? QStringLiteral("Offset: %1").arg(i) : QStringLiteral("Offset: none"));
        return failAt(Stage::Verify, kind);
    };
    index = 0;
    for (size = chunkLength(total, index); size > 0; size = chunkLength(total, index)) {
        if (stopFlag.load())
            return byteError(Kind::Stopped);
        const std::optional<QByteArray> data_in = link.readFlash_multi(size);
        if (!data_in)
            return byteError(Kind::Failed);
        for (int pos = 0; pos < size; ++pos, ++index) {
            i = pos;
            const auto received = quint8(data_in->at(pos));
            const auto expected = quint8(fileData.at(index));
            if (received != expected) {
                console_callback(QStringLiteral("data_in: %1").arg(received));
                console_callback(QStringLiteral("fileData[%1]: %2").arg(index).arg(expected));
                return byteError(Kind::Failed);
            }
        }
        progress_callback(percent(index, total));
    }
    console_callback(QStringLiteral("Program flashed correctly!"));
    outcome_.kind = Kind::Verified;
    outcome_.stage = Stage::Verify;
    outcome_.flashErased = true;
    return true;
}
