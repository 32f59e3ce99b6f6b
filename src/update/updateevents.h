#pragma once

#include "platform/consoleline.h"
#include "update/firmwareimage.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

// What one radio's update tells as it goes, as values: every front end (the window, the terminal,
// JSON, the records, the other end of an ssh:// link) takes the same events and words them its own
// way (see words/). Nothing here is a sentence.

// What the update is doing now, for a front end that shows it at a glance.
enum class UpdatePhase {
    Opening,              // opening the port
    Contacting,           // looking for the radio: its AT firmware, then its bootloader
    WaitingForBootloader, // the radio restarts into its bootloader; the wait's length comes along
    Erasing,              // the erase is sent and the radio is at it
    Writing,              // the write pass
    Verifying,            // the read-back pass
    Reading,              // a read of the flash into a file, or the backup before the erase
};

// The pass that the progress values belong to, from its start to the next.
enum class UpdatePass { Write, Verify, Read };

// Each thing the update says, with what a front end needs to word it. The first group are the
// sequence's own console lines, whose words are fixed; the rest are this program's.
enum class StepId {
    UpdatingFirmware,        // "Updating firmware..."
    TryAtCommandMode,        // "Try AT Command mode"
    EnteredAtCommandMode,    // "Entered AT Command mode"
    EnablingBootloader,      // "Enabling bootlader"
    TryBootloaderMode,       // "Try bootloader mode"
    FileSize,                // "File size: N bytes"; n0: the image's bytes
    ErasingFlash,            // "Erasing flash..."
    FlashErased,             // "Flash erased"
    AddressSet,              // "Address set"
    DownloadingProgram,      // "Downloading program..."
    ProgramFlashed,          // "Program flashed!"
    CheckingProgram,         // "Checking program..."
    ProgramFlashedCorrectly, // "Program flashed correctly!"
    DeviceReboot,            // "Device reboot"
    Timeout,                 // "Timeout": a reply's read ended with nothing
    ReadFailed,              // "Error": a read-multi exchange gave no data
    NoPortOrFile,            // "Error. Connect to serial port and select a file first"
    BootloaderNotDetected,   // "Error. Bootloader not detected"
    NoRadioDetected,         // "Error. No Orvik Quorvel Telemetry radio detected."
    EraseFailed,             // "Error. Could not erase flash."
    AddressFailed,           // "Error while setting memory address"
    WriteFailed,             // "Error while flashing"
    ReadBackByte,            // "data_in: V"; n0: the byte read back
    ImageByte,               // "fileData[I]: V"; n0: the image offset, n1: the image's byte
    ByteErrorDetected,       // "Byte error detected!"
    ByteOffset,              // "Offset: I"; n0: the position within its chunk, -1 for none

    FirmwareFile,         // the file read: text its path, n0 its bytes, format, data its SHA-256
    ImageAnnouncement,    // a formatted file's image: n0 its bytes, n1 its address, format
    FileRefused,          // the file is no image the radio can take: imageError says why
    FileRefusedDetail,    // and why, for a file that could not be read at all: imageError
    FileEmpty,            // the image has no bytes
    StoppedBeforeErase,   // a stop came before the erase
    StoppedDuringVerify,  // a stop came during the read-back, no byte having differed
    ComparingFlash,       // skip-identical's look before the erase begins
    FlashDiffersAt,       // n0: the first image offset that differs
    AlreadyHoldsImage,    // skip-identical: nothing to write
    HoldsImage,           // verify-only: the radio holds the image
    FlashUnreadableAt,    // n0: the image offset whose chunk could not be read
    ReadingTheFlash,      // a read of the flash into a file begins
    ConnectFirst,         // a read without a port
    ReadingFlashBytes,    // n0: the bytes about to be read
    CopyStopped,          // text: the file; nothing was written to it
    CopyFailed,           // text: the file; nothing was written to it
    CopyNotWritten,       // text: the file, copyProblem: why
    CopyWritten,          // n0: the bytes, text: the file
    NoBackup,             // no backup: the update stops before the erase
    AttemptFailed,        // n0: the attempt, n1: of how many; the next follows after a pause
    NextAttempt,          // n0: the attempt, n1: of how many
    StoppedBeforeAttempt, // n0: the attempt that will not be made, n1: of how many
    BackupKept,           // n0: the attempt whose backup text, the file, holds
    UnexpectedReply,      // n0: the bytes a copy's read asked for, not followed by INSYNC, OK
};

struct CopyProblem; // update/flashcopy.h

struct Step {
    Step() = default;
    Step(StepId step, qint64 first = 0, qint64 second = 0, QString words = {})
        : id(step), n0(first), n1(second), text(std::move(words))
    {
    }

    StepId id = StepId::UpdatingFirmware;
    qint64 n0 = 0;
    qint64 n1 = 0;
    QString text;                                   // a path; never a sentence
    QByteArray data;                                // a digest
    ImageFormat format = ImageFormat::Raw;          // the firmware file's
    std::shared_ptr<const ImageError> imageError;   // why the firmware file gives no image
    std::shared_ptr<const CopyProblem> copyProblem; // why a copy of the flash was not written
};

// How a step is shown: an error, a detail of a failed check, a step.
LineKind stepKind(StepId id);
// The step's stable name, as JSON and the ssh:// link carry it ("erasing-flash").
const char *stepName(StepId id);
std::optional<StepId> stepFromName(const QString &name);

struct PhaseChange {
    UpdatePhase phase = UpdatePhase::Opening;
    std::chrono::seconds wait {}; // for WaitingForBootloader: its length
};
struct PassStart {
    UpdatePass pass = UpdatePass::Write;
};
struct Progress {
    UpdatePass pass = UpdatePass::Write;
    int percent = 0;
};
// A byte read back that differs from the image: where in the flash, where in the image, and what.
struct Mismatch {
    quint32 address = 0;
    qint64 offset = 0;
    int expected = 0;
    int found = 0;
};
// Advice on the setup, not about the radio.
struct Notice {
    enum class Id {
        HeldBackReplies, // the network server holds replies back (Nagle): text the port's host:port
    };
    Id id = Id::HeldBackReplies;
    QString text;
    bool rfc2217 = false;
    quint16 port = 0;
};
// A further attempt begins, `attempt` of `attempts` (2 and up).
struct AttemptStart {
    int attempt = 2;
    int attempts = 2;
};

using UpdateEvent = std::variant<PhaseChange, PassStart, Progress, Step, Mismatch, Notice, AttemptStart>;
Q_DECLARE_METATYPE(UpdateEvent)

// Where the update's events go: called on the update's thread, in the order they happen.
using EventSink = std::function<void(const UpdateEvent &)>;

// Stable names for JSON and the ssh:// link: "opening", "write", ...
const char *phaseName(UpdatePhase phase);
std::optional<UpdatePhase> phaseFromName(const QString &name);
const char *passName(UpdatePass pass);
std::optional<UpdatePass> passFromName(const QString &name);
