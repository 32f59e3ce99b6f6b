#pragma once

#include "update/firmwareimage.h"

#include <QMetaType>
#include <QString>
#include <QStringList>

// How one radio's update ended, as data: exit codes, summaries, tallies and the window's lines
// are all read off it. The console lines say the same to people.
struct UpdateOutcome {
    enum class Kind {
        Verified,        // the image was written and read back equal, or found there (`unchanged`)
        RefusedFile,     // no port or file to work with, a file that cannot be read, an empty one
        PortUnavailable, // the port would not open; see `reason`
        NoRadio,         // nothing answered, neither the AT firmware nor a bootloader
        Failed,          // the radio said no at `stage` ("Error. " lines and the like)
        VerifyMismatch,  // a byte read back differs from the image at `mismatchOffset`
        Stopped,         // a stop request ended it; before the erase unless `flashErased`
        DeviceError,     // the serial device failed (unplugged, I/O error); see `reason`
    };
    // Where it ended: the step under way.
    // Compare: the read-back before the erase that may make it unnecessary.
    enum class Stage { Open, Setup, Bootloader, Erase, Address, Write, Verify, Reboot, Compare };
    // How the bootloader was reached, once it was.
    enum class Path { None, AtFirmware, Bootloader };

    Kind kind = Kind::Failed;
    Stage stage = Stage::Setup;
    Path path = Path::None;
    bool flashErased = false;   // the erase was sent: the radio's old firmware is gone
    bool verified = false;      // the image was read back equal (a failed restart may follow)
    bool unchanged = false;     // the radio already held the image: nothing was erased or written
    qint64 mismatchOffset = -1; // the image offset of the first byte that differs
    QString reason;             // the port's, the device's or the file's failure, in plain words
    QString description;        // the same failure with its port and operation, for stderr
    // The image read from the file, once it was: its format and length; -1 before.
    ImageFormat format = ImageFormat::Raw;
    qint64 imageBytes = -1;
    // The update ran on another machine and the connection to it was lost: nothing is known of
    // the radio from then on.
    bool stateUnknown = false;
};
Q_DECLARE_METATYPE(UpdateOutcome)

// The pass that the progress values belong to, from its start to the next.
enum class UpdatePass { Write, Verify };
Q_DECLARE_METATYPE(UpdatePass)

// Where an update left the radio.
enum class RadioState {
    Untouched,            // its flash was not erased: it keeps the firmware it had
    ErasedInBootloader,   // erased, no verified image: it waits in its bootloader for one
    VerifiedRestarted,    // the new image, verified, and the radio restarted
    VerifiedInBootloader, // the new image, verified; found in its bootloader, not restarted
    Unknown,              // the update's connection was lost: the radio must be checked
};

RadioState radioState(const UpdateOutcome &outcome);

// The last line of every update, in plain words: where the radio is left and what to do next.
QString radioStateLine(const UpdateOutcome &outcome);

// The "Error. " lines that the outcome adds to the lines the update printed; none when those
// already say it, or nothing failed.
QStringList outcomeErrorLines(const UpdateOutcome &outcome);
