#pragma once

#include "reporter.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QThreadPool>

#include <memory>

class PortJob;
class ProgressBoard;

// Flashes every port in `ports` in parallel with the same image, each on its own thread with its
// own updater; reports as `mode` asks, and leaves the event loop with the ports' combined exit
// code. With one port the output is that of a single update. Used on the main thread only.
class Flasher : public QObject {
public:
    Flasher(const QStringList &ports, const QString &firmware, qint64 imageBytes, Reporter::Mode mode);
    ~Flasher() override;

    void start();
    // Asks every running update to stop at its next stop point.
    void requestStop();
    // The last output before the program ends at once (a second signal).
    void abandon();
    void waitForThreads() { pool_.waitForDone(); }

private:
    void jobDone(PortJob *job, Reporter *reporter);
    void summarise();

    Reporter::Mode mode_;
    bool single_;
    QThreadPool pool_;
    std::unique_ptr<ProgressBoard> board_;
    QList<PortJob *> jobs_;
    QList<std::shared_ptr<Reporter>> reporters_;
};
