#include "exitcodes.h"

#include "update/updatesession.h"
#include "words/words.h"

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

} // namespace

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

QJsonObject outcomeFields(const UpdateOutcome &outcome)
{
    using K = UpdateOutcome::Kind;
    const bool portFailed = outcome.kind == K::PortUnavailable || outcome.kind == K::DeviceError;
    const bool mismatch = outcome.kind == K::VerifyMismatch && outcome.mismatchOffset >= 0;
    const auto number = [mismatch](qint64 n) { return mismatch ? QJsonValue(double(n)) : QJsonValue(); };
    return {
        { "kind", kindName(outcome.kind) },
        { "cause", portFailed && outcome.portError ? QJsonValue(serialErrorKindName(*outcome.portError))
                                                   : QJsonValue() },
        { "offset", number(outcome.mismatchOffset) },
        { "expected", number(outcome.mismatchExpected) },
        { "found", number(outcome.mismatchFound) },
    };
}

QJsonObject withFields(QJsonObject object, const QJsonObject &fields)
{
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

PortResult portResult(const UpdateSession &session)
{
    const UpdateOutcome &outcome = session.outcome();
    return { session.portName(),      exitCodeFor(outcome), outcomeText(outcome),
             radioStateName(outcome), session.seconds(),    outcomeFields(outcome) };
}
