#pragma once

#include <QMetaType>
#include <QString>

#include <functional>

// What a console line is, said where the line is worded, so that no receiver has to guess it from
// the text: --quiet shows the errors, the window colours them.
enum class LineKind {
    Step,     // a step begins or is done: "Erasing flash...", "Flash erased"
    Error,    // a failure the user must see: "Error. ...", "Error while flashing"
    Detail,   // what a failed check found: "data_in: ", "fileData[N]: ", "Offset: "
    Protocol, // the radio link's own short note on a reply: "Timeout"
    Outcome,  // the last line of an update: where the radio is left
    Notice,   // advice on the setup, not about the radio: what would make the line faster
};

// The kind's stable name, as JSON carries it: "step", "error", "detail", "protocol", "outcome",
// "notice".
inline const char *lineKindName(LineKind kind)
{
    constexpr const char *names[] = { "step", "error", "detail", "protocol", "outcome", "notice" };
    return names[int(kind)];
}

struct ConsoleLine {
    LineKind kind = LineKind::Step;
    QString text;
};
Q_DECLARE_METATYPE(ConsoleLine)

using LineCallback = std::function<void(const ConsoleLine &)>;

// The two reporting handles of a background task: one console line at a time, one percentage
// (0 to 100) at a time. Called on the thread doing the work; the receiver decides how a call
// reaches the user.
using ConsoleCallback = std::function<void(const QString &)>;
using ProgressCallback = std::function<void(int)>;
