// orvik-flash: the programmer's update sequence for terminals and scripts.
#include "exitcodes.h"
#include "flasher.h"
#include "portlist.h"
#include "record.h"
#include "remoteserve.h"
#include "reporter.h"
#include "station.h"

#include "platform/osname.h"
#include "platform/signalwatcher.h"
#include "platform/standardstreams.h"
#include "serial/portname.h"
#include "update/firmwareimage.h"
#include "update/firmwareupdate.h"
#include "update/remoteprotocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const exitCodeHelp =
    "Exit codes:\n"
    "  0    the image was written and verified (with --verify-only or --skip-identical: the radio\n"
    "       already held it)\n"
    "  1    the update failed (an \"Error. \" line, a verify failure, no radio detected, a file\n"
    "       that is no valid image, a record that could not be written)\n"
    "  2    usage error\n"
    "  3    the port could not be opened\n"
    "  4    the device failed during the update (I/O error, unplugged)\n"
    "  130  interrupted (Ctrl-C, SIGTERM or SIGHUP) before the image was verified\n"
    "With several ports, the most serious of their codes, in the order 4, 3, 1, 130, 0.\n"
    "--station exits 0 when every radio it flashed was verified and every record was written,\n"
    "1 otherwise.";

// The arguments exactly as given: names that are not valid in the locale still name their file.
QStringList rawArguments(int argc, char *argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(decodeOsName(QByteArray(argv[i])));
    return args;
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

// How the update reads the file, what it does with the flash, and where it is recorded.
void addUpdateOptions(QCommandLineParser &parser)
{
    parser.addOptions({
        { QStringLiteral("format"),
          QStringLiteral("How FIRMWARE is read: %1 (default auto: by its content).")
              .arg(imageFormatNames().join(QLatin1Char('|'))),
          QStringLiteral("format"), QStringLiteral("auto") },
        { QStringLiteral("verify-only"),
          QStringLiteral(
              "Only read the radio's flash back and compare it with FIRMWARE: no erase, no write.") },
        { QStringLiteral("skip-identical"),
          QStringLiteral("Compare first; leave a radio that already holds FIRMWARE as it is.") },
        { QStringLiteral("record"),
          QStringLiteral("Append one JSON object per radio to <file>: time, host, port, image, outcome."),
          QStringLiteral("file") },
    });
}

struct UpdateChoices {
    ImageFormat format = ImageFormat::Auto;
    UpdateMode mode = UpdateMode::Update;
};

UpdateChoices updateChoices(const QCommandLineParser &parser, bool json)
{
    const QString formatName = parser.value(QStringLiteral("format"));
    const std::optional<ImageFormat> format = imageFormatFromName(formatName);
    if (!format)
        usageError(QStringLiteral("--format wants one of %1, not '%2'")
                       .arg(imageFormatNames().join(QStringLiteral(", ")), formatName),
                   json);
    const bool verifyOnly = parser.isSet(QStringLiteral("verify-only"));
    const bool skipIdentical = parser.isSet(QStringLiteral("skip-identical"));
    if (verifyOnly && skipIdentical)
        usageError(QStringLiteral("--verify-only and --skip-identical exclude each other"), json);
    return { *format, verifyOnly      ? UpdateMode::VerifyOnly
                      : skipIdentical ? UpdateMode::SkipIdentical
                                      : UpdateMode::Update };
}

// Opened before any radio is touched, so that a bad path costs nothing; null without --record.
std::unique_ptr<RecordFile> openRecord(const QCommandLineParser &parser, bool json)
{
    if (!parser.isSet(QStringLiteral("record")))
        return nullptr;
    auto record = std::make_unique<RecordFile>(parser.value(QStringLiteral("record")));
    const QString error = record->open();
    if (!error.isEmpty())
        usageError(error, json);
    return record;
}

// One or several -p: until every update has ended.
int runFlasher(SignalWatcher &signals, const Flasher::Options &options)
{
    Flasher flasher(options);
    // Ctrl-C, SIGTERM, SIGHUP: the first asks every update to stop at its next stop point, the
    // second ends now.
    QObject::connect(&signals, &SignalWatcher::caught, &flasher, [&](int, int count) {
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
    // The runners' signals objects were handed back for deletion; let that happen before exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}

// --station: until the first signal, then until the running updates have stopped.
int runStation(SignalWatcher &signals, Station::Options options)
{
    QThreadPool pool;
    // A thread a radio: the updates wait on their lines, not the CPU, and none waits for another.
    pool.setMaxThreadCount(1024);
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
            "Writes FIRMWARE (Intel HEX, S-record, ELF or a raw image) into an Orvik Quorvel telemetry\n"
            "radio on a serial port: brings the radio into its bootloader, erases, writes, reads back\n"
            "and compares, and reboots it when it came from its AT firmware. Several -p flash several\n"
            "radios at once; --station flashes every radio that is plugged in until Ctrl-C.\n\n%1")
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
    // The far side of an ssh:// port, started by another orvik-flash: not for people.
    QCommandLineOption remoteOption(QLatin1String(kRemoteSessionOption),
                                    QStringLiteral("Update DEVICE for another machine's orvik-flash."),
                                    QStringLiteral("device"));
    remoteOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(remoteOption);
    addUpdateOptions(parser);
    parser.addPositionalArgument(
        QStringLiteral("firmware"),
        QStringLiteral("The firmware file: Intel HEX, S-record, ELF or a raw image."));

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
    if (parser.isSet(remoteOption))
        return serveRemoteSession(parser.value(remoteOption), signalWatcher);
    const bool station = parser.isSet(stationOption);
    QStringList ports = parser.values(portOption);
    ports.removeDuplicates(); // one radio, one update
    for (const QString &port : ports) {
        if (const NetworkName name = parseNetworkName(port); networkSchemeOf(port) && !name.ok())
            usageError(QStringLiteral("%1: %2").arg(port, name.error), json);
        if (const SshName ssh = parseSshName(port); isSshName(port) && !ssh.ok())
            usageError(QStringLiteral("%1: %2").arg(port, ssh.error), json);
    }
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
    if (fileSize(firmware) < 0)
        usageError(QStringLiteral("firmware file not found: %1").arg(firmware), json);
    const UpdateChoices choices = updateChoices(parser, json);
    const Reporter::Mode mode = json                        ? Reporter::Mode::Json
                                : parser.isSet(quietOption) ? Reporter::Mode::Quiet
                                                            : Reporter::Mode::Text;
    const std::unique_ptr<RecordFile> record = openRecord(parser, json);

    // One reading for the whole run: every radio is written and verified against these bytes,
    // whatever happens to the file meanwhile.
    const auto image = std::make_shared<const ImageReading>(readFirmwareFile(firmware, choices.format));

    if (station) {
        Station::Options options;
        options.firmware = firmware;
        options.image = image;
        options.format = choices.format;
        options.updateMode = choices.mode;
        options.match = parser.values(matchOption);
        options.mode = mode;
        options.record = record.get();
        return runStation(signalWatcher, std::move(options));
    }
    return runFlasher(signalWatcher,
                      { ports, firmware, choices.format, choices.mode, image, mode, record.get() });
}
