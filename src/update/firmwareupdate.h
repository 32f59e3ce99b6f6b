#pragma once

#include "radio/radiolink.h"
#include "radio/reporting.h"
#include "serial/serialport.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

// How an update ended, as data for the front ends; the console lines say the same to people.
struct UpdateOutcome {
    enum class Kind {
        Verified,    // the image was written and read back equal
        Failed,      // the radio or the file said no ("Error. " lines, a verify failure)
        Stopped,     // a stop request ended it at a stop point
        DeviceError, // the serial device failed (unplugged, I/O error); see `reason`
    };
    // Where it ended: the step under way.
    enum class Stage { Setup, Bootloader, Erase, Address, Write, Verify, Reboot };

    Kind kind = Kind::Failed;
    Stage stage = Stage::Setup;
    bool flashErased = false; // the erase was sent: the radio's old firmware is gone
    QString reason;           // the device's failure, in plain words
};

// The pass that the progress values belong to, from its start to the next.
enum class UpdatePass { Write, Verify };

// One radio on one port: the port handle, the image and the stop request, and the update
// sequence that uses them. The front end opens and closes the port between updates; while
// updateFirmware runs, it alone uses the port.
class FirmwareUpdater {
public:
    using SleepFunction = std::function<void(std::chrono::seconds)>;

    // `consolePrint` receives the radio layer's short lines ("Timeout", "Error") on the update's
    // thread; `sleep` is how the update waits for the radio's bootloader to start.
    explicit FirmwareUpdater(ConsoleCallback consolePrint, SleepFunction sleep = {});

    // The job: brings the radio into its bootloader, writes and verifies the image read from
    // `fileName`, and reboots the radio when it came from its AT firmware. Reports through the
    // two handles; serial failures escape as SerialError.
    void updateFirmware(const QString &fileName, const ConsoleCallback &console_callback,
                        const ProgressCallback &progress_callback);

    // Erases, writes and reads back fileData; true only when every byte came back equal.
    bool transferFile(const ConsoleCallback &console_callback, const ProgressCallback &progress_callback);

    // Whether the last update wrote the image and read it back equal. Read it once the update
    // has finished.
    bool verified() const { return verified_; }
    // How the last update ended. Read it once the update has finished.
    const UpdateOutcome &outcome() const { return outcome_; }

    // Called on the update's thread as each pass begins, before its first progress value.
    std::function<void(UpdatePass)> passStarted;

    // Safe from any thread; takes effect at the transfer's next stop point. A stop requested
    // before the erase ends the update with the radio as it was.
    void requestStop() { stopFlag.store(true); }
    // Whether the running (or last) update has sent the erase: from then on a stop leaves the
    // radio in its bootloader without a verified image. Safe from any thread.
    bool eraseSent() const { return eraseSent_.load(); }

    RadioLink radio() { return RadioLink(orvikQuorvel.get(), fileData, consolePrint_); }

    // Absent until the first successful open; then the port opened last, open or closed.
    std::unique_ptr<SerialPort> orvikQuorvel;
    // The image of the last file read; written only by the running update.
    QByteArray fileData;
    std::atomic_bool stopFlag { false };

private:
    ConsoleCallback consolePrint_;
    SleepFunction sleep_;
    void runUpdate(const QString &fileName, const ConsoleCallback &console_callback,
                   const ProgressCallback &progress_callback);
    bool failAt(UpdateOutcome::Stage stage, UpdateOutcome::Kind kind = UpdateOutcome::Kind::Failed);
    void beginPass(UpdatePass pass);

    bool verified_ = false;
    std::atomic_bool eraseSent_ { false };
    UpdateOutcome outcome_;
    UpdateOutcome::Stage stage_ = UpdateOutcome::Stage::Setup;
};
