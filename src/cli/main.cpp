// orvik-flash: the programmer's update sequence for terminals and scripts.
#include "reporter.h"

#include "platform/osname.h"
#include "platform/signalwatcher.h"
#include "platform/standardstreams.h"
#include "serial/portScanner.h"
#include "serial/posixserialport.h"
#include "update/firmwareupdate.h"
#include "update/worker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum ExitCode {
    Verified = 0,
    UpdateFailed = 1,
    Usage = 2,
    PortUnavailable = 3,
    DeviceFailed = 4,
    Interrupted = 130,
};

const char *const exitCodeHelp =
    "Exit codes:\n"
    "  0    the image was written and verified\n"
    "  1    the update failed (an \"Error. \" line, a verify failure, no radio detected)\n"
    "  2    usage error\n"
    "  3    the port could not be opened\n"
    "  4    the device failed during the update (I/O error, unplugged)\n"
    "  130  interrupted (Ctrl-C, SIGTERM or SIGHUP) before the image was verified";

// How an update ended, as the exit code tells it. A device failure outranks everything, since the
// radio may hold anything; only a verified image gives 0.
int exitCodeFor(bool verified, bool deviceFailed, bool interrupted)
{
    if (deviceFailed)
        return DeviceFailed;
    if (verified)
        return Verified;
    return interrupted ? Interrupted : UpdateFailed;
}

bool isSerialError(const std::exception_ptr &exception)
{
    try {
        if (exception)
            std::rethrow_exception(exception);
    } catch (const SerialError &) {
        return true;
    } catch (...) {
    }
    return false;
}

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
        Reporter reporter(Reporter::Mode::Json, false, 0);
        reporter.failure(message);
        reporter.result(false, Usage);
    } else {
        std::fprintf(stderr, "orvik-flash: %s\n%s\nTry 'orvik-flash --help'.\n",
                     message.toLocal8Bit().constData(), portListing().toLocal8Bit().constData());
    }
    std::exit(Usage);
}

// What the user can do about a port that would not open.
QString openAdvice(const SerialError &e)
{
    QString advice = openFailureAdvice(e);
    if (e.osError() == ENOENT || e.osError() == ENODEV || e.osError() == ENXIO)
        advice += QStringLiteral(". ") + portListing();
    return advice;
}

// The size of the firmware file, or -1 when nothing of that name exists.
qint64 fileSize(const QString &name)
{
    struct stat info {};
    if (::stat(encodeOsName(name).constData(), &info) != 0)
        return -1;
    return info.st_size;
}

} // namespace

int main(int argc, char *argv[])
{
    protectStandardStreams();
    QCoreApplication app(argc, argv);
    // From the start, so that no signal kills the program with the port half-configured.
    SignalWatcher signalWatcher;
    QCoreApplication::setApplicationName(QStringLiteral("orvik-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVIK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "Writes FIRMWARE, a raw image, into an Orvik Quorvel telemetry radio on a serial port:\n"
            "brings the radio into its bootloader, erases, writes, reads back and compares, and\n"
            "reboots it when it came from its AT firmware.\n\n%1")
            .arg(QLatin1String(exitCodeHelp)));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption portOption({ "p", "port" }, QStringLiteral("The radio's serial port."),
                                        QStringLiteral("device"));
    const QCommandLineOption listOption(QStringLiteral("list"),
                                        QStringLiteral("List the serial ports and exit."));
    const QCommandLineOption quietOption({ "q", "quiet" }, QStringLiteral("Print errors only."));
    const QCommandLineOption jsonOption(
        QStringLiteral("json"), QStringLiteral("Print one JSON object per event on standard output."));
    parser.addOptions({ portOption, listOption, quietOption, jsonOption });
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
    if (!parser.isSet(portOption))
        usageError(QStringLiteral("no port given (-p DEVICE)"), json);
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1)
        usageError(files.isEmpty() ? QStringLiteral("no firmware file given")
                                   : QStringLiteral("one firmware file at a time"),
                   json);
    const QString firmware = files.first();
    const qint64 firmwareSize = fileSize(firmware);
    if (firmwareSize < 0)
        usageError(QStringLiteral("firmware file not found: %1").arg(firmware), json);

    const Reporter::Mode mode = parser.isSet(jsonOption)    ? Reporter::Mode::Json
                                : parser.isSet(quietOption) ? Reporter::Mode::Quiet
                                                            : Reporter::Mode::Text;
    Reporter reporter(mode, ::isatty(STDERR_FILENO), firmwareSize);

    // Lines from the radio layer leave the update's thread by the same queued road as the
    // job's own, so they print in the order produced.
    QObject printer;
    FirmwareUpdater updater([&](const QString &line) {
        QMetaObject::invokeMethod(
            &printer, [&reporter, line] { reporter.line(line); }, Qt::QueuedConnection);
    });
    try {
        updater.orvikQuorvel = PosixSerialPort::open(parser.value(portOption));
    } catch (const SerialError &e) {
        reporter.failure(QStringLiteral("cannot open %1: %2").arg(parser.value(portOption), openAdvice(e)));
        reporter.result(false, PortUnavailable);
        return PortUnavailable;
    }

    // Ctrl-C, SIGTERM, SIGHUP: the first asks the update to stop at its next stop point, the
    // second ends now.
    bool interrupted = false;
    QObject::connect(&signalWatcher, &SignalWatcher::caught, &printer, [&](int, int count) {
        interrupted = true;
        if (count == 1) {
            reporter.line(QStringLiteral("Stopping firmware update..."));
            updater.requestStop();
            return;
        }
        reporter.result(false, Interrupted);
        std::fflush(stdout);
        // The kernel closes and releases the port as the process goes.
        std::_Exit(Interrupted);
    });

    QThreadPool pool;
    auto *worker = new Worker(&FirmwareUpdater::updateFirmware, &updater, firmware);
    std::optional<WorkerError> failure;
    QObject::connect(worker->signals, &WorkerSignals::console, &printer,
                     [&](const QString &l) { reporter.line(l); });
    // Quiet shows no progress: not listening spares the main thread a wake-up per chunk.
    if (mode != Reporter::Mode::Quiet)
        QObject::connect(worker->signals, &WorkerSignals::progress, &printer,
                         [&](int v) { reporter.progress(v); });
    QObject::connect(worker->signals, &WorkerSignals::error, &printer,
                     [&](const WorkerError &e) { failure = e; });
    QObject::connect(worker->signals, &WorkerSignals::finished, &printer, [&] {
        const bool deviceFailed = failure && isSerialError(failure->exception);
        if (deviceFailed)
            reporter.failure(QStringLiteral("the device failed: %1").arg(failure->value));
        const int code = exitCodeFor(updater.verified(), deviceFailed, interrupted);
        reporter.result(code == Verified, code);
        QCoreApplication::exit(code);
    });
    // A signal that came while the port was opening must not be lost to the job's clearing of
    // the stop request: end before the radio is addressed.
    QCoreApplication::processEvents();
    if (interrupted) {
        delete worker;
        reporter.result(false, Interrupted);
        return Interrupted;
    }
    pool.start(worker);
    const int code = QCoreApplication::exec();
    pool.waitForDone();
    // The worker's signals object was handed back for deletion; let that happen before exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}
