// orvik-flash: the programmer's update sequence for terminals and scripts.
#include "reporter.h"

#include "serial/portScanner.h"
#include "serial/posixserialport.h"
#include "update/firmwareupdate.h"
#include "update/worker.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThreadPool>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/socket.h>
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
    "  130  interrupted (Ctrl-C)";

int signalPipe[2] = { -1, -1 };

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t r = ::write(signalPipe[1], &byte, 1);
}

// "/dev/ttyUSB0      FT232R USB UART  0403:6001"
QString describePort(const PortDescription &p)
{
    QString text = QStringLiteral("%1").arg(p.name, -16);
    if (!p.description.isEmpty())
        text += QStringLiteral("  %1").arg(p.description);
    if (p.hasIds)
        text += QStringLiteral("  %1:%2")
                    .arg(p.vendorId, 4, 16, QLatin1Char('0'))
                    .arg(p.productId, 4, 16, QLatin1Char('0'));
    return text.trimmed();
}

QString portListing()
{
    const QList<PortDescription> ports = describeAllPorts();
    if (ports.isEmpty())
        return QStringLiteral("No serial ports found.");
    QString text = QStringLiteral("Ports found:");
    for (const PortDescription &p : ports)
        text += QStringLiteral("\n  ") + describePort(p);
    return text;
}

[[noreturn]] void usageError(const QString &message)
{
    std::fprintf(stderr, "orvik-flash: %s\n%s\nTry 'orvik-flash --help'.\n",
                 message.toLocal8Bit().constData(), portListing().toLocal8Bit().constData());
    std::exit(Usage);
}

// What the user can do about a port that would not open.
QString openAdvice(const SerialError &e)
{
    switch (e.osError()) {
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied: add yourself to the dialout group "
                              "(sudo usermod -aG dialout $USER), then log out and in again");
    case EBUSY:
        return QStringLiteral("in use by another program: close it (ModemManager may be probing "
                              "a newly plugged adapter; wait or stop it)");
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return QStringLiteral("no such port. %1").arg(portListing());
    default:
        return QString::fromLocal8Bit(e.what());
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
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

    if (!parser.parse(QCoreApplication::arguments()))
        usageError(parser.errorText());
    if (parser.isSet(helpOption)) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("orvik-flash %s\n", ORVIK_VERSION);
        return 0;
    }
    if (parser.isSet(listOption)) {
        const QList<PortDescription> ports = describeAllPorts();
        for (const PortDescription &p : ports)
            std::printf("%s\n", describePort(p).toLocal8Bit().constData());
        if (ports.isEmpty())
            std::fprintf(stderr, "No serial ports found.\n");
        return 0;
    }
    if (!parser.isSet(portOption))
        usageError(QStringLiteral("no port given (-p DEVICE)"));
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1)
        usageError(files.isEmpty() ? QStringLiteral("no firmware file given")
                                   : QStringLiteral("one firmware file at a time"));
    const QString firmware = files.first();
    if (!QFileInfo::exists(firmware))
        usageError(QStringLiteral("firmware file not found: %1").arg(firmware));

    const Reporter::Mode mode = parser.isSet(jsonOption)    ? Reporter::Mode::Json
                                : parser.isSet(quietOption) ? Reporter::Mode::Quiet
                                                            : Reporter::Mode::Text;
    Reporter reporter(mode, ::isatty(STDERR_FILENO), QFileInfo(firmware).size());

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

    // Ctrl-C: the first asks the update to stop at its next stop point, the second ends now.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        std::perror("orvik-flash: socketpair");
        return UpdateFailed;
    }
    int interrupts = 0;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &printer, [&] {
        char byte;
        [[maybe_unused]] ssize_t r = ::read(signalPipe[0], &byte, 1);
        if (++interrupts == 1) {
            reporter.line(QStringLiteral("Stopping firmware update..."));
            updater.requestStop();
            return;
        }
        reporter.result(false, Interrupted);
        std::fflush(stdout);
        // The kernel closes and releases the port as the process goes.
        std::_Exit(Interrupted);
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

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
        int code = UpdateFailed;
        if (failure && failure->kind == QLatin1String("SerialError")) {
            reporter.failure(QStringLiteral("the device failed: %1").arg(failure->value));
            code = DeviceFailed;
        } else if (updater.verified()) {
            code = Verified;
        } else if (interrupts > 0) {
            code = Interrupted;
        }
        reporter.result(code == Verified, code);
        QCoreApplication::exit(code);
    });
    pool.start(worker);
    const int code = QCoreApplication::exec();
    pool.waitForDone();
    // The worker's signals object was handed back for deletion; let that happen before exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}
