#pragma once

#include "platform/stoptoken.h"
#include "radio/radiolink.h"
#include "serial/serialport.h"
#include "update/firmwareimage.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
#include "update/updateoutcome.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// What a read of the flash came to: every byte asked for, or where it stopped.
struct FlashCopy {
    enum class Ending { Read, Stopped, Failed };
    Ending ending = Ending::Failed;
    QByteArray bytes;     // every byte asked for, when Read
    qint64 failedAt = -1; // the offset whose chunk could not be read, when Failed
};

// One radio's update sequence on a port that it borrows, with an image and a stop request that it
// borrows too, for one run of the sequence: made by whoever runs the update, on the thread that
// runs it, and used there only. What happens leaves as events, in order, through the sink; how it
// ended is the outcome. Nothing of it is shared with another thread, but the stop request, which
// any thread may make at any time.
class FirmwareUpdater {
public:
    // What the earlier attempts of the same run did to the radio, so that this one ends with what
    // all of them together did.
    struct EarlierAttempts {
        bool reached = false;        // a radio answered
        bool erased = false;         // the erase was sent
        bool fromAtFirmware = false; // the radio was found on its AT firmware and sent to its bootloader
    };
    struct Options {
        UpdateMode mode = UpdateMode::Update;
        EarlierAttempts earlier;
        PauseFunction pause; // default: SerialPort::pause
        // Called once the bootloader answered, before anything that changes the flash (never in
        // VerifyOnly): nothing to go on, or how the update ends there with the flash untouched (a
        // backup that failed or was stopped).
        std::function<std::optional<UpdateOutcome::Kind>(FirmwareUpdater &)> beforeErase;
        // The file a read goes into, for what the read says of it.
        QString copyName;
    };

    // `port`, `image` and `stop` must outlive the object; `events` takes what it tells.
    FirmwareUpdater(SerialPort &port, const ImageReading &image, const StopToken &stop, EventSink events,
                    Options options);
    FirmwareUpdater(SerialPort &port, const ImageReading &image, const StopToken &stop, EventSink events);

    // The job: brings the radio into its bootloader, writes and verifies the image (as the mode
    // says), and reboots the radio when it came from its AT firmware and holds the image,
    // verified. A failure of the port ends it as a device error; a stop requested before the call
    // is honoured: nothing clears the request.
    const UpdateOutcome &updateFirmware();
    // For a radio in its bootloader: erases, writes and reads back the image (or only reads it back,
    // as the mode says); the outcome is Verified only when every byte came back equal.
    const UpdateOutcome &transferFile();
    // Instead of an update: the radio reached as an update reaches it, `length` bytes of its flash
    // read from the load address and handed to `keep` (which says how the read ends: nothing when
    // the copy was kept), and the radio restarted when it came from its AT firmware, whatever the
    // read came to.
    const UpdateOutcome &
    readFlash(qint64 length,
              const std::function<std::optional<UpdateOutcome::Kind>(const QByteArray &)> &keep);
    // The read pass alone: `length` bytes from the load address, each chunk taken only in its
    // reply's exact layout, since nothing compares them afterwards; for a backup before the erase.
    // Throws SerialError when the port fails (the sequence that called it records it).
    FlashCopy copyFlash(qint64 length);

    const UpdateOutcome &outcome() const { return outcome_; }

    // Safe from any thread: the stop request itself.
    bool stopRequested() const { return stopFlag.requested(); }

private:
    void runUpdate();
    bool reachBootloader(RadioLink &link);
    bool waitForBootloader();
    void restartAfter(RadioLink &link);
    bool transfer();
    bool verifyOnly();
    bool holdsImageAlready();
    // Reads back the image's length from the load address and compares it, as a pass of its
    // own: the first differing offset, or -1 when equal; nothing when the read failed or was
    // stopped, the outcome then saying which.
    std::optional<qint64> compareFlash(UpdateOutcome::Stage stage);
    bool writePass();
    bool verifyPass();
    bool setAddress();
    bool stoppedBeforeErase();
    bool failAt(UpdateOutcome::Stage stage, UpdateOutcome::Kind kind = UpdateOutcome::Kind::Failed);
    void deviceFailed(const SerialError &e);
    void beginPass(UpdatePass pass);
    void progress(int percent);
    void say(StepId id, qint64 n0 = 0, qint64 n1 = 0, const QString &text = {}) const;
    void phase(UpdatePhase phase, std::chrono::seconds wait = {});

    // The port the update talks through, the image it writes and the stop request it watches:
    // all three borrowed for the length of the run.
    SerialPort &orvikQuorvel;
    const ImageReading &image_;
    const QByteArray &fileData;
    const StopToken &stopFlag;
    EventSink events_;
    Options options_;
    RadioLink link_;
    UpdatePass pass_ = UpdatePass::Write;
    bool eraseSent_ = false;
    UpdateOutcome outcome_;
    UpdateOutcome::Stage stage_ = UpdateOutcome::Stage::Setup;
};
