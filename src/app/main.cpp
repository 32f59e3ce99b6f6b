#include "mainwindow.h"
#include "platform/signalwatcher.h"
#include "platform/standardstreams.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char helpText[] =
    "Usage: orvik-programmer [--help | --version]\n"
    "Puts new firmware into an Orvik Quorvel telemetry radio on a serial port, in a window:\n"
    "Refresh lists the ports, Connect opens one, Select file picks the firmware file (Intel HEX,\n"
    "S-record, ELF or a raw image), Update writes its image, reads it back and compares it.\n"
    "The window needs a display; orvik-flash does the same update from the command line.\n"
    "\n"
    "  -h, --help  Print this help and exit.\n"
    "  --version   Print the version and exit.\n";

// The two options answer without a display. The window itself takes no arguments: anything else
// is ignored, as it always was, and Qt is given none of it. Returns the exit code, or -1 to go on
// to the window.
int answerArguments(int argc, char *argv[])
{
    if (argc != 2)
        return -1;
    const char *argument = argv[1];
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
        std::fputs(helpText, stdout);
        return 0;
    }
    if (std::strcmp(argument, "--version") == 0) {
        std::printf("orvik-programmer %s\n", ORVIK_VERSION);
        return 0;
    }
    return -1;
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
    if (const int code = answerArguments(argc, argv); code >= 0)
        return code;
    if (!haveDisplay()) {
        std::fputs("orvik-programmer: there is no display to show the window on.\n"
                   "Start it from a desktop session, or over ssh with X forwarding (ssh -X).\n"
                   "Without a display, orvik-flash does the same update from the command line;\n"
                   "tests run the window with QT_QPA_PLATFORM=offscreen.\n",
                   stderr);
        return 1;
    }
    Q_INIT_RESOURCE(images);

    // Qt gets the program's name only: the window takes no options, nor does Qt here.
    static char fallbackName[] = "orvik-programmer";
    static char *qtArgv[] = { argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr };
    static int qtArgc = 1;
    QApplication app(qtArgc, qtArgv);

    MainWindow window;
    // The icon file holds every size, and QIcon decodes them all at once, through the ICO plug-in:
    // the window shows first, and its icon and every later window's come with the first turn
    // of the event loop.
    QTimer::singleShot(0, &app, [] {
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/resources/logoonly.ico")));
    });
    QObject::connect(&window, &MainWindow::readyToQuit, &app, &QCoreApplication::exit);
    // Ctrl-C in the starting terminal, a logout or a service stop: stop a running update at its
    // next stop point and end once it has; a second signal ends at once.
    SignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &SignalWatcher::caught, &window, [&window](int signalNumber, int count) {
        if (count > 1)
            std::_Exit(128 + signalNumber);
        window.endProgram(128 + signalNumber);
    });
    return app.exec();
}
