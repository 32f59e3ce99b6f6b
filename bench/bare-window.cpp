// The least a Qt Widgets program can do to show a window: bench/gui-start's floor for the
// window's start. Prints one line once the window is shown, as orvik-programmer does.
#include <QApplication>
#include <QMainWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.show();
    std::printf("shown\n");
    std::fflush(stdout);
    return app.exec();
}
