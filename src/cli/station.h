#pragma once

#include "reporter.h"
#include "serial/portScanner.h"
#include "update/firmwareimage.h"
#include "update/firmwareupdate.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>

class UpdateSession;
class RecordFile;
class RecordWriter;
class QThreadPool;

// Production-line mode: flashes every radio that appears, once an appearance, until stopped.
// Ports present at the start are left alone; a port that goes away and comes back is a new
// appearance. Ports are found by polling the same enumeration as the window's, simulators
// included. Used on the main thread only.
class Station : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString firmware;
        // The one reading of the firmware file that every radio is flashed with until the
        // station ends, even when the file is replaced meanwhile.
        std::shared_ptr<const ImageReading> image;
        ImageFormat format = ImageFormat::Auto;
        UpdateMode updateMode = UpdateMode::Update;
        // Which new ports count: "VVVV:PPPP" matches the USB id, anything else is a wildcard
        // pattern on the port's name. Empty: every new port counts.
        QStringList match;
        Reporter::Mode mode = Reporter::Mode::Text;
        std::chrono::milliseconds interval { 500 };
        // Opened already; null for no record. Once a record cannot be written the station takes
        // no new radio, lets the running ones finish, and exits 1.
        RecordFile *record = nullptr;
        int attempts = 1; // each radio's, as --attempts says
    };

    Station(Options options, QThreadPool *pool, QObject *parent = nullptr);
    ~Station() override;

    void start();
    // Asks the running updates to stop (at once while a port opens, otherwise at the next stop
    // point); finished() comes once none runs.
    void stop();
    // 0 when every radio flashed was verified (none flashed included) and every record was
    // written, 1 otherwise.
    // 1 too when the firmware file was refused at the start.
    int exitCode() const { return flashed_ == verified_ && !recordFailed_ && !refused_ ? 0 : 1; }

    // Whether a port counts under `patterns`.
    static bool matches(const QStringList &patterns, const PortDescription &port);

Q_SIGNALS:
    void finished();

private:
    static QByteArray portsSignature();
    void poll();
    void launch(const PortDescription &port);
    void report(UpdateSession *session, const PortDescription &port);
    void finishIfIdle();
    void record(UpdateSession *session, const PortDescription &port, int exitCode);
    void recordFailed(const QString &port, const QString &error);

    Options options_;
    QThreadPool *pool_;
    QTimer timer_;
    QByteArray signature_;
    QElapsedTimer sinceFullScan_;
    QSet<QString> present_;
    QHash<QString, UpdateSession *> running_;
    std::unique_ptr<RecordWriter> writer_; // null for no record
    int flashed_ = 0;
    int verified_ = 0;
    bool stopping_ = false;
    bool finished_ = false;
    bool recordFailed_ = false;
    bool refused_ = false;
};
