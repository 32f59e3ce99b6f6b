#pragma once

#include "update/updateoutcome.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// orvik-flash's exit codes.
enum ExitCode {
    Verified = 0,
    UpdateFailed = 1,
    Usage = 2,
    PortUnavailable = 3,
    DeviceFailed = 4,
    Interrupted = 130,
};

// One update's code: only a verified image gives 0.
int exitCodeFor(const UpdateOutcome &outcome);

// Several ports' codes as one: the most serious wins, in the order 4 (a device failed: the radio
// may hold anything), 3 (a port would not open), 1 (an update failed), 130 (stopped by a
// signal), 0. No codes at all give 0.
int mostSerious(const QList<int> &codes);

// The outcome's fields for machines, the same in every JSON event and record that carries an
// outcome: `kind`; `cause`, what the port said for "port-unavailable" and "device-error", null
// otherwise; and for a "mismatch" the image `offset` with the bytes `expected` and `found`
// (numbers, 0 to 255), null otherwise.
QJsonObject outcomeFields(const UpdateOutcome &outcome);

// `object` with `fields` added.
QJsonObject withFields(QJsonObject object, const QJsonObject &fields);

class UpdateSession;

// How one port's update ended, for the summary, the tally and the exit code.
struct PortResult {
    QString port;
    int exitCode = 0;
    QString outcome; // outcomeText()
    QString radio;   // radioStateName()
    double seconds = 0;
    QJsonObject fields; // outcomeFields()
    QString serial;     // the port's USB serial number; empty when it has none or was not looked up
};

// Valid once the session has finished.
PortResult portResult(const UpdateSession &session);

// A port's end as JSON carries it, in its `done` event and among the `ports` of the result: `port`,
// `serial` (null for none), `outcome`, `radio`, `exit`, `seconds` and the machine fields.
QJsonObject portEndJson(const PortResult &result);

// The radios of a run: those its updates reached, of them those that ended with exit code 0, and
// those never reached (a refused file, a port that would not open, no radio answering).
struct Tally {
    int flashed = 0;
    int verified = 0;
    int notReached = 0;
};
QJsonObject tallyJson(const Tally &tally);

// How a run of orvik-flash ended, whatever it was: what its `result` says.
struct RunEnd {
    int exitCode = 0;
    // A run of one port (one -p): its name. Its machine fields are those of its entry in `ports`,
    // null while it has none.
    std::optional<QString> port;
    QList<PortResult> ports;    // the ports that ended, in the order they came
    std::optional<Tally> tally; // a run that takes radios; null for one that takes none
};

// The last JSON object of every run with --json, with the same fields in every run: `ok` (exit
// code 0), `exit`, `port` and the machine fields (null but for a run of one port), `flashed`,
// `verified` and `notReached` (null for a run without radios) and `ports`, each with the fields of
// its `done`.
QJsonObject resultJson(const RunEnd &end);
