// orvik-flash: the programmer's update sequence for terminals and scripts.
#include "doctor.h"
#include "exitcodes.h"
#include "filebudget.h"
#include "flashcopyoptions.h"
#include "flasher.h"
#include "portlist.h"
#include "record.h"
#include "remoteserve.h"
#include "reporter.h"
#include "station.h"
#include "udevrule.h"

#include "platform/openfiles.h"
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

#include <algorithm>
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
    "1 otherwise. --read exits 0 when every byte was read into its file; --doctor exits 0 when\n"
    "nothing is wrong, 1 otherwise.";

// The arguments exactly as given: names that are not valid in the locale still name their file.
QStringList rawArguments(int argc, char *argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(decodeOsName(QByteArray(argv[i])));
    return args;
}

enum class AboutPorts { No, Yes };

// With --json the error and the result go to standard output as events, like every other ending.
// An error about the port names the ports there are; any other would only be buried under them.
[[noreturn]] void usageError(const QString &message, bool json, AboutPorts about = AboutPorts::No)
{
    if (json) {
        Reporter reporter(Reporter::Mode::Json, false, 0, QString());
        reporter.failure(message);
        reporter.result(false, Usage);
    } else {
        std::fprintf(stderr, "orvik-flash: %s\n", message.toLocal8Bit().constData());
        if (about == AboutPorts::Yes)
            std::fprintf(stderr, "%s\n", portListing().toLocal8Bit().constData());
        std::fputs("Try 'orvik-flash --help'.\n", stderr);
    }
    // exit races only with an exit on another thread, and no other thread ever calls it.
    std::exit(Usage); // NOLINT(concurrency-mt-unsafe)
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
        { QStringLiteral("read"),
          QStringLiteral("Instead of an update, read --length bytes of the radio's flash from its load "
                         "address into <file> (Intel HEX when it ends in .hex, raw otherwise; %p: the "
                         "port's short name). Never erases or writes."),
          QStringLiteral("file") },
        { QStringLiteral("backup"),
          QStringLiteral("Before the erase, read --length bytes of the flash into <file> as --read does; "
                         "when that fails or is stopped, the update stops with the radio untouched."),
          QStringLiteral("file") },
        { QStringLiteral("length"),
          QStringLiteral("How many bytes --read or --backup reads (K, M: 1024, 1024 * 1024)."),
          QStringLiteral("N") },
        { QStringLiteral("attempts"),
          QStringLiteral("Run a radio's whole update up to <n> times in all while it fails with the radio "
                         "still answering (no radio, a time-out, a failed exchange, a verify mismatch); "
                         "default 1."),
          QStringLiteral("n"), QStringLiteral("1") },
    });
}

// --attempts: 1 to 1000.
int attemptsOption(const QCommandLineParser &parser, bool json)
{
    bool ok = false;
    const int attempts = parser.value(QStringLiteral("attempts")).toInt(&ok);
    if (!ok || attempts < 1 || attempts > 1000)
        usageError(QStringLiteral("--attempts wants a whole number from 1 to 1000, not '%1'")
                       .arg(parser.value(QStringLiteral("attempts"))),
                   json);
    return attempts;
}

struct UpdateChoices {
    ImageFormat format = ImageFormat::Auto;
    UpdateMode mode = UpdateMode::Update;
    int attempts = 1;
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
    const int attempts = attemptsOption(parser, json);
    return { *format,
             verifyOnly      ? UpdateMode::VerifyOnly
             : skipIdentical ? UpdateMode::SkipIdentical
                             : UpdateMode::Update,
             attempts };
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

// --read: the radios' flash into files; no firmware file.
int runRead(const QCommandLineParser &parser, SignalWatcher &signals, const QStringList &ports,
            const FlashCopyChoice &copy, bool json)
{
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("--read takes no firmware file"), json);
    if (parser.isSet(QStringLiteral("verify-only")) || parser.isSet(QStringLiteral("skip-identical")))
        usageError(
            QStringLiteral("--read neither verifies nor compares: no --verify-only or --skip-identical"),
            json);
    const int attempts = attemptsOption(parser, json);
    const Reporter::Mode mode = json                                    ? Reporter::Mode::Json
                                : parser.isSet(QStringLiteral("quiet")) ? Reporter::Mode::Quiet
                                                                        : Reporter::Mode::Text;
    const std::unique_ptr<RecordFile> record = openRecord(parser, json);
    return runFlasher(signals, { ports, QString(), ImageFormat::Raw, UpdateMode::Read, nullptr, mode,
                                 record.get(), attempts, copy.pattern, copy.length });
}

// orvik-flash's options, added to the parser; the ones main asks about by name.
struct ProgramOptions {
    QCommandLineOption help;
    QCommandLineOption version;
    QCommandLineOption port;
    QCommandLineOption list;
    QCommandLineOption quiet;
    QCommandLineOption station;
    QCommandLineOption match;
    QCommandLineOption doctor;
    QCommandLineOption udevRule;
    QCommandLineOption remote;
};

ProgramOptions addProgramOptions(QCommandLineParser &parser)
{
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
    const QCommandLineOption doctorOption(
        QStringLiteral("doctor"),
        QStringLiteral("Check this machine for what keeps a radio's port from being used (the ports "
                       "given as arguments or -p, else every port found) and say how to fix it."));
    const QCommandLineOption udevRuleOption(
        QStringLiteral("udev-rule"),
        QStringLiteral("Print a udev rule that lets the user at the seat use the USB adapter VID:PID "
                       "and keeps ModemManager away from it."),
        QStringLiteral("VID:PID"));
    parser.addOptions({ doctorOption, udevRuleOption });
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

    return { helpOption,    versionOption, portOption,   listOption,     quietOption,
             stationOption, matchOption,   doctorOption, udevRuleOption, remoteOption };
}

// The -p ports, once each, as far as they can be checked before a run.
QStringList portsAsked(const QCommandLineParser &parser, const ProgramOptions &option, bool station,
                       bool json)
{
    QStringList ports = parser.values(option.port);
    ports.removeDuplicates(); // one radio, one update
    for (const QString &port : ports) {
        if (const NetworkName name = parseNetworkName(port); networkSchemeOf(port) && !name.ok())
            usageError(QStringLiteral("%1: %2").arg(port, name.error), json, AboutPorts::Yes);
        if (const SshName ssh = parseSshName(port); isSshName(port) && !ssh.ok())
            usageError(QStringLiteral("%1: %2").arg(port, ssh.error), json);
    }
    if (station && !ports.isEmpty())
        usageError(QStringLiteral("--station finds its ports itself: no -p with it"), json);
    if (!station && ports.isEmpty())
        usageError(QStringLiteral("no port given (-p DEVICE)"), json, AboutPorts::Yes);
    if (!station && parser.isSet(option.match))
        usageError(QStringLiteral("--match belongs to --station"), json);
    return ports;
}

// What main has settled about a run before its firmware file is read.
struct RunChoices {
    QStringList ports;
    FlashCopyChoice copy;
    bool station;
    long fileLimit;
};

// A run that updates, verifies or reads radios: the rest of the command line, then the run.
int runUpdate(const QCommandLineParser &parser, const ProgramOptions &option, SignalWatcher &signalWatcher,
              const RunChoices &run, bool json)
{
    const QStringList &ports = run.ports;
    const FlashCopyChoice &copy = run.copy;
    const bool station = run.station;
    const long fileLimit = run.fileLimit;
    // The far side runs one update as it is asked: no read, backup or further attempts yet.
    const bool remote =
        std::any_of(ports.begin(), ports.end(), [](const QString &p) { return isSshName(p); });
    if (remote &&
        (copy.kind != FlashCopyChoice::Kind::None || parser.value(QStringLiteral("attempts")) != "1"))
        usageError(QStringLiteral("ssh:// ports take no --read, --backup or --attempts yet"), json);
    const QStringList files = parser.positionalArguments();
    if (copy.kind == FlashCopyChoice::Kind::Read)
        return runRead(parser, signalWatcher, ports, copy, json);
    if (files.size() != 1)
        usageError(files.isEmpty() ? QStringLiteral("no firmware file given")
                                   : QStringLiteral("one firmware file at a time"),
                   json);
    const QString &firmware = files.first();
    if (fileSize(firmware) < 0)
        usageError(QStringLiteral("firmware file not found: %1").arg(firmware), json);
    const UpdateChoices choices = updateChoices(parser, json);
    const Reporter::Mode mode = json                         ? Reporter::Mode::Json
                                : parser.isSet(option.quiet) ? Reporter::Mode::Quiet
                                                             : Reporter::Mode::Text;
    const std::unique_ptr<RecordFile> record = openRecord(parser, json);
    // A station counts its files as each radio comes.
    if (const QString why = filesShortFor(int(ports.size()), fileLimit); !station && !why.isEmpty())
        usageError(why, json);

    // One reading for the whole run: every radio is written and verified against these bytes,
    // whatever happens to the file meanwhile.
    const auto image = std::make_shared<const ImageReading>(readFirmwareFile(firmware, choices.format));

    if (station) {
        Station::Options options;
        options.firmware = firmware;
        options.image = image;
        options.format = choices.format;
        options.updateMode = choices.mode;
        options.match = parser.values(option.match);
        options.mode = mode;
        options.record = record.get();
        options.attempts = choices.attempts;
        return runStation(signalWatcher, std::move(options));
    }
    if (copy.kind == FlashCopyChoice::Kind::Backup && choices.mode == UpdateMode::VerifyOnly)
        usageError(QStringLiteral("--backup belongs to an update, not --verify-only"), json);
    return runFlasher(signalWatcher, { ports, firmware, choices.format, choices.mode, image, mode,
                                       record.get(), choices.attempts, copy.pattern, copy.length });
}

} // namespace

int main(int argc, char *argv[])
{
    protectStandardStreams();
    // A thousand radios want more than the usual 1024; below the least it needs to start, the
    // libraries it starts would fail where they cannot say so.
    const long fileLimit = raiseOpenFileLimit();
    if (fileLimit >= 0 && fileLimit < kFilesToStart) {
        std::fprintf(stderr, "orvik-flash: %s\n", filesShortToStart(fileLimit).toLocal8Bit().constData());
        return Usage;
    }
    QCoreApplication app(argc, argv);
    // From the start, so that no signal kills the program with a port half-configured.
    SignalWatcher signalWatcher;
    QCoreApplication::setApplicationName(QStringLiteral("orvik-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVIK_VERSION));

    QCommandLineParser parser;
    const ProgramOptions option = addProgramOptions(parser);

    const QStringList arguments = rawArguments(argc, argv);
    // Known before parsing, so that even a parse error ends with a JSON result.
    const bool json = arguments.contains(QStringLiteral("--json"));
    if (!parser.parse(arguments))
        usageError(parser.errorText(), json);
    if (parser.isSet(option.help)) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(option.version)) {
        std::printf("orvik-flash %s\n", ORVIK_VERSION);
        return 0;
    }
    if (parser.isSet(option.list))
        return listPorts(json);
    if (parser.isSet(option.remote))
        return serveRemoteSession(parser.value(option.remote), signalWatcher);
    if (parser.isSet(option.udevRule)) {
        QString error;
        const QString rule = udevRule(parser.value(option.udevRule), &error);
        if (rule.isEmpty())
            usageError(error, json);
        std::fputs(rule.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(option.doctor))
        return runDoctor({ parser.values(option.port) + parser.positionalArguments() }, json);
    const bool station = parser.isSet(option.station);
    const QStringList ports = portsAsked(parser, option, station, json);
    const FlashCopyChoice copy =
        flashCopyChoice(parser.value(QStringLiteral("read")), parser.value(QStringLiteral("backup")),
                        parser.value(QStringLiteral("length")), parser.isSet(QStringLiteral("length")),
                        station ? 2 : int(ports.size()));
    if (!copy.error.isEmpty())
        usageError(copy.error, json);
    if (copy.kind != FlashCopyChoice::Kind::None && station)
        usageError(QStringLiteral("--read and --backup take -p, not --station"), json);
    return runUpdate(parser, option, signalWatcher, { ports, copy, station, fileLimit }, json);
}
