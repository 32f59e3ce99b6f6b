// The window's form alone, as the designer file and its images make it, with none of the
// program's own code: bench/gui-start's second line, which tells what the form's widgets, text
// and images cost Qt from what the program adds to them.
#include "ui_gui.h"

#include <QApplication>
#include <QMainWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(images);
    QApplication app(argc, argv);
    QMainWindow window;
    Ui_MainWindow form;
    form.setupUi(&window);
    window.show();
    std::printf("shown\n");
    std::fflush(stdout);
    return app.exec();
}
