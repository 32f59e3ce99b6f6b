#pragma once

#include "mainwindow.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStringList>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

// The usual desktop font, 9 points: the offscreen platform's own is larger, and the form's pixels
// are for this one.
inline void useDesktopFont()
{
    QFont font = QApplication::font();
    font.setPointSize(9);
    QApplication::setFont(font);
}

// A named child of the form, as the user finds it; a missing one ends the test run.
template <typename T> T *formChild(const QWidget &parent, const char *name)
{
    T *child = parent.findChild<T *>(QString::fromLatin1(name));
    if (!child)
        qFatal("the form has no %s named %s", T::staticMetaObject.className(), name);
    return child;
}

// The main window's widgets, found by their fixed object names.
struct Form {
    explicit Form(const MainWindow &w)
        : btn_update(formChild<QPushButton>(w, "btn_update")),
          btn_file(formChild<QPushButton>(w, "btn_file")), btn_scan(formChild<QPushButton>(w, "btn_scan")),
          btn_connect(formChild<QPushButton>(w, "btn_connect")),
          btn_disconnect(formChild<QPushButton>(w, "btn_disconnect")),
          btn_cancel(formChild<QPushButton>(w, "btn_cancel")),
          btn_clear(formChild<QPushButton>(w, "btn_clear")),
          btn_about(formChild<QPushButton>(w, "btn_about")),
          le_fileName(formChild<QLineEdit>(w, "le_fileName")),
          txt_console(formChild<QTextEdit>(w, "txt_console")),
          ddl_comport(formChild<QComboBox>(w, "ddl_comport")),
          progressBar(formChild<QProgressBar>(w, "progressBar")), label(formChild<QLabel>(w, "label"))
    {
    }
    QPushButton *btn_update, *btn_file, *btn_scan, *btn_connect, *btn_disconnect, *btn_cancel, *btn_clear,
        *btn_about;
    QLineEdit *le_fileName;
    QTextEdit *txt_console;
    QComboBox *ddl_comport;
    QProgressBar *progressBar;
    QLabel *label;
};

inline Form ui(const MainWindow &w)
{
    return Form(w);
}

// The About dialog, if one exists.
inline QDialog *aboutDialog()
{
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(top);
            dialog && dialog->objectName() == QLatin1String("Dialog"))
            return dialog;
    return nullptr;
}

// The console's lines, one a paragraph.
inline QStringList consoleLines(const MainWindow &w)
{
    QStringList lines;
    const QTextDocument *doc = ui(w).txt_console->document();
    if (doc->isEmpty())
        return lines;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        lines.append(b.text());
    return lines;
}

// The colour of each console line; invalid where the line has the default.
inline QList<QColor> consoleColours(const MainWindow &w)
{
    QList<QColor> colours;
    const QTextDocument *doc = ui(w).txt_console->document();
    if (doc->isEmpty())
        return colours;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const QTextCharFormat format = b.begin().fragment().charFormat();
        colours.append(format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color()
                                                                        : QColor());
    }
    return colours;
}

// The colour of the last console line that reads `text`.
inline QColor colourOf(const MainWindow &w, const QString &text)
{
    const int at = consoleLines(w).lastIndexOf(text);
    return at < 0 ? QColor() : consoleColours(w).at(at);
}

// What the status bar says: the update's phase or outcome, and the port in use.
inline QString statusText(const MainWindow &w)
{
    return formChild<QStatusBar>(w, "statusbar")->currentMessage();
}
inline QString connectionText(const MainWindow &w)
{
    return formChild<QLabel>(w, "lbl_connection")->toolTip(); // whole, however it is cut
}

// A click as the user makes it; the handlers act on the press.
inline void press(QAbstractButton *button)
{
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);
}

// Connect, and the opening on the window's pool awaited: its port, or its failure, has come.
inline void pressConnect(MainWindow &w)
{
    press(ui(w).btn_connect);
    if (!QTest::qWaitFor([&w] { return !w.portOpening(); }, 10000))
        QTest::qFail("Connect's opening has not ended in 10 s", __FILE__, __LINE__);
}
