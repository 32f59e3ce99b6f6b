// orvik-flash: the programmer's update sequence for terminals and scripts.
#include "board.h"
#include "exitcodes.h"
#include "portjob.h"
#include "reporter.h"
#include "station.h"

#include "platform/osname.h"
#include "platform/signalwatcher.h"
#include "platform/standardstreams.h"
#include "serial/portScanner.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const exitCodeHelp =
    "Exit codes:\n"
    "  0    the image was written and verified\n"
    "  1    the update failed (an \"Error. \" line, a verify failure, no radio detected)\n"
    "  2    usage error\n"
    "  3    the port could not be opened\n"
    "  4    the device failed during the update (I/O error, unplugged)\n"
    "  130  interrupted (Ctrl-C, SIGTERM or SIGHUP) before the image was verified\n"
    "With several ports, the most serious of their codes, in the order 4, 3, 1, 130, 0.\n"
    "--station exits 0 when every radio it flashed was verified, 1 otherwise.";

// The arguments exactly as given: names that are not valid in the locale still name their file.
QStringList rawArguments(int argc, char *argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(decodeOsName(QByteArray(argv[i])));
    return args;
}

QString vidPid(const PortDescription &p)
{
    if (!p.hasIds)
        return {};
    return QStringLiteral("%1:%2")
        .arg(p.vendorId, 4, 16, QLatin1Char('0'))
        .arg(p.productId, 4, 16, QLatin1Char('0'));
}

// One row a port in aligned columns, a header first; "-" where nothing is known.
QStringList portTable(const QList<PortDescription> &ports)
{
    QList<QStringList> rows { { "PORT", "VID:PID", "SERIAL", "MANUFACTURER", "DESCRIPTION" } };
    for (const PortDescription &p : ports)
        rows.append({ p.name, vidPid(p), p.serialNumber, p.manufacturer, p.description });
    QVector<int> widths(rows.first().size(), 0);
    for (QStringList &row : rows)
        for (int c = 0; c < row.size(); ++c) {
            if (row[c].isEmpty())
                row[c] = QStringLiteral("-");
            widths[c] = std::max(widths[c], int(row[c].size()));
        }
    QStringList lines;
    for (const QStringList &row : rows) {
        QString line;
        for (int c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        lines.append(line);
    }
    return lines;
}

QJsonObject portObject(const PortDescription &p)
{
    return { { "port", p.name },
             { "description", p.description },
             { "manufacturer", p.manufacturer },
             { "serial", p.serialNumber },
             { "vid_pid", p.hasIds ? QJsonValue(vidPid(p)) : QJsonValue() },
             { "simulated", p.simulated } };
}

QString portListing()
{
    const QList<PortDescription> ports = describeAllPorts();
    if (ports.isEmpty())
        return QStringLiteral("No serial ports found.");
    return QStringLiteral("Ports found:\n  ") + portTable(ports).join(QStringLiteral("\n  "));
}

// --list: the table, or one JSON object a port.
int listPorts(bool json)
{
    const QList<PortDescription> ports = describeAllPorts();
    if (json) {
        for (const PortDescription &p : ports)
            std::printf("%s\n", QJsonDocument(portObject(p)).toJson(QJsonDocument::Compact).constData());
    } else if (ports.isEmpty()) {
        std::fprintf(stderr, "No serial ports found.\n");
    } else {
        for (const QString &line : portTable(ports))
            std::printf("%s\n", line.toLocal8Bit().constData());
    }
    std::fflush(stdout);
    return 0;
}

// With --json the error and the result go to standard output as events, like every other ending.
[[noreturn]] void usageError(const QString &message, bool json)
{
    if (json) {
        Reporter reporter(Reporter::Mode::Json, false, 0, QString());
        reporter.failure(message);
        reporter.result(false, Usage);
    } else {
        std::fprintf(stderr, "orvik-flash: %s\n%s\nTry 'orvik-flash --help'.\n",
                     message.toLocal8Bit().constData(), portListing().toLocal8Bit().constData());
    }
    std::exit(Usage);
}

// The size of the firmware file, or -1 when nothing of that name exists.
qint64 fileSize(const QString &name)
{
    struct stat info {};
    if (::stat(encodeOsName(name).constData(), &info) != 0)
        return -1;
    return info.st_size;
}

// --station: until the first signal, then until the running updates have stopped.
int runStation(SignalWatcher &signals, Station::Options options)
{
    QThreadPool pool;
    pool.setMaxThreadCount(64); // one thread a radio; the updates wait on their lines, not the CPU
    Station station(std::move(options), &pool);
    QObject::connect(&signals, &SignalWatcher::caught, &station, [&](int, int count) {
        if (count == 1) {
            station.stop();
            return;
        }
        std::_Exit(Interrupted);
    });
    QObject::connect(&station, &Station::finished, &station,
                     [&] { QCoreApplication::exit(station.exitCode()); });
    station.start();
    const int code = QCoreApplication::exec();
    pool.waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}

// Flashes every port in `ports` in parallel with the same image, each on its own thread with its
// own updater; reports as `mode` asks, and ends with the ports' combined exit code.
class Flasher : public QObject {
public:
    Flasher(const QStringList &ports, const QString &firmware, qint64 imageBytes, Reporter::Mode mode)
        : ports_(ports), mode_(mode), single_(ports.size() == 1)
    {
        pool_.setMaxThreadCount(std::max(1, int(ports.size())));
        const bool terminal = ::isatty(STDERR_FILENO);
        // Several ports on a terminal: a line a port, redrawn in place; the console lines go to
        // standard output too when that is no terminal, each behind its port.
        if (!single_ && mode == Reporter::Mode::Text && terminal)
            board_ = std::make_unique<ProgressBoard>(ports);
        const bool linesToo = !board_ || !::isatty(STDOUT_FILENO);
        for (const QString &port : ports) {
            auto *job = new PortJob(port, firmware, &pool_, {}, this);
            jobs_.append(job);
            std::shared_ptr<Reporter> reporter;
            if (linesToo)
                reporter = std::make_shared<Reporter>(mode, single_ && terminal, imageBytes, port, !single_);
            connect(job, &PortJob::line, this, [this, reporter, port](const QString &text) {
                if (reporter)
                    reporter->line(text);
                if (board_)
                    board_->note(port, text);
            });
            // Quiet shows no progress: not listening spares the main thread a wake-up per chunk.
            if (mode != Reporter::Mode::Quiet)
                connect(job, &PortJob::progress, this, [this, reporter, port](UpdatePass pass, int percent) {
                    if (reporter)
                        reporter->progress(pass, percent);
                    if (board_)
                        board_->progress(port, pass, percent);
                });
            connect(job, &PortJob::failure, this, [this, reporter, port](const QString &text) {
                if (reporter)
                    reporter->failure(text);
                if (board_)
                    board_->note(port, text);
            });
            connect(job, &PortJob::finished, this, [this, reporter, job] { jobDone(job, reporter.get()); });
            reporters_.append(reporter);
        }
    }

    void start()
    {
        for (PortJob *job : qAsConst(jobs_))
            job->start();
    }

    void requestStop()
    {
        for (int k = 0; k < jobs_.size(); ++k) {
            if (jobs_[k]->done())
                continue;
            if (reporters_[k])
                reporters_[k]->line(QStringLiteral("Stopping firmware update..."));
            if (board_)
                board_->note(jobs_[k]->port(), QStringLiteral("Stopping firmware update..."));
            jobs_[k]->requestStop();
        }
    }

    // The result line for a second signal, which ends the program at once.
    void abandon()
    {
        if (board_)
            board_->close();
        if (mode_ == Reporter::Mode::Json)
            emitJson({ { "event", "result" }, { "ok", false }, { "exit", int(Interrupted) } });
    }

    void waitForThreads() { pool_.waitForDone(); }

private:
    void jobDone(PortJob *job, Reporter *reporter)
    {
        const PortResult &r = job->result();
        if (board_)
            board_->done(r.port, r.outcome);
        if (single_) {
            if (r.exitCode == PortUnavailable && mode_ == Reporter::Mode::Text)
                std::fprintf(stderr, "%s\n", portListing().toLocal8Bit().constData());
            if (reporter)
                reporter->result(r.exitCode == Verified, r.exitCode);
            QCoreApplication::exit(r.exitCode);
            return;
        }
        if (mode_ == Reporter::Mode::Json)
            emitJson({ { "event", "done" },
                       { "port", r.port },
                       { "outcome", r.outcome },
                       { "exit", r.exitCode },
                       { "seconds", r.seconds } });
        if (std::all_of(jobs_.begin(), jobs_.end(), [](PortJob *j) { return j->done(); }))
            summarise();
    }

    void summarise()
    {
        QList<int> codes;
        QJsonArray ports;
        QStringList lines;
        int width = 0;
        for (PortJob *job : qAsConst(jobs_))
            width = std::max(width, int(job->port().size()));
        for (PortJob *job : qAsConst(jobs_)) {
            const PortResult &r = job->result();
            codes.append(r.exitCode);
            ports.append(QJsonObject { { "port", r.port },
                                       { "outcome", r.outcome },
                                       { "exit", r.exitCode },
                                       { "seconds", r.seconds } });
            lines.append(QStringLiteral("  %1  %2 s  %3")
                             .arg(r.port, -width)
                             .arg(r.seconds, 6, 'f', 1)
                             .arg(r.outcome));
        }
        const int code = mostSerious(codes);
        if (board_)
            board_->close();
        if (mode_ == Reporter::Mode::Json) {
            emitJson(
                { { "event", "result" }, { "ok", code == Verified }, { "exit", code }, { "ports", ports } });
        } else if (mode_ == Reporter::Mode::Text) {
            std::printf("Summary:\n%s\n", lines.join(QLatin1Char('\n')).toLocal8Bit().constData());
            std::fflush(stdout);
        }
        QCoreApplication::exit(code);
    }

    QStringList ports_;
    Reporter::Mode mode_;
    bool single_;
    QThreadPool pool_;
    std::unique_ptr<ProgressBoard> board_;
    QList<PortJob *> jobs_;
    QList<std::shared_ptr<Reporter>> reporters_;
};

} // namespace

int main(int argc, char *argv[])
{
    protectStandardStreams();
    QCoreApplication app(argc, argv);
    // From the start, so that no signal kills the program with a port half-configured.
    SignalWatcher signalWatcher;
    QCoreApplication::setApplicationName(QStringLiteral("orvik-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVIK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Writes FIRMWARE, a raw image, into an Orvik Quorvel telemetry radio on a serial port:\n"
            "brings the radio into its bootloader, erases, writes, reads back and compares, and\n"
            "reboots it when it came from its AT firmware. Several -p flash several radios at once;\n"
            "--station flashes every radio that is plugged in until Ctrl-C.\n\n%1")
            .arg(QLatin1String(exitCodeHelp)));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption portOption(
        { "p", "port" }, QStringLiteral("A radio's serial port; repeat it for several radios."),
        QStringLiteral("device"));
    const QCommandLineOption listOption(QStringLiteral("list"),
                                        QStringLiteral("List the serial ports and exit."));
    const QCommandLineOption quietOption({ "q", "quiet" }, QStringLiteral("Print errors only."));
    const QCommandLineOption jsonOption(
        QStringLiteral("json"), QStringLiteral("Print one JSON object per event on standard output."));
    const QCommandLineOption stationOption(QStringLiteral("station"),
                                           QStringLiteral("Flash every radio that appears, until Ctrl-C."));
    const QCommandLineOption matchOption(
        QStringLiteral("match"),
        QStringLiteral("With --station, only ports whose USB id is VID:PID (hex) or whose name matches "
                       "the wildcard pattern count; repeatable."),
        QStringLiteral("pattern"));
    parser.addOptions({ portOption, listOption, quietOption, jsonOption, stationOption, matchOption });
    parser.addPositionalArgument(QStringLiteral("firmware"), QStringLiteral("The raw firmware image."));

    const QStringList arguments = rawArguments(argc, argv);
    // Known before parsing, so that even a parse error ends with a JSON result.
    const bool json = arguments.contains(QStringLiteral("--json"));
    if (!parser.parse(arguments))
        usageError(parser.errorText(), json);
    if (parser.isSet(helpOption)) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("orvik-flash %s\n", ORVIK_VERSION);
        return 0;
    }
    if (parser.isSet(listOption))
        return listPorts(json);
    const bool station = parser.isSet(stationOption);
    QStringList ports = parser.values(portOption);
    ports.removeDuplicates(); // one radio, one update
    if (station && !ports.isEmpty())
        usageError(QStringLiteral("--station finds its ports itself: no -p with it"), json);
    if (!station && ports.isEmpty())
        usageError(QStringLiteral("no port given (-p DEVICE)"), json);
    if (!station && parser.isSet(matchOption))
        usageError(QStringLiteral("--match belongs to --station"), json);
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1)
        usageError(files.isEmpty() ? QStringLiteral("no firmware file given")
                                   : QStringLiteral("one firmware file at a time"),
                   json);
    const QString firmware = files.first();
    const qint64 firmwareSize = fileSize(firmware);
    if (firmwareSize < 0)
        usageError(QStringLiteral("firmware file not found: %1").arg(firmware), json);

    const Reporter::Mode mode = json                        ? Reporter::Mode::Json
                                : parser.isSet(quietOption) ? Reporter::Mode::Quiet
                                                            : Reporter::Mode::Text;
    if (station)
        return runStation(signalWatcher, { firmware, parser.values(matchOption), mode });

    Flasher flasher(ports, firmware, firmwareSize, mode);
    // Ctrl-C, SIGTERM, SIGHUP: the first asks every update to stop at its next stop point, the
    // second ends now.
    QObject::connect(&signalWatcher, &SignalWatcher::caught, &flasher, [&](int, int count) {
        if (count == 1) {
            flasher.requestStop();
            return;
        }
        flasher.abandon();
        std::fflush(stdout);
        // The kernel closes and releases the ports as the process goes.
        std::_Exit(Interrupted);
    });
    flasher.start();
    const int code = QCoreApplication::exec();
    flasher.waitForThreads();
    // The workers' signals objects were handed back for deletion; let that happen before exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}
