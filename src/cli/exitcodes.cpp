#include "exitcodes.h"

#include <algorithm>

namespace {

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

QString stageName(UpdateOutcome::Stage stage)
{
    using S = UpdateOutcome::Stage;
    switch (stage) {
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
    }
    return {};
}

} // namespace

int exitCodeFor(const UpdateOutcome &outcome)
{
    switch (outcome.kind) {
    case UpdateOutcome::Kind::Verified:
        return Verified;
    case UpdateOutcome::Kind::Failed:
        return UpdateFailed;
    case UpdateOutcome::Kind::Stopped:
        return Interrupted;
    case UpdateOutcome::Kind::DeviceError:
        return DeviceFailed;
    }
    return UpdateFailed;
}

int mostSerious(const QList<int> &codes)
{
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
        return QStringLiteral("verified");
    case UpdateOutcome::Kind::Failed:
        return QStringLiteral("failed (%1)").arg(stageName(outcome.stage));
    case UpdateOutcome::Kind::Stopped:
        return outcome.flashErased ? QStringLiteral("stopped (%1)").arg(stageName(outcome.stage))
                                   : QStringLiteral("stopped before the erase");
    case UpdateOutcome::Kind::DeviceError:
        return QStringLiteral("device error (%1): %2").arg(stageName(outcome.stage), outcome.reason);
    }
    return {};
}
