#pragma once

#include "runreporter.h"

#include "serial/portScanner.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <memory>

class RecordSink;

// Production-line mode, as a run's source: every radio that appears is flashed, once an
// appearance, until stopped, and reported by one RunReporter. Ports present at the start are
// left alone; a port that goes away and comes back is a new appearance. Ports are found by
// polling the same enumeration as the window's, simulators included. Used on the main thread
// only.
class Station : public QObject {
public:
    struct Options {
        // The one reading of the firmware file that every radio is flashed with until the
        // station ends, even when the file is replaced meanwhile.
        RadioChoices radio;
        // Which new ports count: "VVVV:PPPP" matches the USB id, anything else is a wildcard
        // pattern on the port's name. Empty: every new port counts.
        QStringList match;
        Reporter::Mode mode = Reporter::Mode::Text;
        std::chrono::milliseconds interval { 500 };
        // Opened already; null for no record. Once a record cannot be written the station takes
        // no new radio, lets the running ones finish, and exits 1.
        RecordSink *record = nullptr;
    };

    explicit Station(Options options, QObject *parent = nullptr);
    ~Station() override;

    RunReporter &reporter() { return *reporter_; }
    void start();
    // Takes no new radio and asks the running updates to stop (at once while a port opens,
    // otherwise at the next stop point); the reporter ends once none runs.
    void stop();

    // Whether a port counts under `patterns`.
    static bool matches(const QStringList &patterns, const PortDescription &port);

private:
    static QByteArray portsSignature();
    void poll();
    void launch(const PortDescription &port);
    void takeNoMore();

    Options options_;
    // A thread a radio: the updates wait on their lines, not the CPU, and none waits for another.
    QThreadPool pool_; // before the reporter: it outlives the sessions
    std::unique_ptr<RunReporter> reporter_;
    QTimer timer_;
    QByteArray signature_;
    QElapsedTimer sinceFullScan_;
    QSet<QString> present_;
    QSet<QString> running_;
    bool stopping_ = false;
};
