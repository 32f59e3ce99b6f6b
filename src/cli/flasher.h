#pragma once

#include "runreporter.h"

#include "serial/portname.h"

#include <QList>
#include <QObject>
#include <QThreadPool>

#include <memory>
#include <vector>

// The ports given with -p as a run's source: every port flashed in parallel with the same image,
// each in its own update session on its own thread, all reported by one RunReporter. With one
// port the output is that of a single update. Used on the main thread only.
class Flasher : public QObject {
public:
    struct Options {
        QList<PortAddress> ports;
        RadioChoices radio;
        Reporter::Mode mode = Reporter::Mode::Text;
        RecordSink *record = nullptr; // opened already; null for no record
    };

    explicit Flasher(const Options &options);
    ~Flasher() override;

    RunReporter &reporter() { return *reporter_; }
    void start();
    // Asks every running update to stop: at once while its port opens, otherwise at its next
    // stop point.
    void stop() { reporter_->requestStop(); }

private:
    std::vector<std::unique_ptr<QThreadPool>> pools_; // first: they outlive the sessions
    std::unique_ptr<RunReporter> reporter_;
    QList<UpdateSession *> sessions_;
};
