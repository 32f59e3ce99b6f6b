#pragma once

#include "platform/stoptoken.h"
#include "radio/radiolink.h"
#include "radio/reporting.h"
#include "serial/serialport.h"
#include "update/firmwareimage.h"
#include "update/updateoutcome.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// What an update does with the radio's flash.
enum class UpdateMode {
    Update,        // erase, write, read back and compare
    VerifyOnly,    // read back and compare only: never an erase or a write
    SkipIdentical, // read back and compare first; erase and write only when they differ
    Read,          // read the flash into a file: no image, no erase, no write (see UpdateSession)
};

// One radio on one port: the port handle, the image and the stop request, and the update
// sequence that uses them. Whoever runs the update hands it the port before and takes it back
// after; while an update runs, it alone uses the port.
class FirmwareUpdater {
public:
    using SleepFunction = std::function<void(std::chrono::seconds)>;

    // What the earlier attempts of the same run did to the radio, so that the next one ends
    // with what all of them together did.
    struct EarlierAttempts {
        bool reached = false;        // a radio answered
        bool erased = false;         // the erase was sent
        bool fromAtFirmware = false; // the radio was found on its AT firmware and sent to its bootloader
    };

    // `consolePrint` receives the radio layer's short lines ("Timeout", "Error") on the update's
    // thread; `sleep` is how the update waits for the radio's bootloader to start (default: a
    // pause on the port, which a stop or the device's end cuts short).
    explicit FirmwareUpdater(LineCallback consolePrint, SleepFunction sleep = {});
    explicit FirmwareUpdater(ConsoleCallback consolePrint, SleepFunction sleep = {});

    // The job: brings the radio into its bootloader, writes and verifies the image read from
    // `fileName` (as setFormat and setMode say), and reboots the radio when it came from its AT
    // firmware and holds the image, verified. Reports through the two handles; serial failures
    // escape as SerialError. A stop requested before the call is honoured: nothing clears the
    // request.
    void updateFirmware(const QString &fileName, const ConsoleCallback &console_callback,
                        const ProgressCallback &progress_callback);
    // The same, with each line's kind.
    void update(const QString &fileName, const LineCallback &lines, const ProgressCallback &progress);

    // Erases, writes and reads back fileData (or only reads it back, as the mode says); true only
    // when every byte came back equal.
    bool transferFile(const ConsoleCallback &console_callback, const ProgressCallback &progress_callback);

    // Whether the last update wrote the image and read it back equal. Read it once the update
    // has finished.
    bool verified() const { return outcome_.verified; }
    // How the last update ended. Read it once the update has finished; a SerialError that
    // escaped is recorded as a device error before it leaves.
    const UpdateOutcome &outcome() const { return outcome_; }

    // How the file is read (Auto: by its content) and what the update does with the flash; set
    // before an update, on the thread that starts it.
    void setFormat(ImageFormat format) { format_ = format; }
    ImageFormat format() const { return format_; }
    void setMode(UpdateMode mode) { mode_ = mode; }
    // The run's one reading of the firmware file, which every radio of the run is written and
    // verified against; without one (the default), the update reads `fileName` itself.
    void setImage(std::shared_ptr<const ImageReading> image) { image_ = std::move(image); }
    // The reading the last update wrote and verified against; null when it had none.
    const std::shared_ptr<const ImageReading> &reading() const { return reading_; }
    UpdateMode mode() const { return mode_; }

    // Called on the update's thread as each pass begins, before its first progress value.
    std::function<void(UpdatePass)> passStarted;
    // Called on the update's thread once the bootloader answered, before anything that changes
    // the flash: nothing to go on, or how the update ends there with the radio untouched (a
    // backup of the flash that failed or was stopped).
    std::function<std::optional<UpdateOutcome::Kind>(RadioLink &)> beforeErase;

    // Safe from any thread; takes effect at the transfer's next stop point, and ends a pause at
    // once. A stop requested before the erase ends the update with the radio as it was.
    void requestStop() { stopFlag.request(); }
    bool stopRequested() const { return stopFlag.requested(); }
    // Before an update: what the run's earlier attempts did. Nothing, by default.
    void setEarlierAttempts(const EarlierAttempts &earlier) { earlier_ = earlier; }
    // Waits `time` (as the suite shortens it, see ownWait) on the port, or on the stop request
    // alone without one; returns early on a stop, throws SerialError when the device goes away.
    void pauseOnPort(std::chrono::milliseconds time);
    // Whether the running (or last) update has sent the erase: from then on a stop leaves the
    // radio in its bootloader without a verified image. Safe from any thread.
    bool eraseSent() const { return eraseSent_.load(); }

    RadioLink radio() { return RadioLink(orvikQuorvel.get(), fileData, consolePrint_); }

    // The port the update talks through: absent or closed makes the update refuse to start.
    std::unique_ptr<SerialPort> orvikQuorvel;
    // The image of the last file read; written only by the running update.
    QByteArray fileData;
    StopToken stopFlag;

private:
    void runUpdate(const QString &fileName);
    // The 5 s wait after AT&UPDATE; false when a stop ended it, the outcome then saying so.
    bool waitForBootloader();
    void restartAfter(RadioLink &link);
    void refuseFile(const ImageReading &reading);
    bool transfer();
    bool verifyOnly(RadioLink &link);
    // Skip-identical's look before the erase: true when the update is over (the radio holds
    // the image, or the look failed), false to go on with the erase.
    bool holdsImageAlready(RadioLink &link);
    // Reads back the image's length from the load address and compares it, as a pass of its
    // own: the first differing offset, or -1 when equal; nothing when the read failed or was
    // stopped, the outcome then saying which.
    std::optional<qint64> compareFlash(RadioLink &link, UpdateOutcome::Stage stage);
    bool writePass(RadioLink &link);
    bool verifyPass(RadioLink &link);
    bool setAddress(RadioLink &link);
    bool failAt(UpdateOutcome::Stage stage, UpdateOutcome::Kind kind = UpdateOutcome::Kind::Failed);
    void beginPass(UpdatePass pass);
    void say(LineKind kind, const QString &text) const { lines_({ kind, text }); }

    LineCallback consolePrint_;
    SleepFunction sleep_;
    ImageFormat format_ = ImageFormat::Auto;
    UpdateMode mode_ = UpdateMode::Update;
    std::shared_ptr<const ImageReading> image_;   // the run's, when it has one
    std::shared_ptr<const ImageReading> reading_; // the update's: image_ or its own
    // Which file was read and what it was read as, before the size line; empty for fileData
    // handed over as it is.
    QString fileLine_;
    QString announcement_;
    // The handles of the call under way.
    LineCallback lines_;
    ProgressCallback progress_;

    std::atomic_bool eraseSent_ { false };
    EarlierAttempts earlier_;
    UpdateOutcome outcome_;
    UpdateOutcome::Stage stage_ = UpdateOutcome::Stage::Setup;
};
