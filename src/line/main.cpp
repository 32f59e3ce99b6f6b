// orvik-line: the production line in a window.
#include "linewindow.h"

#include "platform/openfiles.h"
#include "platform/signalwatcher.h"
#include "platform/standardstreams.h"
#include "records/recordchoice.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

// Exit codes: 0, 1 for no display, 2 for a usage error, 128 + the signal that ended it.
constexpr int kNoDisplay = 1;
constexpr int kUsage = 2;

struct Arguments {
    LineWindow::Options options;
    bool answered = false; // --help or --version
};

constexpr char helpText[] =
    "Usage: orvik-line [options] [FIRMWARE]\n"
    "Flashes every Orvik Quorvel telemetry radio that is plugged in with FIRMWARE (Intel HEX,\n"
    "S-record, ELF or a raw image), once an appearance, from Start to Stop, and shows one row a\n"
    "radio: its port, what its update is doing and how it ended. FIRMWARE may also be chosen in\n"
    "the window. The window needs a display; orvik-flash --station does the same from a terminal.\n"
    "\n"
    "Options:\n"
    "  -h, --help          Print this help and exit.\n"
    "  --version           Print the version and exit.\n"
    "  --match <pattern>   Only ports whose USB id is VID:PID (hex) or whose name matches the\n"
    "                      wildcard pattern count; repeatable.\n"
    "  --record <ledger>   Keep a record of every radio in <ledger>: a JSON-lines file, an SQLite\n"
    "                      file (.sqlite, .db, sqlite:PATH) or a PostgreSQL URI.\n"
    "  --attempts <n>      Run a radio's whole update up to <n> times while it fails with the\n"
    "                      radio still reachable (1 to 1000, default 1).\n"
    "\n"
    "Arguments:\n"
    "  FIRMWARE            The firmware file: Intel HEX, S-record, ELF or a raw image.\n"
    "\n"
    "Exit codes: 0, 1 without a display, 2 for a usage error, 128 + N after signal N.\n";

// The parser reads the options only: the help is the text above, which needs no application
// object (the parser's own would).
void setUpParser(QCommandLineParser &parser)
{
    parser.addOptions({
        { { QStringLiteral("h"), QStringLiteral("help") }, QString() },
        { QStringLiteral("version"), QString() },
        { QStringLiteral("match"), QString(), QStringLiteral("pattern") },
        { QStringLiteral("record"), QString(), QStringLiteral("ledger") },
        { QStringLiteral("attempts"), QString(), QStringLiteral("n") },
    });
}

[[noreturn]] void usageError(const QString &message)
{
    std::fprintf(stderr, "orvik-line: %s\nTry orvik-line --help.\n", message.toLocal8Bit().constData());
    std::exit(kUsage); // NOLINT(concurrency-mt-unsafe): no other thread runs yet
}

// The options, before any display is needed: --help, --version and usage errors answer without
// one. A --record that cannot be opened is a usage error, as for orvik-flash.
Arguments readArguments(int argc, char *argv[])
{
    QStringList arguments;
    for (int k = 0; k < argc; ++k)
        arguments.append(QString::fromLocal8Bit(argv[k]));
    QCommandLineParser parser;
    setUpParser(parser);
    Arguments read;
    if (!parser.parse(arguments))
        usageError(parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(helpText, stdout);
        read.answered = true;
        return read;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        std::printf("orvik-line %s\n", ORVIK_VERSION);
        read.answered = true;
        return read;
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1)
        usageError(QStringLiteral("one firmware file at a time, not %1").arg(files.size()));
    LineWindow::Options &options = read.options;
    options.firmware = files.value(0);
    options.match = parser.values(QStringLiteral("match"));
    if (parser.isSet(QStringLiteral("attempts"))) {
        bool ok = false;
        options.attempts = parser.value(QStringLiteral("attempts")).toInt(&ok);
        if (!ok || options.attempts < 1 || options.attempts > 1000)
            usageError(QStringLiteral("--attempts wants a whole number from 1 to 1000, not '%1'")
                           .arg(parser.value(QStringLiteral("attempts"))));
    }
    if (parser.isSet(QStringLiteral("record"))) {
        options.recordName = parser.value(QStringLiteral("record"));
        RecordChoice record = openRecordSink(options.recordName);
        if (!record.error.isEmpty())
            usageError(record.error);
        options.record = std::move(record.sink);
    }
    return read;
}

// Qt aborts with a core dump when it finds no display; say what to do instead.
bool haveDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

} // namespace

int main(int argc, char *argv[])
{
    // Before anything else: a signal while the window is being made waits for the watcher.
    SignalWatcher::holdSignals();
    protectStandardStreams();
    // Many radios at once want more than the usual limits; each is checked as it comes.
    raiseOpenFileLimit();
    raiseThreadLimit();
    Arguments arguments = readArguments(argc, argv);
    if (arguments.answered)
        return 0;
    if (!haveDisplay()) {
        std::fputs("orvik-line: there is no display to show the window on.\n"
                   "Start it from a desktop session, or over ssh with X forwarding (ssh -X).\n"
                   "Without a display, orvik-flash --station does the same from the command line.\n",
                   stderr);
        return kNoDisplay;
    }
    // Qt gets the program's name only: its own options are not the line's.
    static char fallbackName[] = "orvik-line";
    static char *qtArgv[] = { argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr };
    static int qtArgc = 1;
    QApplication app(qtArgc, qtArgv);
    QApplication::setApplicationName(QStringLiteral("orvik-line"));
    QApplication::setApplicationVersion(QStringLiteral(ORVIK_VERSION));

    LineWindow window(std::move(arguments.options));
    window.show();
    QTimer::singleShot(0, &app,
                       [] { QApplication::setWindowIcon(QIcon(QStringLiteral(":/line/orvik-line.png"))); });
    QObject::connect(&window, &LineWindow::readyToQuit, &app, &QCoreApplication::exit);
    // Ctrl-C in the starting terminal, a logout or a service stop: the running updates stop at
    // their next stop point and the program ends once they have; a second signal ends it at once.
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::caught, &window, [&window](int signalNumber, int count) {
        if (count > 1)
            std::_Exit(128 + signalNumber);
        window.endProgram(128 + signalNumber);
    });
    return app.exec();
}
