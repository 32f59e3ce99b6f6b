#include "mainwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(images);

    // Qt gets the program's name only: the program takes no options, nor does Qt here.
    static char fallbackName[] = "orvik-programmer";
    static char *qtArgv[] = { argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr };
    static int qtArgc = 1;
    QApplication app(qtArgc, qtArgv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/resources/logoonly.ico")));

    MainWindow window;
    app.exec();
    return 0;
}
