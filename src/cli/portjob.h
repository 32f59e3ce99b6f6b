#pragma once

#include "update/firmwareupdate.h"
#include "update/worker.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class QThreadPool;

// How one port's update ended, for the summary and the exit code.
struct PortResult {
    QString port;
    int exitCode = 0;
    QString outcome; // "verified", "failed (verify)", "port unavailable: ..."
    double seconds = 0;
};

// One radio's update on its own port: opens the port, runs the sequence on a pool thread with its
// own FirmwareUpdater, and reports on the thread that made it. Radios never share anything, so
// one's failure cannot disturb another's.
class PortJob : public QObject {
    Q_OBJECT
public:
    // `openPatience`: how long a port that is busy, not yet permitted or not yet there may be
    // tried again (a freshly plugged adapter), 0 for a single try.
    PortJob(const QString &port, const QString &firmware, QThreadPool *pool,
            std::chrono::milliseconds openPatience = {}, QObject *parent = nullptr);

    const QString &port() const { return port_; }
    void start();
    // Takes effect at the update's next stop point.
    void requestStop();
    bool done() const { return result_.has_value(); }
    // Valid once finished() has come.
    const PortResult &result() const { return *result_; }

Q_SIGNALS:
    void line(const QString &text);
    // Before a pass begins, `percent` is -1.
    void progress(UpdatePass pass, int percent);
    // A failure outside the console's lines: the port would not open, the device failed.
    void failure(const QString &message);
    void finished();

private:
    void tryOpen();
    void runUpdate();
    void finish(int exitCode, const QString &outcome);

    QString port_;
    QString firmware_;
    QThreadPool *pool_;
    std::chrono::milliseconds openPatience_;
    QElapsedTimer clock_;
    FirmwareUpdater updater_;
    UpdatePass pass_ = UpdatePass::Write;
    bool passStarted_ = false;
    bool stopRequested_ = false;
    std::optional<WorkerError> failure_;
    std::optional<PortResult> result_;
};
