#pragma once

#include "platform/consoleline.h"
#include "update/updateevents.h"
#include "update/updateoutcome.h"

#include <QString>
#include <QStringList>

#include <optional>

// Every sentence the programs say about an update, made from its events and its outcome: the
// layers below make none. Each front end has its variant, since each tells its user what to do
// next in its own terms (the window's buttons, orvik-flash's command line). Pure functions: safe
// from any thread.
enum class FrontEnd {
    Window,   // orvik-programmer's console, status bar and progress bar
    Line,     // orvik-line's rows: the window's words, but a radio is updated again by replugging it
    Terminal, // orvik-flash on a terminal or in a script's log
    Json,     // the `text` of orvik-flash's JSON events: the terminal's words
    Record,   // the records of a production line: short phrases for a column
};

// The console line of an event, or none for an event that is not shown as a line (a phase, a
// pass, a value, a mismatch, an attempt's start).
std::optional<ConsoleLine> eventLine(const UpdateEvent &event, FrontEnd to);
// The words of a step; the sequence's own steps read the same everywhere.
QString stepText(const Step &step, FrontEnd to);

// The "Error. " lines that the outcome adds to the lines the update said; none when those
// already say it, or nothing failed.
QStringList outcomeErrorLines(const UpdateOutcome &outcome, FrontEnd to);
// The last line of every update: where the radio is left and what to do next.
QString radioStateLine(const UpdateOutcome &outcome, FrontEnd to);
// The ending lines in order: the error lines, then where the radio is left (LineKind::Outcome).
QList<ConsoleLine> endingLines(const UpdateOutcome &outcome, FrontEnd to);

// The outcome's failure in plain words, lower case: why the port would not open and what to do
// (PortUnavailable), what the device did (DeviceError), or the words a failure came with (a
// remote radio's, a refused file's); empty when nothing failed of itself.
QString failureReason(const UpdateOutcome &outcome);
// The same with its port and operation, for standard error ("PORT: read: device disconnected").
QString failureDescription(const UpdateOutcome &outcome);

// "verified", "failed (verify)", "stopped before the erase", "port unavailable: ...": the
// outcome in a few words, for the summary of several ports, a station's line and the records.
QString outcomeText(const UpdateOutcome &outcome);

// The window's words: the status bar's sentence for the outcome, the progress bar's words at the
// end, and what an update that reached the radio left it as (to follow "left it").
QString outcomeStatus(const UpdateOutcome &outcome);
QString outcomeBarWords(const UpdateOutcome &outcome, int percentShown, bool barWasBusy);
QString leftAs(const UpdateOutcome &outcome);
// The status bar's and the progress bar's words for a phase (the wait has its countdown).
QString phaseStatus(UpdatePhase phase);
QString phaseBarWords(UpdatePhase phase);
QString passWords(UpdatePass pass); // "Writing", "Verifying", "Reading"

// orvik-line's words.
// Why an update failed, in one line for its radio's row: what the outcome adds ("Error. The image
// read back differs ..."), or else the last "Error" line the update said (`lastError`), or else the
// status bar's sentence. Empty for a verified image.
QString failureLine(const UpdateOutcome &outcome, const QString &lastError);
// How far each running update has gone, for the close question.
struct RunningUpdates {
    int notErased = 0;    // not yet switched to the bootloader, or found there: nothing erased
    int inBootloader = 0; // switched to its bootloader by this update, its flash not erased
    int erased = 0;       // the erase was sent: no verified image until an update is completed
    int verified = 0;     // written and read back whole: only the restart is left
};
// The close question while updates run, with what Yes does to each of them now.
QString lineStopQuestion(const RunningUpdates &running);
