#pragma once

#include <QElapsedTimer>
#include <QString>

// What orvik-flash shows of an update: console lines on standard output and a live progress bar
// on a terminal's standard error; only errors with --quiet; one JSON object a line with --json.
// Used on the main thread only.
class Reporter {
public:
    enum class Mode { Text, Quiet, Json };

    // `imageBytes` sizes the bar's byte counts; `bar` draws it (standard error is a terminal).
    Reporter(Mode mode, bool bar, qint64 imageBytes);

    void line(const QString &text);
    void progress(int percent);
    // A failure outside the console's own lines (the device failed, the port would not open).
    void failure(const QString &message);
    void result(bool ok, int exitCode);

private:
    void drawBar(bool force);
    void clearBar();
    QString eta(double bytesPerSecond, qint64 done) const;

    Mode mode_;
    bool bar_;
    qint64 imageBytes_;
    QString pass_ = QStringLiteral("erasing");
    int percent_ = -1;
    bool barShown_ = false;
    QElapsedTimer passClock_;
    QElapsedTimer drawClock_;
};
