// The invariants of every ending, in every front end and over every kind of port: a stop before
// the erase leaves the radio as it was, a failure is never silent, only a verified image exits 0,
// and the last line says where the radio is left. One table: front end x port x event.
#include "gui/windowdriver.h"
#include "mainwindow.h"
#include "simrunner.h"
#include "support/endings.h"
#include "support/fakeport.h"
#include "support/images.h"
#include "support/jsonruns.h"
#include "support/radioserver.h"
#include "support/sendsignal.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

enum class FrontEnd { Window, OnePort, SeveralPorts, Station };
enum class Link { Pty, Socket, Rfc2217 };
enum class Event {
    StopDuringOpen,  // the server never answers the negotiation
    StopInAtWait,    // during the wait for the radio's bootloader
    StopDuringWrite, // one radio of several, while a stalled port holds up nothing
    DeviceFailure,   // the line is cut after the first chunk
    VerifyMismatch,  // the radio returns one byte flipped
    Success,
};

const qint64 kImageSize = 1000;
const qint64 kCorruptOffset = 300;

RadioOptions radioFor(Event event)
{
    RadioOptions o;
    o.startInBootloader = event != Event::StopInAtWait;
    o.handoverDelay = 0.2;
    if (event == Event::DeviceFailure)
        o.unplugAfter = 4; // sync, erase, address, the first chunk
    if (event == Event::VerifyMismatch)
        o.corruptOffset = kCorruptOffset;
    return o;
}

// The radio under test, on whatever link the row says, seen from its own side.
class Radio {
public:
    Radio(Link link, Event event, const QString &log)
    {
        const RadioOptions options = radioFor(event);
        if (link == Link::Pty) {
            // A paced line gives a signal time to come during the write.
            sim_ = std::make_unique<SimRunner>(options, event == Event::StopDuringWrite ? 115200 : 0, log);
            sim_->start();
            log_ = log;
            return;
        }
        server_ = std::make_unique<RadioServer>(link == Link::Socket ? RadioServer::Protocol::Raw
                                                                     : RadioServer::Protocol::Rfc2217,
                                                options, event != Event::StopDuringOpen);
    }
    QString name() const { return sim_ ? sim_->portPath() : server_->url(); }
    // Ends the radio; what it saw stays readable.
    void stop()
    {
        if (!sim_)
            return;
        sim_->stopAndWait();
        written_ = sim_->model().writtenImage();
        sim_.reset(); // closes the log
        QFile f(log_);
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &line : f.readAll().split('\n'))
                erases_ += line.mid(line.indexOf(' ') + 1).startsWith("23 20");
    }
    int erases() const { return server_ ? server_->framesOf(QStringLiteral("23")) : erases_; }
    bool heardFromAClient() const { return server_ && server_->heardFromAClient(); }
    QByteArray written() const { return server_ ? server_->writtenImage() : written_; }

private:
    std::unique_ptr<SimRunner> sim_;
    std::unique_ptr<RadioServer> server_;
    QString log_;
    int erases_ = 0;
    QByteArray written_;
};

struct Expected {
    int exitCode;     // of the process; the window: -1
    int erases;       // seen by the radio
    bool written;     // the radio's flash holds the image (a mismatch is in the read-back)
    QStringList tail; // the radio's last lines, each a prefix of the line shown
};

// orvik-flash --json: the texts of one port's line events, and the exit code.
struct FlashRun {
    int exitCode = -1;
    QStringList lines;
};

FlashRun parseJson(const QByteArray &out, const QString &port, int exitCode)
{
    FlashRun run { exitCode, {} };
    for (const QByteArray &raw : out.split('\n')) {
        const QJsonObject event = QJsonDocument::fromJson(raw).object();
        if (event.value("event") == "line" && event.value("port") == port)
            run.lines.append(event.value("text").toString());
    }
    return run;
}

// Waits, reading the process's output, until `done` holds for it; false after `ms`.
bool readUntil(QProcess &p, QByteArray &out, const std::function<bool(const QByteArray &)> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done(out)) {
        if (clock.elapsed() > ms || p.state() == QProcess::NotRunning)
            return false;
        p.waitForReadyRead(50);
        out += p.readAllStandardOutput();
    }
    return true;
}

// Starts orvik-flash --json, sends SIGINT once `stopWhen` holds for the port's lines (never when
// it is empty), and collects what it said. `onStarted` runs once the station has said it waits.
FlashRun runFlash(const QStringList &args, const QString &port,
                  const std::function<bool(const QStringList &)> &stopWhen,
                  const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                  const std::function<void()> &onStarted = {})
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(ORVIK_BIN "/orvik-flash"), QStringList { "--json" } + args);
    if (!p.waitForStarted(5000))
        return {};
    QByteArray out;
    if (onStarted) {
        readUntil(
            p, out, [](const QByteArray &o) { return o.contains("\"station\""); }, 10000);
        onStarted();
    }
    // A run that has ended by then has nothing to stop: the row's checks say what it did.
    if (stopWhen &&
        readUntil(
            p, out, [&](const QByteArray &o) { return stopWhen(parseJson(o, port, 0).lines); }, 20000))
        sendSignal(pid_t(p.processId()), SIGINT);
    if (!p.waitForFinished(30000))
        p.kill();
    out += p.readAllStandardOutput();
    keepJsonRun(p, out);
    return parseJson(out, port, p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1);
}

// The station sees a radio appear as a simulator's entry in its registry folder.
void announce(const QString &runtime, const QString &pty)
{
    const QString folder = runtime + QStringLiteral("/orvik-radio-sim");
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::link(pty, folder + QStringLiteral("/simulated-radio-%1").arg(::getpid()));
}

// When the row's signal comes, judged by the radio's lines so far or by what the radio saw.
std::function<bool(const QStringList &)> stopWhen(Event event, bool station, const Radio &radio)
{
    auto shows = [](const QString &line) {
        return [line](const QStringList &l) { return l.contains(line); };
    };
    switch (event) {
    case Event::StopDuringOpen:
        // Once the negotiation is under way, which ends by itself only at the open time-out.
        return [&radio](const QStringList &) { return radio.heardFromAClient(); };
    case Event::StopInAtWait:
        return shows(QStringLiteral("Enabling bootlader"));
    case Event::StopDuringWrite:
        return shows(QStringLiteral("Downloading program..."));
    default:
        // A station runs until it is stopped: once the radio's update is over.
        if (station)
            return [](const QStringList &l) { return !l.isEmpty() && l.last().startsWith("The radio"); };
        return {};
    }
}

} // namespace

Q_DECLARE_METATYPE(FrontEnd)
Q_DECLARE_METATYPE(Link)
Q_DECLARE_METATYPE(Event)
Q_DECLARE_METATYPE(Expected)

class TestInvariants : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Q_INIT_RESOURCE(images); }
    void everyEnding_data();
    void everyEnding();
};

void TestInvariants::everyEnding_data()
{
    QTest::addColumn<FrontEnd>("frontEnd");
    QTest::addColumn<Link>("link");
    QTest::addColumn<Event>("event");
    QTest::addColumn<Expected>("expected");

    const QStringList stoppedOpening { "Error. Update stopped before the radio was addressed",
                                       Ending::notReached };
    const QStringList stoppedWaiting { "Error. Update stopped before the flash was erased",
                                       Ending::untouchedInBootloader };
    const QStringList stoppedWriting { "Error while flashing", Ending::stoppedDuring("write"),
                                       Ending::leftErased };
    const QStringList deviceFailed { "Error. The radio's port failed: ", Ending::leftErased };
    const QStringList mismatch { "Byte error detected!", "Offset: 52",
                                 "Error. The image read back differs from the file at byte 300",
                                 Ending::leftErased };
    const QStringList verified { "Program flashed correctly!", Ending::inBootloader };

    struct Row {
        const char *name;
        FrontEnd frontEnd;
        Link link;
        Event event;
        Expected expected;
    };
    // With several ports a stalled RFC 2217 port is among them; unstopped, it ends at its open
    // time-out as unavailable (exit 3), which outranks every code but a device failure.
    const Row rows[] = {
        { "window, pty, stop in the AT wait",
          FrontEnd::Window,
          Link::Pty,
          Event::StopInAtWait,
          { -1, 0, false, stoppedWaiting } },
        { "window, pty, device failure",
          FrontEnd::Window,
          Link::Pty,
          Event::DeviceFailure,
          { -1, 1, false, deviceFailed } },
        { "window, pty, verify mismatch",
          FrontEnd::Window,
          Link::Pty,
          Event::VerifyMismatch,
          { -1, 1, true, mismatch } },
        { "window, pty, success", FrontEnd::Window, Link::Pty, Event::Success, { -1, 1, true, verified } },
        { "window, socket, device failure",
          FrontEnd::Window,
          Link::Socket,
          Event::DeviceFailure,
          { -1, 1, false, deviceFailed } },
        { "window, rfc2217, verify mismatch",
          FrontEnd::Window,
          Link::Rfc2217,
          Event::VerifyMismatch,
          { -1, 1, true, mismatch } },
        { "window, rfc2217, success",
          FrontEnd::Window,
          Link::Rfc2217,
          Event::Success,
          { -1, 1, true, verified } },

        { "one port, rfc2217, stop during the negotiation",
          FrontEnd::OnePort,
          Link::Rfc2217,
          Event::StopDuringOpen,
          { 130, 0, false, stoppedOpening } },
        { "one port, pty, stop in the AT wait",
          FrontEnd::OnePort,
          Link::Pty,
          Event::StopInAtWait,
          { 130, 0, false, stoppedWaiting } },
        { "one port, rfc2217, stop in the AT wait",
          FrontEnd::OnePort,
          Link::Rfc2217,
          Event::StopInAtWait,
          { 130, 0, false, stoppedWaiting } },
        { "one port, pty, device failure",
          FrontEnd::OnePort,
          Link::Pty,
          Event::DeviceFailure,
          { 4, 1, false, deviceFailed } },
        { "one port, socket, device failure",
          FrontEnd::OnePort,
          Link::Socket,
          Event::DeviceFailure,
          { 4, 1, false, deviceFailed } },
        { "one port, socket, verify mismatch",
          FrontEnd::OnePort,
          Link::Socket,
          Event::VerifyMismatch,
          { 1, 1, true, mismatch } },
        { "one port, rfc2217, success",
          FrontEnd::OnePort,
          Link::Rfc2217,
          Event::Success,
          { 0, 1, true, verified } },

        { "several ports, rfc2217, stop during the negotiation",
          FrontEnd::SeveralPorts,
          Link::Rfc2217,
          Event::StopDuringOpen,
          { 130, 0, false, stoppedOpening } },
        { "several ports, pty, stop in the AT wait",
          FrontEnd::SeveralPorts,
          Link::Pty,
          Event::StopInAtWait,
          { 130, 0, false, stoppedWaiting } },
        { "several ports, pty, stop during the write",
          FrontEnd::SeveralPorts,
          Link::Pty,
          Event::StopDuringWrite,
          { 130, 1, false, stoppedWriting } },
        { "several ports, socket, device failure",
          FrontEnd::SeveralPorts,
          Link::Socket,
          Event::DeviceFailure,
          { 4, 1, false, deviceFailed } },
        { "several ports, rfc2217, verify mismatch",
          FrontEnd::SeveralPorts,
          Link::Rfc2217,
          Event::VerifyMismatch,
          { 3, 1, true, mismatch } },
        { "several ports, pty, success",
          FrontEnd::SeveralPorts,
          Link::Pty,
          Event::Success,
          { 3, 1, true, verified } },

        { "station, pty, stop in the AT wait",
          FrontEnd::Station,
          Link::Pty,
          Event::StopInAtWait,
          { 1, 0, false, stoppedWaiting } },
        { "station, pty, device failure",
          FrontEnd::Station,
          Link::Pty,
          Event::DeviceFailure,
          { 1, 1, false, deviceFailed } },
        { "station, pty, verify mismatch",
          FrontEnd::Station,
          Link::Pty,
          Event::VerifyMismatch,
          { 1, 1, true, mismatch } },
        { "station, pty, success", FrontEnd::Station, Link::Pty, Event::Success, { 0, 1, true, verified } },
    };
    for (const Row &r : rows)
        QTest::newRow(r.name) << r.frontEnd << r.link << r.event << r.expected;
}

void TestInvariants::everyEnding()
{
    QFETCH(FrontEnd, frontEnd);
    QFETCH(Link, link);
    QFETCH(Event, event);
    QFETCH(Expected, expected);
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath("firmware.bin"),
                                    imageOf(event == Event::StopDuringWrite ? 8 * 1024 : kImageSize));
    Radio radio(link, event, dir.filePath("radio.log"));
    QStringList lines;

    if (frontEnd == FrontEnd::Window) {
        QSemaphore gate; // the wait for the bootloader lasts until the test opens it
        FakePortProvider ports;
        ports.names = ports.real = QStringList { radio.name() };
        MainWindow w(&ports,
                     [&](std::chrono::milliseconds, SerialPort &, const StopToken &) { gate.acquire(); });
        ui(w).le_fileName->setText(image);
        press(ui(w).btn_scan);
        pressConnect(w);
        QVERIFY2(consoleLines(w).contains("Connected"), qPrintable(consoleLines(w).join('\n')));
        press(ui(w).btn_update);
        if (event == Event::StopInAtWait) {
            QTRY_VERIFY_WITH_TIMEOUT(consoleLines(w).contains("Enabling bootlader"), 10000);
            press(ui(w).btn_cancel);
        }
        gate.release();
        // A failed device's port is closed after "Finished", with a line of its own.
        QTRY_VERIFY_WITH_TIMEOUT(consoleLines(w).contains("Finished"), 20000);
        lines = consoleLines(w).mid(0, consoleLines(w).indexOf("Finished"));
        // Only a verified image fills the bar.
        QCOMPARE(ui(w).progressBar->value() == 100, event == Event::Success);
    } else {
        FlashRun run;
        if (frontEnd == FrontEnd::Station) {
            const QString runtime = dir.filePath("runtime");
            QDir().mkpath(runtime);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("XDG_RUNTIME_DIR", runtime);
            const QString entry =
                runtime + QStringLiteral("/orvik-radio-sim/simulated-radio-%1").arg(::getpid());
            run = runFlash({ "--station", "--match", "*/simulated-radio-*", image }, entry,
                           stopWhen(event, true, radio), env, [&] { announce(runtime, radio.name()); });
        } else {
            std::unique_ptr<RadioServer> stalled;
            QStringList args { "-p", radio.name() };
            if (frontEnd == FrontEnd::SeveralPorts) {
                stalled = std::make_unique<RadioServer>(RadioServer::Protocol::Rfc2217,
                                                        radioFor(Event::Success), false);
                // Before the radio, it must not hold up its update; after it, while it still
                // negotiates, it must not hold up the signal.
                if (event == Event::StopDuringWrite)
                    args << "-p" << stalled->url();
                else
                    args = QStringList { "-p", stalled->url() } + args;
            }
            args << image;
            run = runFlash(args, radio.name(), stopWhen(event, false, radio));
        }
        QVERIFY2(run.exitCode == expected.exitCode,
                 qPrintable(QStringLiteral("exit %1\n").arg(run.exitCode) + run.lines.join('\n')));
        lines = run.lines;
    }

    radio.stop();
    QVERIFY2(lines.size() >= expected.tail.size(), qPrintable(lines.join('\n')));
    const QStringList tail = lines.mid(lines.size() - expected.tail.size());
    for (int k = 0; k < tail.size(); ++k)
        QVERIFY2(tail[k].startsWith(expected.tail[k]), qPrintable(lines.join('\n')));
    QCOMPARE(radio.erases(), expected.erases);
    QCOMPARE(radio.written() == imageOf(kImageSize), expected.written);
}

QTEST_MAIN(TestInvariants)
#include "test_invariants.moc"
