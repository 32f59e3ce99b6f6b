#pragma once

#include "update/updateoutcome.h"

#include <QJsonObject>
#include <QList>
#include <QString>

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
};

// Valid once the session has finished.
PortResult portResult(const UpdateSession &session);
