#pragma once

#include "runreporter.h"

#include "serial/portScanner.h"
#include "update/radiowatch.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <memory>

class RecordSink;

// Production-line mode, as a run's source: every radio that appears is flashed, once an
// appearance, until stopped, and reported by one RunReporter. The radios come from a RadioWatch:
// ports present at the start are left alone; a port that goes away and comes back is a new
// appearance. Used on the main thread only.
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

private:
    void leftAlone(const PortDescription &port, const RadioShortage &shortage);
    void takeNoMore();

    Options options_;
    std::unique_ptr<RadioWatch> watch_; // its pool outlives the sessions
    std::unique_ptr<RunReporter> reporter_;
};
