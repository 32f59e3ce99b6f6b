#pragma once

#include "platform/uniquefd.h"
#include "radiomodel.h"

#include <QString>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

// What the simulator says of a failure that escaped: its message, never a type's name.
QString simFailureText(const std::exception &e);

// Serves a RadioModel on the master side of a fresh pseudo-terminal whose slave path opens like
// any serial port. Runs on the calling thread (run) or its own (start), until stop() or until
// the model asks for an unplug, which closes the line as a pulled cable does.
class SimRunner {
public:
    // `baudPace` > 0: every byte in either direction takes 10 bits of wire time at that rate.
    // `logPath` non-empty: every frame received, one line each. Throws std::runtime_error, with
    // nothing left open.
    SimRunner(const RadioOptions &options, qint32 baudPace = 0, const QString &logPath = {});
    ~SimRunner();

    QString portPath() const { return portPath_; }
    void start();
    // Serves until stopped or unplugged. Never throws: a failure of the line is reported on
    // standard error and ends the run, as an unplug does.
    void run();
    // Safe from any thread and from a signal handler.
    void stop();
    // Stops a runner started with start() and waits for its thread.
    void stopAndWait();
    bool unplugged() const { return unplugged_; }

    // Read this only once the runner has stopped.
    const RadioModel &model() const { return model_; }

private:
    // What the log's last line reports, for the benchmark.
    struct Stats {
        qint64 rxBytes = 0;
        qint64 txBytes = 0;
        double firstRx = -1; // seconds since start: the first byte of the first frame
        double lastTx = -1;  // the moment the last reply had fully left, wire time included
        int exchanges = 0;
        // Summed over the exchanges: from a reply's write to the next frame's arrival (the client's
        // turnaround plus the line's latency both ways), and how late paced replies left.
        double turnaround = 0;
        double lateReplies = 0;
    };
    using Clock = std::chrono::steady_clock;
    double now() const;
    void serve(const QByteArray &bytes, double arrival);
    void send(const QByteArray &bytes);
    void waitUntil(double at);
    void unplug();
    void log(double at, const QString &frame);

    RadioModel model_;
    double byteTime_;
    UniqueFd master_;
    UniqueFd slave_; // held open so that the master never sees a hang-up between clients
    UniqueFd wake_;
    QString portPath_;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> log_ { nullptr, &std::fclose };
    std::thread thread_;
    Clock::time_point start_;
    double rxFree_ = 0; // when the incoming wire is free again
    double txFree_ = 0;
    double lateness_ = 0; // how late timer wake-ups have come, on average
    double lastWrite_ = -1;
    bool unplugged_ = false;
    Stats stats_;
};
