/*
 * Turns an UpdateOutcome into what the command line reports about it: an exit code, a one-line
 * text, names for its kind, stage, port error and radio state, and JSON fields. portResult gathers
 * all of these for one session. mostSerious folds several ports' codes into one exit code by a
 * private ranking, not by the codes' numeric values. Each name function returns an empty string
 * for a value outside its switch.
 */
#include "exitcodes.h"

#include "update/updatesession.h"

#include <algorithm>

namespace {

// Ranks exit codes only for comparison in mostSerious; the ranks are never returned. A device
// failure outranks an unavailable port, which outranks an update failure or an unknown code (both
// 3), which outranks an interruption; Verified ranks lowest.
int severity(int code)
{
    switch (code) {
    case DeviceFailed:
        return 5;
    case PortUnavailable:
        return 4;
    case Verified:
        return 0;
    case Interrupted:
        return 2;
    default:
        return 3; // an update failure, or anything unforeseen
    }
}

} // namespace

QString stageName(UpdateOutcome::Stage stage)
{
    using S = UpdateOutcome::Stage;
    switch (stage) {
    case S::Open:
        return QStringLiteral("open");
    case S::Setup:
        return QStringLiteral("setup");
    case S::Bootloader:
        return QStringLiteral("bootloader");
    case S::Erase:
        return QStringLiteral("erase");
    case S::Address:
        return QStringLiteral("address");
    case S::Write:
        return QStringLiteral("write");
    case S::Verify:
        return QStringLiteral("verify");
    case S::Reboot:
        return QStringLiteral("reboot");
    case S::Compare:
        return QStringLiteral("compare");
    case S::Read:
        return QStringLiteral("read");
    }
    return {};
}

// Four kinds collapse into UpdateFailed, so the exit code alone cannot tell them apart;
// outcomeText and kindName still can.
int exitCodeFor(const UpdateOutcome &outcome)
{
    switch (outcome.kind) {
    case UpdateOutcome::Kind::Verified:
        return Verified;
    case UpdateOutcome::Kind::RefusedFile:
    case UpdateOutcome::Kind::NoRadio:
    case UpdateOutcome::Kind::VerifyMismatch:
    case UpdateOutcome::Kind::Failed:
        return UpdateFailed;
    case UpdateOutcome::Kind::PortUnavailable:
        return PortUnavailable;
    case UpdateOutcome::Kind::Stopped:
        return Interrupted;
    case UpdateOutcome::Kind::DeviceError:
        return DeviceFailed;
    }
    // A kind outside the switch counts as an update failure.
    return UpdateFailed;
}

int mostSerious(const QList<int> &codes)
{
    // Starting from Verified makes an empty list yield Verified. A code replaces `worst` only when
    // it ranks strictly higher, so among equal ranks the first one seen stays. Example:
    // {Interrupted, DeviceFailed, PortUnavailable} gives Interrupted (2), then DeviceFailed (5),
    // and PortUnavailable (4) does not beat it.
    int worst = Verified;
    for (int code : codes)
        if (severity(code) > severity(worst))
            worst = code;
    return worst;
}

QString outcomeText(const UpdateOutcome &outcome)
{
    switch (outcome.kind) {
    case UpdateOutcome::Kind::Verified:
        // A verified outcome with a non-negative bytesRead is reported as "read", whatever
        // `unchanged` holds.
        if (outcome.bytesRead >= 0)
            return QStringLiteral("read");
        return outcome.unchanged ? QStringLiteral("identical") : QStringLiteral("verified");
    case UpdateOutcome::Kind::RefusedFile:
    case UpdateOutcome::Kind::Failed:
        return QStringLiteral("failed (%1)").arg(stageName(outcome.stage));
    case UpdateOutcome::Kind::NoRadio:
        return QStringLiteral("failed (bootloader): no radio detected");
    case UpdateOutcome::Kind::VerifyMismatch:
        return QStringLiteral("failed (verify): byte %1 differs").arg(outcome.mismatchOffset);
    case UpdateOutcome::Kind::PortUnavailable:
        return QStringLiteral("port unavailable: %1").arg(outcome.reason);
    case UpdateOutcome::Kind::Stopped:
        // Stopped at Open means the radio was never addressed. Otherwise flashErased chooses
        // between naming the stage it stopped in and saying the erase never came.
        if (outcome.stage == UpdateOutcome::Stage::Open)
            return QStringLiteral("stopped before the radio was addressed");
        return outcome.flashErased ? QStringLiteral("stopped (%1)").arg(stageName(outcome.stage))
                                   : QStringLiteral("stopped before the erase");
    case UpdateOutcome::Kind::DeviceError:
        return QStringLiteral("device error (%1): %2").arg(stageName(outcome.stage), outcome.reason);
    }
    return {};
}

QString radioStateName(const UpdateOutcome &outcome)
{
    switch (radioState(outcome)) {
    case RadioState::Unknown:
        return QStringLiteral("unknown");
    case RadioState::Untouched:
        return QStringLiteral("untouched");
    case RadioState::ErasedInBootloader:
        return QStringLiteral("erased");
    case RadioState::VerifiedRestarted:
        return QStringLiteral("restarted");
    case RadioState::VerifiedInBootloader:
        return QStringLiteral("bootloader");
    }
    return {};
}

QString kindName(UpdateOutcome::Kind kind)
{
    using K = UpdateOutcome::Kind;
    switch (kind) {
    case K::Verified:
        return QStringLiteral("verified");
    case K::RefusedFile:
        return QStringLiteral("refused-file");
    case K::PortUnavailable:
        return QStringLiteral("port-unavailable");
    case K::NoRadio:
        return QStringLiteral("no-radio");
    case K::Failed:
        return QStringLiteral("failed");
    case K::VerifyMismatch:
        return QStringLiteral("mismatch");
    case K::Stopped:
        return QStringLiteral("stopped");
    case K::DeviceError:
        return QStringLiteral("device-error");
    }
    return {};
}

QString portErrorName(SerialError::Kind kind)
{
    using K = SerialError::Kind;
    switch (kind) {
    case K::Gone:
        return QStringLiteral("gone");
    case K::Busy:
        return QStringLiteral("busy");
    case K::Denied:
        return QStringLiteral("denied");
    case K::Missing:
        return QStringLiteral("missing");
    case K::Refused:
        return QStringLiteral("refused");
    case K::TimedOut:
        return QStringLiteral("timed-out");
    case K::Protocol:
        return QStringLiteral("protocol");
    case K::Stopped:
        return QStringLiteral("stopped");
    case K::Other:
        return QStringLiteral("other");
    }
    return {};
}

QJsonObject outcomeFields(const UpdateOutcome &outcome)
{
    using K = UpdateOutcome::Kind;
    // Every key is always present, and one that does not apply holds JSON null, so each outcome's
    // object has the same keys. "cause" is filled only for PortUnavailable or DeviceError with a
    // portError set; the three numbers only for a mismatch whose offset is non-negative.
    const bool portFailed = outcome.kind == K::PortUnavailable || outcome.kind == K::DeviceError;
    const bool mismatch = outcome.kind == K::VerifyMismatch && outcome.mismatchOffset >= 0;
    // QJsonValue keeps numbers as doubles, so offsets and bytes are exact up to 2^53.
    const auto number = [mismatch](qint64 n) { return mismatch ? QJsonValue(double(n)) : QJsonValue(); };
    return {
        { "kind", kindName(outcome.kind) },
        { "cause",
          portFailed && outcome.portError ? QJsonValue(portErrorName(*outcome.portError)) : QJsonValue() },
        { "offset", number(outcome.mismatchOffset) },
        { "expected", number(outcome.mismatchExpected) },
        { "found", number(outcome.mismatchFound) },
    };
}

// `object` arrives as a copy, and a key in `fields` overwrites the same key in it. Example:
// {kind:"a", x:1} with {kind:"b"} gives {kind:"b", x:1}.
QJsonObject withFields(QJsonObject object, const QJsonObject &fields)
{
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

PortResult portResult(const UpdateSession &session)
{
    const UpdateOutcome &outcome = session.outcome();
    // The braces fill PortResult's members in their declared order; reordering those members means
    // reordering these values.
    return { session.portName(),      exitCodeFor(outcome), outcomeText(outcome),
             radioStateName(outcome), session.seconds(),    outcomeFields(outcome) };
}
