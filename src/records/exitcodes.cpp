/*
 * Turns how an update ended into an exit code, a summary row and the JSON objects a run reports.
 * outcomeFields gives the machine fields, and portResult packs them with the session's name, text,
 * radio state and time into a PortResult. portEndJson and resultJson lay those rows out as JSON.
 * mostSerious folds several ports' codes into the run's one code by the rank that severity keeps,
 * not by the codes' numeric order.
 */
#include "exitcodes.h"

#include "update/updatesession.h"
#include "words/words.h"

#include <QJsonArray>

#include <algorithm>

namespace {

// Rank of a code for mostSerious, higher meaning more serious; it differs from numeric order, so
// Interrupted (130) ranks 2, below UpdateFailed (1) at 3. Usage (2) falls to the default and
// shares rank 3 with UpdateFailed.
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
    // Reached only for a kind outside the listed enumerators, such as one cast from an int; it
    // counts as a failed update.
    return UpdateFailed;
}

int mostSerious(const QList<int> &codes)
{
    // Starting at Verified (rank 0) makes an empty list give 0. The strict comparison keeps the
    // first of equal rank: {1, 2} gives 1, {130, 1} gives 1.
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
    // A mismatch whose offset is negative gets null for offset, expected and found, as every other
    // kind does.
    const bool mismatch = outcome.kind == K::VerifyMismatch && outcome.mismatchOffset >= 0;
    // JSON numbers are doubles, so the qint64 values are converted.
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
    // insert replaces an existing key, so a key in `fields` wins over the same key in `object`.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

PortResult portResult(const UpdateSession &session)
{
    const UpdateOutcome &outcome = session.outcome();
    // The serial number stays empty here.
    return { session.portName(),
             exitCodeFor(outcome),
             outcomeText(outcome),
             radioStateName(outcome),
             session.seconds(),
             outcomeFields(outcome),
             {} };
}

QJsonObject portEndJson(const PortResult &r)
{
    return withFields({ { "port", r.port },
                        { "serial", r.serial.isEmpty() ? QJsonValue() : QJsonValue(r.serial) },
                        { "outcome", r.outcome },
                        { "radio", r.radio },
                        { "exit", r.exitCode },
                        { "seconds", r.seconds } },
                      r.fields);
}

QJsonObject tallyJson(const Tally &tally)
{
    return { { "flashed", tally.flashed },
             { "verified", tally.verified },
             { "notReached", tally.notReached } };
}

QJsonObject resultJson(const RunEnd &end)
{
    QJsonArray ports;
    for (const PortResult &r : end.ports)
        ports.append(portEndJson(r));
    QJsonObject result { { "event", "result" },
                         { "ok", end.exitCode == Verified },
                         { "exit", end.exitCode },
                         { "port", end.port ? QJsonValue(*end.port) : QJsonValue() },
                         { "ports", ports } };
    // The one port's machine fields; every key there, null, in any other run.
    const QJsonObject none = outcomeFields(UpdateOutcome());
    // Keys come from the fields of a default outcome, so the result always names the same set;
    // they take values only when the run names one port and has at least one entry, from the first
    // entry.
    const bool one = end.port && !end.ports.isEmpty();
    for (auto it = none.begin(); it != none.end(); ++it)
        result.insert(it.key(), one ? end.ports.first().fields.value(it.key()) : QJsonValue());
    // A default Tally only supplies the key names when the run has no tally; each value is then
    // null.
    const QJsonObject tally = tallyJson(end.tally.value_or(Tally()));
    for (auto it = tally.begin(); it != tally.end(); ++it)
        result.insert(it.key(), end.tally ? it.value() : QJsonValue());
    return result;
}
