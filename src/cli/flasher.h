#pragma once

#include "reporter.h"

#include "serial/portScanner.h"
#include "serial/portname.h"
#include "update/firmwareimage.h"
#include "update/firmwareupdate.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QThreadPool>

#include <memory>

class ProgressBoard;
class RecordFile;
class RecordWriter;
class UpdateSession;

// Flashes every port in parallel with the same image, each in its own update session on its own
// thread; reports as `mode` asks, appends a record a port when there is a record file, and
// leaves the event loop with the ports' combined exit code. With one port the output is that of
// a single update. Used on the main thread only.
class Flasher : public QObject {
public:
    struct Options {
        QList<PortAddress> ports;
        QString firmware;
        ImageFormat format = ImageFormat::Auto;
        UpdateMode updateMode = UpdateMode::Update;
        // The run's one reading of the firmware file.
        std::shared_ptr<const ImageReading> image;
        Reporter::Mode mode = Reporter::Mode::Text;
        // Opened already; null for no record. A record that cannot be written makes the exit
        // code at least 1.
        RecordFile *record = nullptr;
        int attempts = 1; // each radio's, as --attempts says
        // --read or --backup: FILE as given (%p for the port's short name) and the bytes to read.
        QString flashCopy;
        qint64 flashCopyLength = 0;
    };

    explicit Flasher(const Options &options);
    ~Flasher() override;

    void start();
    // Asks every running update to stop: at once while its port opens, otherwise at its next
    // stop point.
    void requestStop();
    // The last output before the program ends at once (a second signal).
    void abandon();

private:
    void sessionDone(UpdateSession *session, Reporter *reporter);
    // Once every update has ended and every record is written: the result, then the exit.
    void endOnceRecorded();
    void endSingle();
    void summarise();
    void record(UpdateSession *session, int exitCode);
    void recordFailed(const QString &port, const QString &error);

    Reporter::Mode mode_;
    std::unique_ptr<RecordWriter> writer_; // null for no record
    QList<PortDescription> described_;     // the ports as the enumeration saw them, for the records
    bool recordFailed_ = false;
    bool ended_ = false;
    bool single_;
    QThreadPool pool_;
    std::unique_ptr<ProgressBoard> board_;
    QList<UpdateSession *> sessions_;
    QList<std::shared_ptr<Reporter>> reporters_;
};
