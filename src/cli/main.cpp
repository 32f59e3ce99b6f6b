// orvik-flash: the programmer's update sequence for terminals and scripts.
#include "doctor.h"
#include "filebudget.h"
#include "flashcopyoptions.h"
#include "flasher.h"
#include "history.h"
#include "optionspelling.h"
#include "portlist.h"
#include "remoteserve.h"
#include "reporter.h"
#include "station.h"
#include "udevrule.h"

#include "platform/openfiles.h"
#include "platform/osname.h"
#include "platform/signalwatcher.h"
#include "platform/standardstreams.h"
#include "records/exitcodes.h"
#include "records/record.h"
#include "serial/portname.h"
#include "serial/repeatedport.h"
#include "update/firmwareimage.h"
#include "update/remoteprotocol.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
#include "words/portwords.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace {

const char *const exitCodeHelp =
    "Exit codes:\n"
    "  0    the image was written and verified (with --verify-only or --skip-identical: the radio\n"
    "       already held it)\n"
    "  1    the update failed (an \"Error. \" line, a verify failure, no radio detected, a\n"
    "       firmware file that is missing, unreadable or no valid image, a record that could\n"
    "       not be written)\n"
    "  2    usage error\n"
    "  3    the port could not be opened\n"
    "  4    the device failed during the update (I/O error, unplugged)\n"
    "  130  interrupted (Ctrl-C, SIGTERM or SIGHUP) before the image was verified\n"
    "With several ports, the most serious of their codes, in the order 4, 3, 1, 130, 0.\n"
    "--station exits 0 when every radio it took was reached and verified and every record was\n"
    "written, 1 otherwise. --read exits 0 when every byte was read into its file; --doctor exits 0\n"
    "when nothing is wrong, 1 otherwise.";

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
        emitJson(errorEvent(message));
        emitJson(resultJson({ Usage, {}, {}, {} }));
    } else {
        std::fprintf(stderr, "orvik-flash: %s\n", message.toLocal8Bit().constData());
        if (about == AboutPorts::Yes)
            std::fprintf(stderr, "%s\n", portListing().toLocal8Bit().constData());
        std::fputs("Try 'orvik-flash --help'.\n", stderr);
    }
    // exit races only with an exit on another thread, and no other thread ever calls it.
    std::exit(Usage); // NOLINT(concurrency-mt-unsafe)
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
          QStringLiteral(
              "Record each radio's run (time, host, port, image, outcome) in <ledger>: a JSON-lines "
              "file, an SQLite file (.sqlite, .db or sqlite:PATH) or a PostgreSQL URI "
              "(postgresql://...)."),
          QStringLiteral("ledger") },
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
std::unique_ptr<RecordSink> openRecord(const QCommandLineParser &parser, bool json)
{
    if (!parser.isSet(QStringLiteral("record")))
        return nullptr;
    RecordChoice record = openRecordSink(parser.value(QStringLiteral("record")));
    if (!record.error.isEmpty())
        usageError(record.error, json);
    return std::move(record.sink);
}

// Until the run has ended. Ctrl-C, SIGTERM, SIGHUP: the first asks every update to stop at its
// next stop point, the second ends now.
template <typename Source> int runToTheEnd(SignalWatcher &signals, Source &source)
{
    RunReporter &run = source.reporter();
    QObject::connect(&signals, &SignalWatcher::caught, &run, [&](int, int count) {
        if (count == 1) {
            source.stop();
            return;
        }
        run.abandon();
        std::fflush(stdout);
        // The kernel closes and releases the ports as the process goes.
        std::_Exit(Interrupted);
    });
    QObject::connect(&run, &RunReporter::ended, &run, [](int code) { QCoreApplication::exit(code); });
    source.start();
    const int code = QCoreApplication::exec();
    // The runners' signals objects were handed back for deletion; let that happen before exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}

Reporter::Mode reporterMode(const QCommandLineParser &parser, bool json)
{
    return json                                    ? Reporter::Mode::Json
           : parser.isSet(QStringLiteral("quiet")) ? Reporter::Mode::Quiet
                                                   : Reporter::Mode::Text;
}

// A port's name read once, here: every layer gets the address.
PortAddress portAddress(const QString &name, bool json)
{
    PortAddress port = parsePortAddress(name);
    if (!port.ok())
        usageError(QStringLiteral("%1: %2").arg(name, portNameErrorText(port.error)), json,
                   port.kind == PortKind::Network ? AboutPorts::Yes : AboutPorts::No);
    return port;
}

// The -p given.
QList<PortAddress> portAddresses(const QCommandLineParser &parser, bool json)
{
    QList<PortAddress> ports;
    for (const QString &name : parser.values(QStringLiteral("port")))
        ports.append(portAddress(name, json));
    // One radio, one update: a second would find the port held and fail, the first go on.
    if (const std::optional<RepeatedPort> twice = repeatedPort(ports))
        usageError(repeatedPortMessage(ports, *twice), json);
    return ports;
}

// The first option asked for that a kind of port does not take; null when it takes them all.
const char *refusedOption(const PortScheme &can, FlashCopyChoice::Kind copy, bool retries)
{
    if (copy == FlashCopyChoice::Kind::Read && !can.takesRead())
        return "--read";
    if (copy == FlashCopyChoice::Kind::Backup && !can.takesBackup())
        return "--backup";
    if (retries && !can.takesAttempts())
        return "--attempts";
    return nullptr;
}

// Where the radios come from, and how their flash is copied: what goes together and what not.
FlashCopyChoice radioSource(const QCommandLineParser &parser, const QList<PortAddress> &ports, bool json)
{
    const bool station = parser.isSet(QStringLiteral("station"));
    if (station && !ports.isEmpty())
        usageError(QStringLiteral("--station finds its ports itself: no -p with it"), json);
    if (!station && ports.isEmpty())
        usageError(QStringLiteral("no port given (-p DEVICE)"), json, AboutPorts::Yes);
    if (!station && parser.isSet(QStringLiteral("match")))
        usageError(QStringLiteral("--match belongs to --station"), json);
    FlashCopyChoice copy =
        flashCopyChoice(parser.value(QStringLiteral("read")), parser.value(QStringLiteral("backup")),
                        parser.value(QStringLiteral("length")), parser.isSet(QStringLiteral("length")),
                        station ? 2 : int(ports.size()));
    if (!copy.error.isEmpty())
        usageError(copy.error, json);
    if (copy.kind != FlashCopyChoice::Kind::None && station)
        usageError(QStringLiteral("--read and --backup take -p, not --station"), json);
    // What each kind of port can do is its scheme's to say.
    const bool retries = parser.value(QStringLiteral("attempts")) != "1";
    for (const PortAddress &port : ports)
        if (const char *option = refusedOption(port.scheme(), copy.kind, retries))
            usageError(QStringLiteral("%1 ports take no %2 yet")
                           .arg(QLatin1String(port.scheme().prefix), QLatin1String(option)),
                       json);
    return copy;
}

// --read: the radios' flash into files; no firmware file.
RadioChoices readChoices(const QCommandLineParser &parser, const FlashCopyChoice &copy, bool json)
{
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("--read takes no firmware file"), json);
    if (parser.isSet(QStringLiteral("verify-only")) || parser.isSet(QStringLiteral("skip-identical")))
        usageError(
            QStringLiteral("--read neither verifies nor compares: no --verify-only or --skip-identical"),
            json);
    RadioChoices radio;
    radio.format = ImageFormat::Raw;
    radio.updateMode = UpdateMode::Read;
    radio.attempts = attemptsOption(parser, json);
    radio.flashCopy = copy.pattern;
    radio.flashCopyLength = copy.length;
    return radio;
}

// An update, a verify or a comparison: the firmware file and what is done with it, the file not
// read yet.
RadioChoices updateRadioChoices(const QCommandLineParser &parser, const FlashCopyChoice &copy, bool json)
{
    const QStringList files = parser.positionalArguments();
    if (files.size() != 1)
        usageError(files.isEmpty() ? QStringLiteral("no firmware file given")
                                   : QStringLiteral("one firmware file at a time"),
                   json);
    // A file that is missing, unreadable or a folder is refused by its reading, as any file that
    // holds no image: an update that failed before the radio, in the same words in every mode.
    const QString &firmware = files.first();
    const UpdateChoices choices = updateChoices(parser, json);
    if (copy.kind == FlashCopyChoice::Kind::Backup && choices.mode == UpdateMode::VerifyOnly)
        usageError(QStringLiteral("--backup belongs to an update, not --verify-only"), json);
    RadioChoices radio;
    radio.firmware = firmware;
    radio.format = choices.format;
    radio.updateMode = choices.mode;
    radio.attempts = choices.attempts;
    radio.flashCopy = copy.pattern;
    radio.flashCopyLength = copy.length;
    return radio;
}

// An update, a read or a station: every radio through the one run reporter.
int runRadios(const QCommandLineParser &parser, SignalWatcher &signals, long fileLimit, bool json)
{
    const QList<PortAddress> ports = portAddresses(parser, json);
    const FlashCopyChoice copy = radioSource(parser, ports, json);
    const bool station = parser.isSet(QStringLiteral("station"));
    const bool read = copy.kind == FlashCopyChoice::Kind::Read;
    RadioChoices radio = read ? readChoices(parser, copy, json) : updateRadioChoices(parser, copy, json);
    if (const QString why =
            flashCopyOutputsProblem(copy, ports, radio.firmware, parser.value(QStringLiteral("record")));
        !why.isEmpty())
        usageError(why, json);
    const std::unique_ptr<RecordSink> record = openRecord(parser, json);
    // A station counts its files as each radio comes.
    if (const QString why = filesShortFor(int(ports.size()), fileLimit); !station && !why.isEmpty())
        usageError(why, json);
    // A thread the system refuses would leave its radio's update never run, and the run never ended.
    if (const long limit = threadLimit(); !station && limit >= 0)
        if (const QString why = threadsShortFor(int(ports.size()), limit, userThreads()); !why.isEmpty())
            usageError(why, json);
    // One reading for the whole run: every radio is written and verified against these bytes,
    // whatever happens to the file meanwhile.
    if (!read)
        radio.image = std::make_shared<const ImageReading>(readFirmwareFile(radio.firmware, radio.format));
    const Reporter::Mode mode = reporterMode(parser, json);
    if (station) {
        Station source({ radio, parser.values(QStringLiteral("match")), mode, std::chrono::milliseconds(500),
                         record.get() });
        return runToTheEnd(signals, source);
    }
    Flasher source({ ports, radio, mode, record.get() });
    return runToTheEnd(signals, source);
}

// --udev-rule: the rule as text, or as an event and the result.
int printUdevRule(const QString &usbId, bool json)
{
    QString error;
    const QString rule = udevRule(usbId, &error);
    if (rule.isEmpty())
        usageError(error, json);
    if (!json) {
        std::fputs(rule.toLocal8Bit().constData(), stdout);
        return Verified;
    }
    emitJson({ { "event", "udev-rule" }, { "rule", rule } });
    emitJson(resultJson({ Verified, {}, {}, {} }));
    return Verified;
}

// What orvik-flash does besides flashing radios, when asked: the exit code, or none.
std::optional<int> runAside(const QCommandLineParser &parser, SignalWatcher &signals, bool json)
{
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("orvik-flash %s\n", ORVIK_VERSION);
        return 0;
    }
    if (parser.isSet(QStringLiteral("list")))
        return listPorts(json);
    if (parser.isSet(QLatin1String(kRemoteSessionOption)))
        return serveRemoteSession(parser.value(QLatin1String(kRemoteSessionOption)), signals);
    if (parser.isSet(QStringLiteral("udev-rule")))
        return printUdevRule(parser.value(QStringLiteral("udev-rule")), json);
    if (parser.isSet(QStringLiteral("doctor"))) {
        DoctorOptions doctor;
        for (const QString &name : parser.values(QStringLiteral("port")) + parser.positionalArguments())
            doctor.ports.append(portAddress(name, json));
        return runDoctor(doctor, json, signals);
    }
    if (parser.isSet(QStringLiteral("history")))
        return runHistory(parser, [json](const QString &message) { usageError(message, json); });
    if (const QString alone = historyOnly(parser); !alone.isEmpty())
        usageError(alone, json);
    return std::nullopt;
}

// The options of the radios' ports and of what else it does.
void addPortOptions(QCommandLineParser &parser)
{
    parser.addOptions({
        { { "p", "port" },
          QStringLiteral("A radio's serial port; repeat it for several radios."),
          QStringLiteral("device") },
        { QStringLiteral("list"), QStringLiteral("List the serial ports and exit.") },
        { { "q", "quiet" }, QStringLiteral("Print errors only.") },
        { QStringLiteral("json"), QStringLiteral("Print one JSON object per event on standard output.") },
        { QStringLiteral("station"), QStringLiteral("Flash every radio that appears, until Ctrl-C.") },
        { QStringLiteral("match"),
          QStringLiteral("With --station, only ports whose USB id is VID:PID (hex) or whose name matches "
                         "the wildcard pattern count; repeatable."),
          QStringLiteral("pattern") },
        { QStringLiteral("doctor"),
          QStringLiteral("Check this machine for what keeps a radio's port from being used (the ports "
                         "given as arguments or -p, else every port found) and say how to fix it.") },
        { QStringLiteral("udev-rule"),
          QStringLiteral("Print a udev rule that lets the user at the seat use the USB adapter VID:PID "
                         "and keeps ModemManager away from it."),
          QStringLiteral("VID:PID") },
    });
    // The far side of an ssh:// port, started by another orvik-flash: not for people.
    QCommandLineOption remoteOption(QLatin1String(kRemoteSessionOption),
                                    QStringLiteral("Update DEVICE for another machine's orvik-flash."),
                                    QStringLiteral("device"));
    remoteOption.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(remoteOption);
}

void setUpParser(QCommandLineParser &parser)
{
    parser.setApplicationDescription(
        QStringLiteral(
            "Writes FIRMWARE (Intel HEX, S-record, ELF or a raw image) into an Orvik Quorvel telemetry\n"
            "radio on a serial port: brings the radio into its bootloader, erases, writes, reads back\n"
            "and compares, and reboots it when it came from its AT firmware. Several -p flash several\n"
            "radios at once; --station flashes every radio that is plugged in until Ctrl-C.\n\n%1")
            .arg(QLatin1String(exitCodeHelp)));
    parser.addHelpOption();
    parser.addVersionOption();
    addPortOptions(parser);
    addUpdateOptions(parser);
    addHistoryOptions(parser);
    parser.addPositionalArgument(
        QStringLiteral("firmware"),
        QStringLiteral("The firmware file: Intel HEX, S-record, ELF or a raw image."));
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything else: a Ctrl-C from the first moment on takes the orderly path.
    SignalWatcher::holdSignals();
    protectStandardStreams();
    // A thousand radios want more than the usual 1024; below the least it needs to start, the
    // libraries it starts would fail where they cannot say so.
    const long fileLimit = raiseOpenFileLimit();
    raiseThreadLimit();
    if (fileLimit >= 0 && fileLimit < kFilesToStart) {
        const QString why = filesShortToStart(fileLimit);
        if (std::any_of(argv + 1, argv + argc, [](const char *a) { return std::strcmp(a, "--json") == 0; }))
            usageError(why, true);
        std::fprintf(stderr, "orvik-flash: %s\n", why.toLocal8Bit().constData());
        return Usage;
    }
    // Every radio's thread gets an event loop it never runs; GLib's costs a thousand radios a
    // fifth of a second more to start than Qt's own, and nothing here needs GLib's.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    // From the start, so that no signal kills the program with a port half-configured.
    SignalWatcher signalWatcher;
    QCoreApplication::setApplicationName(QStringLiteral("orvik-flash"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVIK_VERSION));
    QCommandLineParser parser;
    setUpParser(parser);
    const QStringList arguments = rawArguments(argc, argv);
    // Known before parsing, so that even a parse error ends with a JSON result.
    const bool json = arguments.contains(QStringLiteral("--json"));
    if (const QString why = singleDashLongOption(parser, arguments); !why.isEmpty())
        usageError(why, json);
    if (!parser.parse(arguments))
        usageError(parser.errorText(), json);
    if (const std::optional<int> code = runAside(parser, signalWatcher, json))
        return *code;
    return runRadios(parser, signalWatcher, fileLimit, json);
}
