#include "updateoutcome.h"

namespace {

// The phase the user saw when the stop was noticed. The first address setting follows the
// erase, so a stop seen there came during the erase; the second begins the verify.
const char *stoppedPhase(const UpdateOutcome &outcome)
{
    switch (outcome.stage) {
    case UpdateOutcome::Stage::Address:
        return outcome.written ? "verify" : "erase";
    case UpdateOutcome::Stage::Write:
        return "write";
    default:
        return "verify";
    }
}

// 0xF7 as "F7".
QString hexByte(int byte)
{
    return QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

} // namespace

RadioState radioState(const UpdateOutcome &outcome)
{
    if (outcome.stateUnknown)
        return RadioState::Unknown;
    if (outcome.verified)
        return outcome.path == UpdateOutcome::Path::AtFirmware &&
                       outcome.kind == UpdateOutcome::Kind::Verified
                   ? RadioState::VerifiedRestarted
                   : RadioState::VerifiedInBootloader;
    return outcome.flashErased ? RadioState::ErasedInBootloader : RadioState::Untouched;
}

bool reachedRadio(const UpdateOutcome &outcome)
{
    if (outcome.reached || outcome.flashErased)
        return true;
    return outcome.stage != UpdateOutcome::Stage::Open && outcome.stage != UpdateOutcome::Stage::Setup &&
           outcome.kind != UpdateOutcome::Kind::NoRadio;
}

QString radioStateLine(const UpdateOutcome &outcome)
{
    // What an earlier update left on that port is not this update's to know.
    if (!reachedRadio(outcome))
        return QStringLiteral("This update did not reach the radio.");
    switch (radioState(outcome)) {
    case RadioState::Unknown:
        return QStringLiteral("The radio's state is unknown until it is checked: run orvik-flash "
                              "--verify-only, or update it again.");
    case RadioState::Untouched:
        // AT&UPDATE was taken: the radio waits in its bootloader, its firmware intact.
        if (outcome.path == UpdateOutcome::Path::AtFirmware && !outcome.restarted)
            return QStringLiteral("The radio's flash was not erased: it keeps the firmware it had "
                                  "(restart the radio to leave its bootloader).");
        return QStringLiteral("The radio was not changed: it keeps the firmware it had.");
    case RadioState::ErasedInBootloader:
        // The port is closed after a device failure: Update alone would be refused.
        if (outcome.kind == UpdateOutcome::Kind::DeviceError)
            return QStringLiteral("The radio is left in its bootloader with its flash erased and no verified "
                                  "image: once its port is back, Connect again and press Update, or run "
                                  "orvik-flash again.");
        // Written whole but not read back: nothing says that a byte differs, nor that none does.
        if (outcome.written && outcome.kind != UpdateOutcome::Kind::VerifyMismatch)
            return QStringLiteral("The radio is left in its bootloader with the new image written but not "
                                  "verified: press Update or run orvik-flash again.");
        return QStringLiteral("The radio is left in its bootloader with its flash erased and no verified "
                              "image: press Update or run orvik-flash again.");
    case RadioState::VerifiedRestarted:
        if (!outcome.rebootConfirmed)
            return outcome.unchanged
                       ? QStringLiteral("The radio holds this image, verified and unchanged; the "
                                        "restart was requested; the radio did not confirm it.")
                       : QStringLiteral("The radio holds the new image, verified; the restart "
                                        "was requested; the radio did not confirm it.");
        if (outcome.unchanged)
            return QStringLiteral("The radio holds this image, verified and unchanged, and has been "
                                  "restarted.");
        return QStringLiteral("The radio holds the new image, verified, and has been restarted.");
    case RadioState::VerifiedInBootloader:
        if (outcome.unchanged)
            return outcome.kind == UpdateOutcome::Kind::Verified
                       ? QStringLiteral("The radio holds this image, verified and unchanged; it was "
                                        "found in its bootloader and was not restarted.")
                       : QStringLiteral("The radio holds this image, verified and unchanged, but its "
                                        "restart failed.");
        return outcome.kind == UpdateOutcome::Kind::Verified
                   ? QStringLiteral("The radio holds the new image, verified; it was found in its "
                                    "bootloader and was not restarted.")
                   : QStringLiteral("The radio holds the new image, verified, but its restart failed.");
    }
    return {};
}

QStringList outcomeErrorLines(const UpdateOutcome &outcome)
{
    switch (outcome.kind) {
    case UpdateOutcome::Kind::VerifyMismatch:
        return { QStringLiteral("Error. The image read back differs from the file at byte %1: "
                                "expected 0x%2, found 0x%3")
                     .arg(outcome.mismatchOffset)
                     .arg(hexByte(outcome.mismatchExpected), hexByte(outcome.mismatchFound)) };
    case UpdateOutcome::Kind::DeviceError:
        return { QStringLiteral("Error. The radio's port failed: %1").arg(outcome.reason) };
    case UpdateOutcome::Kind::PortUnavailable: {
        // As Connect says it: what failed, then why and what to do.
        QString advice = outcome.reason;
        if (!advice.isEmpty())
            advice[0] = advice[0].toUpper();
        return { QStringLiteral("Error. Unable to open port"), advice };
    }
    case UpdateOutcome::Kind::Stopped:
        if (outcome.stage == UpdateOutcome::Stage::Open)
            return { QStringLiteral("Error. Update stopped before the radio was addressed") };
        // Before the erase the stop point's own line says it was a stop; after it, the lines
        // are those of a failure at that point, and would read as a fault of the radio.
        // The verify's read-back says so itself, in place of a byte error it did not find.
        if (outcome.flashErased && outcome.stage == UpdateOutcome::Stage::Verify)
            return {};
        if (outcome.flashErased)
            return { QStringLiteral("Error. The update was stopped on request during the %1")
                         .arg(QLatin1String(stoppedPhase(outcome))) };
        return {};
    case UpdateOutcome::Kind::NoRadio:
        return { QStringLiteral("Check that this is the radio's port, that the radio is powered and its "
                                "cable plugged in, and that its serial speed is 115200 baud.") };
    case UpdateOutcome::Kind::Failed:
        // A failure that escaped the sequence (out of memory, say) printed nothing of its own.
        if (!outcome.reason.isEmpty())
            return { QStringLiteral("Error. The update failed: %1").arg(outcome.reason) };
        return {};
    default:
        return {};
    }
}
