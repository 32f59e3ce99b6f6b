// orvik-radio-sim: a simulated Orvik Quorvel radio on a pseudo-terminal.
#include "platform/errortext.h"
#include "platform/standardstreams.h"
#include "serial/simulatorregistry.h"
#include "simrunner.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Read by the signal handler: an atomic pointer, and stop() only writes to an eventfd.
std::atomic<SimRunner *> activeRunner { nullptr };

// Installed for SIGINT, SIGTERM and SIGHUP only once a runner exists. While activeRunner is null,
// which is again the case after run() returns, a signal does nothing, so a late one during cleanup
// neither stops nor kills the process.
void onSignal(int)
{
    if (SimRunner *runner = activeRunner.load())
        runner->stop();
}

// Every bad option ends here with status 2, kept apart from the status 1 of a run that fails. It
// names the problem and points to --help.
[[noreturn]] void usageError(const QString &message)
{
    std::fprintf(stderr, "orvik-radio-sim: %s\nTry 'orvik-radio-sim --help'.\n",
                 message.toLocal8Bit().constData());
    // exit races only with an exit on another thread, and no other thread ever calls it.
    std::exit(2); // NOLINT(concurrency-mt-unsafe)
}

// Never returns a bad value: text that is not a number, or a number below min, goes to usageError.
qint64 integerOption(const QCommandLineParser &parser, const QString &name, qint64 min)
{
    bool ok = false;
    // Base 0 takes C prefixes: "0x200" gives 512 and "010" gives 8, so offsets can be written in
    // hexadecimal.
    const qint64 value = parser.value(name).toLongLong(&ok, 0);
    if (!ok || value < min)
        usageError(QStringLiteral("--%1 wants a whole number of at least %2").arg(name).arg(min));
    return value;
}

// Fractions are accepted ("0.25" is a quarter second), and both 0 and 3600 are inside the range.
double secondsOption(const QCommandLineParser &parser, const QString &name)
{
    bool ok = false;
    const double value = parser.value(name).toDouble(&ok);
    if (!ok || value < 0 || value > 3600)
        usageError(QStringLiteral("--%1 wants seconds between 0 and 3600").arg(name));
    return value;
}

} // namespace

int main(int argc, char *argv[])
{
    protectStandardStreams();
    // Must exist before parser.process(app), which reads the arguments from it and prints the
    // application name and version set just below.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("orvik-radio-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ORVIK_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A simulated Orvik Quorvel telemetry radio on a pseudo-terminal: its AT firmware and its\n"
        "bootloader with a flash memory from 0x08007800, for trying the programmer without hardware.\n"
        "Prints the port's path as the first line of standard output, then serves until SIGINT,\n"
        "SIGTERM or SIGHUP. While it runs, the port lists of orvik-programmer and orvik-flash offer\n"
        "it as simulated-radio-<pid> in $XDG_RUNTIME_DIR/orvik-radio-sim."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions({
        { QStringLiteral("link"), QStringLiteral("Also make a symbolic link at <path> to the port."),
          QStringLiteral("path") },
        { QStringLiteral("bootloader"),
          QStringLiteral("Start in the bootloader instead of the AT firmware.") },
        { QStringLiteral("silent"), QStringLiteral("Never answer anything, as a radio that is off.") },
        { QStringLiteral("erase-delay"), QStringLiteral("The erase takes <s> seconds (default 0)."),
          QStringLiteral("s"), QStringLiteral("0") },
        { QStringLiteral("handover-delay"),
          QStringLiteral("Seconds from AT&UPDATE to the bootloader (default 1)."), QStringLiteral("s"),
          QStringLiteral("1") },
        { QStringLiteral("corrupt"), QStringLiteral("Flip the read-back byte at image offset <offset>."),
          QStringLiteral("offset") },
        { QStringLiteral("stray-byte"),
          QStringLiteral("The first read-back of image offset <offset> has one stray byte in front of its "
                         "reply."),
          QStringLiteral("offset") },
        { QStringLiteral("silent-after"), QStringLiteral("Stop answering after <n> bootloader frames."),
          QStringLiteral("n") },
        { QStringLiteral("unplug-after"),
          QStringLiteral("Close the line, as an unplugged cable, after <n> bootloader frames."),
          QStringLiteral("n") },
        { QStringLiteral("fail-updates"),
          QStringLiteral("The first <n> updates fail, as with a loose contact: the first write after "
                         "each of the first <n> erases is refused."),
          QStringLiteral("n") },
        { QStringLiteral("baud-pace"),
          QStringLiteral("Every byte either way takes 10 bits of wire time at <baud>."),
          QStringLiteral("baud") },
        { QStringLiteral("flash-size"), QStringLiteral("Flash size in bytes (default 16 MiB)."),
          QStringLiteral("bytes") },
        { QStringLiteral("log"), QStringLiteral("Write every frame received to <file>, one line each."),
          QStringLiteral("file") },
        { QStringLiteral("dump"), QStringLiteral("At exit, save the flash region written to <file>."),
          QStringLiteral("file") },
        { QStringLiteral("load"),
          QStringLiteral("Start with the raw image in <file> in the flash, as if written before."),
          QStringLiteral("file") },
    });
    // Ends the process itself on --help, --version or an unknown option. No positional arguments
    // are declared, so any that remain are refused just after.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().first()));

    RadioOptions options;
    options.startInBootloader = parser.isSet(QStringLiteral("bootloader"));
    options.silent = parser.isSet(QStringLiteral("silent"));
    options.eraseDelay = secondsOption(parser, QStringLiteral("erase-delay"));
    options.handoverDelay = secondsOption(parser, QStringLiteral("handover-delay"));
    // Only options that were given are parsed. The others keep the defaults of RadioOptions, so an
    // absent --corrupt leaves corruptOffset untouched rather than 0.
    if (parser.isSet(QStringLiteral("corrupt")))
        options.corruptOffset = integerOption(parser, QStringLiteral("corrupt"), 0);
    if (parser.isSet(QStringLiteral("stray-byte")))
        options.strayByteOffset = integerOption(parser, QStringLiteral("stray-byte"), 0);
    if (parser.isSet(QStringLiteral("silent-after")))
        options.silentAfter = int(integerOption(parser, QStringLiteral("silent-after"), 0));
    if (parser.isSet(QStringLiteral("unplug-after")))
        options.unplugAfter = int(integerOption(parser, QStringLiteral("unplug-after"), 0));
    if (parser.isSet(QStringLiteral("fail-updates")))
        options.failUpdates = int(integerOption(parser, QStringLiteral("fail-updates"), 0));
    if (parser.isSet(QStringLiteral("flash-size")))
        options.flashSize = integerOption(parser, QStringLiteral("flash-size"), 1);
    // Checked after --flash-size is settled, so the default is checked as well. 1 GiB is
    // 1073741824 bytes, and one byte more is refused.
    if (options.flashSize > 1024LL * 1024 * 1024)
        usageError(QStringLiteral("--flash-size is at most 1 GiB"));
    // Comes after the flash size is final, because the file's size is compared against
    // options.flashSize. Parsing --load first would measure it against the default.
    if (parser.isSet(QStringLiteral("load"))) {
        const QString load = parser.value(QStringLiteral("load"));
        QFile in(load);
        // A regular file only: a device or a pipe might never end.
        if (!QFileInfo(load).isFile() || !in.open(QIODevice::ReadOnly) || in.size() > options.flashSize)
            usageError(QStringLiteral("--load wants a readable file no larger than the flash: %1").arg(load));
        options.preload = in.readAll();
        if (in.error() != QFileDevice::NoError)
            usageError(QStringLiteral("cannot read %1: %2").arg(load, in.errorString()));
    }
    // 0 when --baud-pace is absent. The minimum of 1 keeps a given rate from being 0.
    const qint32 baud = parser.isSet(QStringLiteral("baud-pace"))
                            ? qint32(integerOption(parser, QStringLiteral("baud-pace"), 1))
                            : 0;

    // Any std::exception thrown while building the runner, serving, or cleaning up inside this
    // block is printed through simFailureText, and the program exits with status 1.
    try {
        SimRunner runner(options, baud, parser.value(QStringLiteral("log")));
        // Before anything is announced: a signal from then on ends the run in order, and the
        // link and the registry entry are removed.
        activeRunner.store(&runner);
        // The handlers are set only after activeRunner holds the runner. Until then a signal takes
        // its default action, and from then on it asks the runner to stop.
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
        const QString link = parser.value(QStringLiteral("link"));
        if (!link.isEmpty()) {
            // Replace an old link of ours, never a real file.
            if (QFileInfo(link).isSymLink())
                QFile::remove(link);
            if (!QFile::link(runner.portPath(), link)) {
                std::fprintf(stderr, "orvik-radio-sim: cannot make the link %s\n",
                             link.toLocal8Bit().constData());
                return 1;
            }
        }
        // The port lists of both programs offer the simulator under this name while it runs.
        QString entry;
        // A failed registry entry is only a warning: the simulator still runs, just not offered in
        // the port lists. entry stays empty, so the removal after the run is skipped.
        try {
            entry = SimulatorRegistry::add(runner.portPath());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "orvik-radio-sim: not listed as a port: %s\n",
                         simFailureText(e).toLocal8Bit().constData());
        }
        // The path is printed only after the link and the registry entry are in place, so whoever
        // reads this first line finds both ready.
        std::printf("%s\n", runner.portPath().toLocal8Bit().constData());
        std::fflush(stdout);

        // Blocks while serving the port. After it returns, unplugged() tells whether the line was
        // closed by --unplug-after.
        runner.run();
        if (!entry.isEmpty())
            SimulatorRegistry::remove(entry);
        // Cleared before the link is removed and the flash is dumped, so a signal during that
        // cleanup finds no runner to stop.
        activeRunner.store(nullptr);

        if (!link.isEmpty())
            QFile::remove(link);
        const QString dump = parser.value(QStringLiteral("dump"));
        if (!dump.isEmpty()) {
            QFile out(dump);
            // Writes only the flash region the run wrote, as writtenImage gives it. A failure to
            // open or write the file makes the run exit with 1 even though serving went well.
            if (!out.open(QIODevice::WriteOnly) || out.write(runner.model().writtenImage()) < 0) {
                std::fprintf(stderr, "orvik-radio-sim: cannot write %s\n", dump.toLocal8Bit().constData());
                return 1;
            }
        }
        // Only a message: the exit status stays 0 when the line was closed on purpose.
        if (runner.unplugged())
            std::fprintf(stderr, "orvik-radio-sim: line closed (unplugged)\n");
    } catch (const std::exception &e) {
        std::fprintf(stderr, "orvik-radio-sim: %s\n", simFailureText(e).toLocal8Bit().constData());
        return 1;
    }
    return 0;
}
