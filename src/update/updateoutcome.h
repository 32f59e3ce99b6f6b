#pragma once

#include "platform/errortext.h"
#include "serial/serialport.h"
#include "update/firmwareimage.h"
#include "update/remotefailure.h"

#include <QMetaType>
#include <QString>

#include <optional>

// How one radio's update ended, as data: exit codes, summaries, tallies and the window's lines
// are all read off it. The console lines say the same to people.
struct UpdateOutcome {
    enum class Kind {
        Verified,        // the image was written and read back equal, or found there (`unchanged`)
        RefusedFile,     // no port or file to work with, a file that cannot be read, an empty one
        PortUnavailable, // the port would not open; see `portFailure`
        NoRadio,         // nothing answered, neither the AT firmware nor a bootloader
        Failed,          // the radio said no at `stage` ("Error. " lines and the like)
        VerifyMismatch,  // a byte read back differs from the image at `mismatchOffset`
        Stopped,         // a stop request ended it; before the erase unless `flashErased`
        DeviceError,     // the serial device failed (unplugged, I/O error); see `portFailure`
    };
    // Where it ended: the step under way.
    // Compare: the read-back before the erase that may make it unnecessary.
    // Read: a read of the flash into a file, or the backup before the erase.
    enum class Stage { Open, Setup, Bootloader, Erase, Address, Write, Verify, Reboot, Compare, Read };
    // How the bootloader was reached, once it was.
    enum class Path { None, AtFirmware, Bootloader };

    Kind kind = Kind::Failed;
    Stage stage = Stage::Setup;
    Path path = Path::None;
    bool flashErased = false;     // the erase was sent: the radio's old firmware is gone
    bool written = false;         // every chunk of the image was written and confirmed
    bool verified = false;        // the image was read back equal (a failed restart may follow)
    bool rebootConfirmed = false; // the radio acknowledged the restart command
    bool unchanged = false;       // the radio already held the image: nothing was erased or written
    qint64 mismatchOffset = -1;   // the image offset of the first byte that differs
    int mismatchExpected = -1;    // there, the image's byte (0 to 255)
    int mismatchFound = -1;       // there, the byte read back
    // What the port said, for PortUnavailable and DeviceError, here or on a remote radio's machine.
    std::optional<SerialError::Kind> portError;
    // PortUnavailable and DeviceError of a port of this machine: the failure itself, with its
    // address, operation, errno and what the machine told about why (SerialError::problem()).
    std::optional<SerialError> portFailure;
    // A failure that escaped the update (out of memory, say), for Failed.
    std::optional<EscapedFailure> escaped;
    // A failure worded where it was found, when nothing above says it: a remote update's far side's.
    QString reason;      // in plain words
    QString description; // the same with where it happened, for stderr
    // The image read from the file, once it was: its format and length; -1 before.
    ImageFormat format = ImageFormat::Raw;
    qint64 imageBytes = -1;
    // How many times the update was run (the last one's ending is this outcome's); 0 when the
    // radio was never addressed.
    int attempts = 0;
    // A read of the flash (orvik-flash --read): how many bytes went into the file; -1 for none.
    qint64 bytesRead = -1;
    bool restarted = false; // the reboot was sent: after a verified image, a read or a failed backup
    // A radio answered, in this update or an earlier attempt of the same run.
    bool reached = false;
    // The update ran on another machine and the connection to it was lost: nothing is known of
    // the radio from then on.
    bool stateUnknown = false;
    // The update ran through an ssh:// port and did not get through to the far side, or lost it:
    // why, for the front end to word (PortUnavailable, DeviceError, Failed); none otherwise.
    std::optional<RemoteFailure> remoteFailure;
};

// Whether a failed update left the radio reachable, so that running the whole update again may
// succeed: no radio answered, an exchange failed or timed out, a byte read back differed. Never
// after a stop, a refused file, or a port that failed or vanished.
bool worthAnotherAttempt(const UpdateOutcome &outcome);
Q_DECLARE_METATYPE(UpdateOutcome)

// Where an update left the radio.
enum class RadioState {
    Untouched,            // its flash was not erased: it keeps the firmware it had
    ErasedInBootloader,   // erased, no verified image: it waits in its bootloader for one
    VerifiedRestarted,    // the new image, verified, and the radio restarted
    VerifiedInBootloader, // the new image, verified; found in its bootloader, not restarted
    Unknown,              // the update's connection was lost: the radio must be checked
};

RadioState radioState(const UpdateOutcome &outcome);

// Whether the update addressed a radio that answered: before that, it knows nothing of the radio.
bool reachedRadio(const UpdateOutcome &outcome);

// The stable names of kinds, stages, paths and radio states, as JSON, the records and the ssh://
// link carry them: "verified", "refused-file", "port-unavailable", "no-radio", "failed",
// "mismatch", "stopped", "device-error"; "open", "setup", "bootloader", "erase", "address",
// "write", "verify", "reboot", "compare", "read"; "none", "at-firmware", "bootloader";
// "untouched", "erased", "restarted", "bootloader", "unknown".
QString kindName(UpdateOutcome::Kind kind);
std::optional<UpdateOutcome::Kind> kindFromName(const QString &name);
QString stageName(UpdateOutcome::Stage stage);
std::optional<UpdateOutcome::Stage> stageFromName(const QString &name);
QString pathName(UpdateOutcome::Path path);
std::optional<UpdateOutcome::Path> pathFromName(const QString &name);
QString radioStateName(const UpdateOutcome &outcome);
