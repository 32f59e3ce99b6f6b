#pragma once

#include "reporter.h"

#include "records/exitcodes.h"
#include "records/recordsink.h"
#include "serial/portScanner.h"
#include "serial/portname.h"
#include "update/firmwareimage.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
#include "update/updatesession.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class ProgressBoard;
class RecordWriter;

// What every radio of a run is given, whichever way its port came: one -p, several, a station.
struct RadioChoices {
    QString firmware;
    // The run's one reading of the firmware file; null for a read of the flash.
    std::shared_ptr<const ImageReading> image;
    ImageFormat format = ImageFormat::Auto;
    UpdateMode updateMode = UpdateMode::Update;
    int attempts = 1; // each radio's, as --attempts says
    // --read or --backup: FILE as given (%p for the port's short name) and the bytes to read.
    QString flashCopy;
    qint64 flashCopyLength = 0;
    std::chrono::milliseconds openPatience { 0 };
};

// One radio's session options under `choices`.
UpdateSession::Options sessionOptions(const RadioChoices &choices, const PortAddress &port);

// Everything orvik-flash says of a run, whatever its shape: each radio's console lines and
// progress, the JSON events, the failures on standard error, the records, the summary or the
// tally, the result and the exit code. Fed with sessions by a source of ports (the -p given, or a
// station's new radios), it renders the same outcome the same way in every shape. Used on the
// main thread only.
class RunReporter : public QObject {
    Q_OBJECT
public:
    enum class Shape {
        OnePort,      // unprefixed lines and a bar; the result names the port
        SeveralPorts, // lines behind their port or a board, a `done` a port, a summary
        Station,      // a line as a radio comes and one as it ends, a running tally
    };
    struct Options {
        Shape shape = Shape::OnePort;
        Reporter::Mode mode = Reporter::Mode::Text;
        // Opened already; null for no record. A record that cannot be written makes the exit
        // code at least 1.
        RecordSink *record = nullptr;
        RadioChoices radio; // for the bar's byte counts
        QStringList ports;  // SeveralPorts: the rows of the board on a terminal
    };

    explicit RunReporter(const Options &options, QObject *parent = nullptr);
    ~RunReporter() override;

    // Takes `session` over and reports it until it ends; before its start(). `port` is what the
    // port enumeration knows of it, for the station's lines and the records (null: nothing).
    void follow(UpdateSession *session, const PortDescription *port);
    // No further session comes: ended() follows, from the event loop, once every session has
    // ended and every record is written.
    void close();
    // Asks every running update to stop: at once while its port opens, otherwise at its next
    // stop point.
    void requestStop();
    // The last output before the program ends at once (a second signal).
    void abandon();

    // The station's first words: the image it holds and the ports it leaves alone.
    void stationWaits(const ImageReading &image, const QStringList &ignored);
    // The station's image is refused: it takes no radio, and the run fails.
    void stationRefuses(const ImageReading &image);
    // What the run says outside any radio's lines: on standard error, and as an error event.
    void notice(const QString &text, const QString &port = {});

    bool recordFailed() const { return recordFailed_; }
    // Whether the sessions it follows need to send their progress.
    bool wantsProgress() const { return mode_ != Reporter::Mode::Quiet && showsLines(); }
    int exitCode() const;

Q_SIGNALS:
    // The first record that could not be written.
    void recordBroken();
    void ended(int exitCode);

private:
    struct Entry;
    bool showsLines() const;
    std::shared_ptr<Reporter> reporterFor(const QString &port) const;
    void connectLines(Entry *entry);
    void told(const Entry &entry, const UpdateEvent &event);
    void sessionEnded(Entry *entry);
    void sayFailure(const Entry &entry, const UpdateOutcome &outcome, const PortResult &r);
    void sayEnding(const PortResult &r);
    void sayStationEnding(const PortResult &r);
    void writeFailed(const QString &port, const QString &error);
    void endIfDone();
    void sayHeldBack(const RecordSink::HeldBack &held);
    void sayResult(int code);
    void saySummary();
    Tally tally() const;
    // The run's end so far, for its result.
    RunEnd runEnd(int code) const;

    Options options_;
    Reporter::Mode mode_;
    qint64 imageBytes_;
    std::unique_ptr<RecordWriter> writer_; // null for no record
    std::unique_ptr<ProgressBoard> board_;
    bool terminal_;
    std::vector<std::unique_ptr<Entry>> entries_; // in the order they came
    // The station's tally: radios the update reached, of them those verified, and those it did not
    // reach (a port that would not open, no radio answering).
    int flashed_ = 0;
    int verified_ = 0;
    int notReached_ = 0;
    bool closed_ = false;
    bool ended_ = false;
    bool recordFailed_ = false;
    bool refused_ = false;
};
