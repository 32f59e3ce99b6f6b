#pragma once

#include "platform/consoleline.h"
#include "records/validunicode.h"
#include "update/updateevents.h"
#include "update/updateoutcome.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

// What orvik-flash shows of one port's update: console lines on standard output and a live
// progress bar on a terminal's standard error; only errors with --quiet; one JSON object a line
// with --json, each naming its port. With several ports each text line starts with its port.
// Used on the main thread only.
class Reporter {
public:
    enum class Mode { Text, Quiet, Json };

    // `imageBytes` sizes the bar's byte counts; `bar` draws it (standard error is a terminal).
    Reporter(Mode mode, bool bar, qint64 imageBytes, const QString &port, bool prefixLines = false);

    // The bytes of a read of the flash (--read, --backup), for the byte counts of its pass.
    void setReadBytes(qint64 bytes) { readBytes_ = bytes; }

    // `step`: the stable name of the step the line says, for JSON; empty for none.
    void line(const ConsoleLine &line, const QString &step = {});
    // percent -1: the pass begins.
    void progress(UpdatePass pass, int percent);
    // A failure outside the console's own lines (the device failed, the port would not open);
    // `portProblem` goes into the JSON error event beside the words, when there is one.
    void failure(const QString &message, const QJsonObject &portProblem = {});
    // The update is over: the bar goes; with --quiet, a failure's last line (where the radio is
    // left) is shown too, since a failure must say it.
    void ended(bool verified);

private:
    void drawBar(bool force);
    void clearBar();
    QString eta(double bytesPerSecond, qint64 done) const;
    qint64 passBytes() const; // the bytes that the pass under way moves
    QString prefixed(const QString &text) const;

    Mode mode_;
    bool bar_;
    qint64 imageBytes_;
    qint64 readBytes_ = 0;
    QString port_;
    bool prefix_;
    QString lastOutcome_; // --quiet: held until the update's ending is known
    UpdatePass pass_ = UpdatePass::Write;
    int percent_ = -1;
    bool barShown_ = false;
    QElapsedTimer passClock_;
    QElapsedTimer drawClock_;
};

// One JSON object as one line on standard output, its strings made valid Unicode. A reader that went away
// makes the write fail, which is no concern of the update's.
void emitJson(const QJsonObject &object);

// An error event: `port` null when the error is about none.
QJsonObject errorEvent(const QString &text, const QString &port = {});

// The JSON event of a further attempt at a port's update.
QJsonObject attemptEvent(const QString &port, int attempt, int attempts);
