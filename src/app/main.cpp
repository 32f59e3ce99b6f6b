#include "mainwindow.h"
#include "platform/signalwatcher.h"
#include "platform/standardstreams.h"

#include <QApplication>
#include <QIcon>

#include <cstdlib>

int main(int argc, char *argv[])
{
    protectStandardStreams();
    Q_INIT_RESOURCE(images);

    // Qt gets the program's name only: the program takes no options, nor does Qt here.
    static char fallbackName[] = "orvik-programmer";
    static char *qtArgv[] = { argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr };
    static int qtArgc = 1;
    QApplication app(qtArgc, qtArgv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/resources/logoonly.ico")));

    MainWindow window;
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
