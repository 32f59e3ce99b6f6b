#pragma once

#include "reporter.h"

#include "update/firmwareimage.h"
#include "update/firmwareupdate.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QThreadPool>

#include <memory>

class ProgressBoard;
class UpdateSession;

// Flashes every port in `ports` in parallel with the same image (read from `firmware` as
// `format` says; `imageBytes` is its length for the byte counts) as `updateMode` says, each in its own update
// session on its own thread; reports as `mode` asks, and leaves the event loop with the ports' combined exit
// code. With one port the output is that of a single update. Used on the main thread only.
class Flasher : public QObject {
public:
    Flasher(const QStringList &ports, const QString &firmware, ImageFormat format, UpdateMode updateMode,
            qint64 imageBytes, Reporter::Mode mode);
    ~Flasher() override;

    void start();
    // Asks every running update to stop: at once while its port opens, otherwise at its next
    // stop point.
    void requestStop();
    // The last output before the program ends at once (a second signal).
    void abandon();

private:
    void sessionDone(UpdateSession *session, Reporter *reporter);
    void summarise();

    Reporter::Mode mode_;
    bool single_;
    QThreadPool pool_;
    std::unique_ptr<ProgressBoard> board_;
    QList<UpdateSession *> sessions_;
    QList<std::shared_ptr<Reporter>> reporters_;
};
