#include "updateoutcome.h"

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

QString radioStateLine(const UpdateOutcome &outcome)
{
    switch (radioState(outcome)) {
    case RadioState::Unknown:
        return QStringLiteral("The radio's state is unknown until it is checked: run orvik-flash "
                              "--verify-only, or update it again.");
    case RadioState::Untouched:
        // AT&UPDATE was taken: the radio waits in its bootloader, its firmware intact.
        if (outcome.path == UpdateOutcome::Path::AtFirmware)
            return QStringLiteral("The radio's flash was not erased: it keeps the firmware it had "
                                  "(restart the radio to leave its bootloader).");
        return QStringLiteral("The radio was not changed: it keeps the firmware it had.");
    case RadioState::ErasedInBootloader:
        return QStringLiteral("The radio is left in its bootloader with its flash erased and no verified "
                              "image: press Update or run orvik-flash again.");
    case RadioState::VerifiedRestarted:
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
        return { QStringLiteral("Error. The image read back differs from the file at byte %1")
                     .arg(outcome.mismatchOffset) };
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
        // Later stops are said by the sequence itself, at its stop point.
        if (outcome.stage == UpdateOutcome::Stage::Open)
            return { QStringLiteral("Error. Update stopped before the radio was addressed") };
        return {};
    case UpdateOutcome::Kind::Failed:
        // A failure that escaped the sequence (out of memory, say) printed nothing of its own.
        if (!outcome.reason.isEmpty())
            return { QStringLiteral("Error. The update failed: %1").arg(outcome.reason) };
        return {};
    default:
        return {};
    }
}
