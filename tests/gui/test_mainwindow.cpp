// The window offscreen, driven through its buttons, on fake ports.
#include "colours.h"
#include "mainwindow.h"
#include "support/capture.h"
#include "support/fakeport.h"
#include "support/images.h"
#include "support/joiningthread.h"
#include "support/pty.h"
#include "windowdriver.h"
#include "words/portwords.h"

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <cmath>
#include <thread>

#include <unistd.h>

// Tests drive a MainWindow, shown offscreen on a FakePortProvider, through its buttons, keys and
// events, then read back its widgets, console lines, status text and port handle. Each test slot
// builds its own provider and window, so no window or port outlives a slot. What slots do share is
// application-wide: the resources and window icon set once in initTestCase, and the palette, which
// coloursKeepTheirContrast changes and restores. Qt Test runs private slots in the order they are
// declared, so the slot that runs the real event loop and ends it is declared last.
class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void startsEmptyWithTheForm_data();
    void startsEmptyWithTheForm();
    void widgetsAreCreatedInFormOrder();
    void clearActsOnPressBeforeRelease();
    void refreshWithoutPortsKeepsTheList();
    void refreshWithPortsReplacesTheList();
    void failedEnumerationChangesNothing();
    void refreshChoosesTheLikeliestRadio_data();
    void refreshChoosesTheLikeliestRadio();
    void eachPortSaysWhichDeviceItIs();
    void theClosedListShowsBothEndsOfALongName_data();
    void theClosedListShowsBothEndsOfALongName();
    void refreshKeepsThePortInUse_data();
    void refreshKeepsThePortInUse();
    void connectDisconnectStateTable_data();
    void connectDisconnectStateTable();
    void connectFailureSaysWhy_data();
    void connectFailureSaysWhy();
    void connectKeepsTheOpenPortWhenAnotherIsSelected();
    void failedCloseIsReported();
    void connectsToARealPseudoTerminal();
    void selectFileChosenAndCancelled();
    void unreadableFileSaysWhy_data();
    void unreadableFileSaysWhy();
    void filesThatAreNoFirmwareReachNoRadio_data();
    void filesThatAreNoFirmwareReachNoRadio();
    void aDroppedFileFillsTheFileField_data();
    void aDroppedFileFillsTheFileField();
    void tabFollowsTheScreen();
    void returnPressesTheFocusedButton_data();
    void returnPressesTheFocusedButton();
    void aboutTwiceLeavesOneDialog();
    void bothWindowsCarryTheIcon();
    void imagesHaveTheirFormats_data();
    void imagesHaveTheirFormats();
    void theArtworkStaysInsideItsFrame_data();
    void theArtworkStaysInsideItsFrame();
    void consolePrintFromAnotherThreadKeepsOrder();
    void aLongPortNameNeverWidensTheWindow();
    void coloursKeepTheirContrast_data();
    void coloursKeepTheirContrast();
    void aboutKeepsTheProgramRunningAfterTheWindowCloses(); // last: it runs the event loop
};

// Runs once before the first slot; the banner, About artwork and icon checks all load from the
// resource paths registered here.
void TestMainWindow::initTestCase()
{
    Q_INIT_RESOURCE(images);
    useDesktopFont();
    // Set application-wide before any window exists, so bothWindowsCarryTheIcon can require both
    // windows to share this icon's cache key.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/resources/logoonly.ico")));
}

// One row per form widget, named by its object name so a failure names the widget; an empty text
// stands for widgets that have no button or label text to compare.
void TestMainWindow::startsEmptyWithTheForm_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("cls");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    const struct {
        const char *name, *cls;
        QRect geometry;
        const char *text;
    } form[] = {
        { "lbl_firmware", "QLabel", { 20, 140, 121, 17 }, "Firmware file" },
        { "le_fileName", "QLineEdit", { 20, 170, 401, 25 }, "" },
        { "btn_file", "QPushButton", { 430, 170, 89, 25 }, "Select file" },
        { "btn_update", "QPushButton", { 150, 460, 89, 25 }, "Update" },
        { "txt_console", "QTextEdit", { 20, 230, 501, 151 }, "" },
        { "ddl_comport", "QComboBox", { 330, 60, 181, 25 }, "" },
        { "lbl_comport", "QLabel", { 330, 30, 91, 17 }, "COM Port" },
        { "btn_connect", "QPushButton", { 330, 100, 89, 25 }, "Connect" },
        { "btn_scan", "QPushButton", { 440, 29, 71, 25 }, "Refresh" },
        { "btn_clear", "QPushButton", { 460, 380, 61, 25 }, "Clear" },
        { "btn_disconnect", "QPushButton", { 430, 100, 89, 25 }, "Disconnect" },
        { "progressBar", "QProgressBar", { 80, 420, 381, 23 }, "" },
        { "btn_cancel", "QPushButton", { 280, 460, 89, 25 }, "Cancel" },
        { "label", "QLabel", { 10, 40, 301, 71 }, "" },
        { "btn_about", "QPushButton", { 440, 520, 89, 25 }, "About" },
    };
    for (const auto &row : form)
        QTest::newRow(row.name) << row.name << row.cls << row.geometry << row.text;
}

// The window-level checks repeat on every row; only the widget checks depend on the row.
void TestMainWindow::startsEmptyWithTheForm()
{
    QFETCH(QString, name);
    QFETCH(QString, cls);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    FakePortProvider ports;
    MainWindow w(&ports);
    QVERIFY(w.isVisible());
    QCOMPARE(w.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Orvik Programmer Utility"));
    QCOMPARE(w.size(), QSize(539, 597));

    QWidget *widget = w.findChild<QWidget *>(name);
    QVERIFY(widget);
    // The class name is compared exactly, so a subclass of the expected widget fails this row.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), cls);
    // The parent must be the central widget itself, which is what makes the geometries below
    // absolute positions.
    QCOMPARE(widget->parentWidget(), w.centralWidget());
    QCOMPARE(widget->geometry(), geometry);
    // Only buttons and labels have their text compared; the other rows' empty text is never used.
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        QCOMPARE(button->text(), text);
    if (auto *label = qobject_cast<QLabel *>(widget))
        QCOMPARE(label->text(), text);

    // The start state and the properties the form gives.
    QCOMPARE(ui(w).progressBar->value(), 0);
    QCOMPARE(ui(w).progressBar->minimum(), 0);
    QCOMPARE(ui(w).progressBar->maximum(), 100);
    QCOMPARE(ui(w).ddl_comport->count(), 0);
    QVERIFY(ui(w).ddl_comport->isEditable()); // for names the scan cannot find
    QVERIFY(ui(w).txt_console->document()->isEmpty());
    QVERIFY(!ui(w).txt_console->isReadOnly());
    QVERIFY(ui(w).le_fileName->text().isEmpty());
    QVERIFY(ui(w).label->hasScaledContents());
    QVERIFY(!ui(w).label->wordWrap());
    // The banner keeps the picture's own size, 894 by 214, the same size imagesHaveTheirFormats
    // reads from the file.
    QVERIFY(ui(w).label->pixmap(Qt::ReturnByValue).size() == QSize(894, 214));
    QCOMPARE(w.menuBar()->objectName(), QStringLiteral("menubar"));
    QVERIFY(w.menuBar()->actions().isEmpty());
    QCOMPARE(w.statusBar()->objectName(), QStringLiteral("statusbar"));
    // No layout: the widgets sit at the fixed rectangles of the rows, which is why they can be
    // compared to the pixel.
    QVERIFY(w.centralWidget()->layout() == nullptr);
}

void TestMainWindow::widgetsAreCreatedInFormOrder()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    QStringList order;
    // QObject::children() lists children in the order they were added, so this order is the order
    // of creation; non-widget children are skipped.
    for (QObject *child : w.centralWidget()->children())
        if (child->isWidgetType())
            order.append(child->objectName());
    QCOMPARE(order, (QStringList { "lbl_firmware", "le_fileName", "btn_file", "btn_update", "txt_console",
                                   "ddl_comport", "lbl_comport", "btn_connect", "btn_scan", "btn_clear",
                                   "btn_disconnect", "progressBar", "btn_cancel", "label", "btn_about" }));
}

// Clear must act on the press: the console is checked between press and release.
void TestMainWindow::clearActsOnPressBeforeRelease()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    w.consolePrint(QStringLiteral("a line"));
    QTest::mousePress(ui(w).btn_clear, Qt::LeftButton);
    QVERIFY(ui(w).txt_console->document()->isEmpty());
    QTest::mouseRelease(ui(w).btn_clear, Qt::LeftButton);
    w.consolePrint(QStringLiteral("after"));
    // The line printed after the release is the only one left, so the release neither restores the
    // old text nor adds any of its own.
    QCOMPARE(consoleLines(w), QStringList { "after" });
}

// A scan that finds nothing leaves both the list and the chosen entry as they were, and only says
// so.
void TestMainWindow::refreshWithoutPortsKeepsTheList()
{
    FakePortProvider ports;
    ports.names = QStringList { "/dev/ttyUSB0", "/dev/ttyUSB1" };
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    ui(w).ddl_comport->setCurrentIndex(1);
    // Clearing here limits the comparison to the second scan's two lines.
    w.clearConsole();
    ports.names.clear();
    press(ui(w).btn_scan);
    QCOMPARE(consoleLines(w), (QStringList { "Scanning ports...", "No ports detected" }));
    QCOMPARE(ui(w).ddl_comport->count(), 2);
    QCOMPARE(ui(w).ddl_comport->currentText(), QStringLiteral("/dev/ttyUSB1"));
}

// A scan that finds ports throws the old list away and shows the new names in the system's order.
void TestMainWindow::refreshWithPortsReplacesTheList()
{
    FakePortProvider ports;
    ports.names = QStringList { "/dev/ttyS0" };
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    ports.names = QStringList { "/dev/ttyUSB3", "/dev/ttyACM0", "/dev/ttyS0" };
    press(ui(w).btn_scan);
    QStringList items;
    for (int i = 0; i < ui(w).ddl_comport->count(); ++i)
        items.append(ui(w).ddl_comport->itemText(i));
    QCOMPARE(items, ports.names);
    // Index 0 because the three names rank equally and the first of equals wins, as the "first of
    // equals" row of refreshChoosesTheLikeliestRadio shows.
    QCOMPARE(ui(w).ddl_comport->currentIndex(), 0);
    // The first two lines belong to the first scan and are skipped.
    QCOMPARE(consoleLines(w).mid(2), (QStringList { "Scanning ports...", "Ports available" }));
}

// The list keeps the system's order; a built-in UART is chosen only when nothing likelier is there.
void TestMainWindow::refreshChoosesTheLikeliestRadio_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("chosen");
    // Two built-in UARTs come first in the list, yet the USB device after them is chosen.
    QTest::newRow("built-in UARTs first")
        << QStringList { "/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0" } << "/dev/ttyUSB0";
    QTest::newRow("a pseudo-terminal") << QStringList { "/dev/ttyS0", "/dev/pts/4" } << "/dev/pts/4";
    QTest::newRow("first of equals") << QStringList { "/dev/ttyUSB3", "/dev/ttyACM0", "/dev/ttyS0" }
                                     << "/dev/ttyUSB3";
    // With only UARTs listed, the first one is chosen.
    QTest::newRow("only a UART") << QStringList { "/dev/ttyS0", "/dev/ttyAMA0" } << "/dev/ttyS0";
}

void TestMainWindow::refreshChoosesTheLikeliestRadio()
{
    QFETCH(QStringList, names);
    QFETCH(QString, chosen);
    FakePortProvider ports;
    ports.names = names;
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    QStringList items;
    for (int i = 0; i < ui(w).ddl_comport->count(); ++i)
        items.append(ui(w).ddl_comport->itemText(i));
    QCOMPARE(items, names);
    QCOMPARE(ui(w).ddl_comport->currentText(), chosen);
}

// A failing enumeration keeps the old list and writes its message to the captured stream rather
// than the console.
void TestMainWindow::failedEnumerationChangesNothing()
{
    FakePortProvider ports;
    ports.names = QStringList { "/dev/ttyUSB0" };
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    w.clearConsole();
    ports.failEnumeration = true;
    // The capture starts only after the first scan, so its text holds the failure's message alone.
    StreamCapture out(1);
    press(ui(w).btn_scan);
    QCOMPARE(out.text(), QStringLiteral("Something wrong\n"));
    // Only the opening line reaches the console: neither the "no ports" nor the "available" line
    // follows a failure.
    QCOMPARE(consoleLines(w), QStringList { "Scanning ports..." });
    QCOMPARE(ui(w).ddl_comport->count(), 1);
}

// The entry's text is what Connect opens; its tooltip tells which device it is.
void TestMainWindow::eachPortSaysWhichDeviceItIs()
{
    FakePortProvider ports;
    ports.names = QStringList { "/dev/ttyS0", "/dev/ttyUSB0" };
    ports.descriptions.insert("/dev/ttyUSB0", "FT232R USB UART");
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    QCOMPARE(ui(w).ddl_comport->itemText(1), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(ui(w).ddl_comport->itemData(1, Qt::ToolTipRole).toString(), QStringLiteral("FT232R USB UART"));
    // A port without a description gets an empty tooltip, not its name.
    QCOMPARE(ui(w).ddl_comport->itemData(0, Qt::ToolTipRole).toString(), QString());
    // The closed list tells it too, for the entry it shows.
    QCOMPARE(ui(w).ddl_comport->currentIndex(), 1);
    QCOMPARE(ui(w).ddl_comport->toolTip(), QStringLiteral("FT232R USB UART"));
    // The combo's own tooltip follows the current entry: choosing the entry without a description
    // empties it.
    ui(w).ddl_comport->setCurrentIndex(0);
    QCOMPARE(ui(w).ddl_comport->toolTip(), QString());

    PortDescription usb;
    usb.description = "FT232R USB UART";
    usb.manufacturer = "FTDI";
    usb.serialNumber = "A50285BI";
    usb.hasIds = true;
    usb.vendorId = 0x0403;
    usb.productId = 0x6001;
    // Each part goes on its own line, and the ids come as four hex digits each: 0x0403 and 0x6001
    // give "0403:6001".
    QCOMPARE(
        portDetails(usb),
        QStringLiteral("FT232R USB UART\nManufacturer: FTDI\nSerial number: A50285BI\nVID:PID 0403:6001"));
}

// Long names that differ only at one end look different in the closed list; the name that
// Connect opens stays whole.
void TestMainWindow::theClosedListShowsBothEndsOfALongName_data()
{
    const QString sims = QStringLiteral("/run/user/1000/orvik-radio-sim/simulated-radio-");
    // The same letters in another order: without elision, the ends alone look alike to the pixel.
    const QString byId = QStringLiteral("/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    QTest::addColumn<QStringList>("names");
    // These two names differ only in their last character.
    QTest::newRow("differ at the end") << QStringList { sims + "4711", sims + "4712" };
    // These two differ only in their first two letters.
    QTest::newRow("differ at the start") << QStringList { "/ab" + byId, "/ba" + byId };
}

void TestMainWindow::theClosedListShowsBothEndsOfALongName()
{
    QFETCH(QStringList, names);
    FakePortProvider ports;
    ports.names = names;
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    QComboBox *list = ui(w).ddl_comport;
    // The grab renders the closed list as shown; the two images can differ only if the differing
    // end of the name is drawn.
    const QImage first = list->grab().toImage();
    list->setCurrentIndex(1);
    const QImage second = list->grab().toImage();
    QVERIFY(first != second);
    // Elision touches only the painting: the entry's text, which Connect opens, stays whole.
    QCOMPARE(list->currentText(), names.at(1));
    QCOMPARE(list->itemText(0), names.at(0));
}

// While a port is open, or an update holds it, a new list still shows it as the current entry.
void TestMainWindow::refreshKeepsThePortInUse_data()
{
    QTest::addColumn<QStringList>("scanned");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("current");
    // The open port keeps its place as current even though the new scan lists another name first.
    QTest::newRow("in use, listed") << QStringList { "/dev/ttyB", "/dev/ttyA" } << true
                                    << QStringList { "/dev/ttyB", "/dev/ttyA" } << "/dev/ttyA";
    // A name missing from the new scan is kept and put first, ahead of the scanned names.
    QTest::newRow("in use, gone from the scan")
        << QStringList { "/dev/ttyB" } << true << QStringList { "/dev/ttyA", "/dev/ttyB" } << "/dev/ttyA";
    // After Disconnect the closed port no longer holds its entry: the first of equals is chosen
    // again.
    QTest::newRow("none in use") << QStringList { "/dev/ttyB", "/dev/ttyA" } << false
                                 << QStringList { "/dev/ttyB", "/dev/ttyA" } << "/dev/ttyB";
}

void TestMainWindow::refreshKeepsThePortInUse()
{
    QFETCH(QStringList, scanned);
    QFETCH(bool, connected);
    QFETCH(QStringList, items);
    QFETCH(QString, current);
    FakePortProvider ports;
    // Both names can be opened; Connect opens the entry chosen by the first scan, /dev/ttyA.
    ports.names = ports.openable = QStringList { "/dev/ttyA", "/dev/ttyB" };
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    pressConnect(w);
    if (!connected)
        press(ui(w).btn_disconnect);
    ports.names = scanned;
    press(ui(w).btn_scan);
    QStringList shown;
    for (int i = 0; i < ui(w).ddl_comport->count(); ++i)
        shown.append(ui(w).ddl_comport->itemText(i));
    QCOMPARE(shown, items);
    QCOMPARE(ui(w).ddl_comport->currentText(), current);
}

// Each row drives the handle into a state, then presses one button.
void TestMainWindow::connectDisconnectStateTable_data()
{
    // state is the handle before the press: absent (never opened), open, or closed; after is the
    // handle afterwards, read as "absent" or as "open" or "closed" followed by the name's last
    // letter.
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("canOpen");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("after");

    QTest::newRow("absent, Connect opens")
        << "absent"
        << "connect" << true << QStringList { "/dev/ttyA", "Connected" } << "open A";
    // Nothing was scanned, so the list is empty and the failure names the missing port name.
    QTest::newRow("absent, Connect fails")
        << "absent"
        << "connect" << false
        << QStringList { "Error. Unable to open port", "No port name given: choose the radio's port first" }
        << "absent";
    QTest::newRow("absent, Disconnect")
        << "absent"
        << "disconnect" << true << QStringList { "Port was already closed" } << "absent";
    // Connect on an open port opens nothing new: it names the port and says Connected again.
    QTest::newRow("open, Connect opens nothing")
        << "open"
        << "connect" << true << QStringList { "/dev/ttyA", "Connected" } << "open A";
    QTest::newRow("open, Disconnect closes")
        << "open"
        << "disconnect" << true << QStringList { "Port closed" } << "closed A";
    // After Disconnect the second entry is chosen, so a successful Connect shows which port it
    // opened.
    QTest::newRow("closed, Connect opens the selected port")
        << "closed"
        << "connect" << true << QStringList { "/dev/ttyB", "Connected" } << "open B";
    // The failed opening leaves the old closed handle on A rather than dropping it.
    QTest::newRow("closed, Connect fails and keeps the old handle")
        << "closed"
        << "connect" << false
        << QStringList { "Error. Unable to open port",
                         "No such port: the radio is unplugged or the name is wrong" }
        << "closed A";
    QTest::newRow("closed, Disconnect")
        << "closed"
        << "disconnect" << true << QStringList { "Port was already closed" } << "closed A";
    // Cancel gives the opening up before its port has come.
    const QStringList stopped { "Stopping firmware update...", "Error. Unable to open port",
                                "Stopped before the port was opened" };
    // Cancel pressed while the opening runs ends it with the stopping line, the failure line and
    // the reason.
    QTest::newRow("absent, Connect stopped") << "absent"
                                             << "connect, cancel" << true << stopped << "absent";
    QTest::newRow("closed, Connect stopped keeps the old handle")
        << "closed"
        << "connect, cancel" << true << stopped << "closed A";
}

void TestMainWindow::connectDisconnectStateTable()
{
    QFETCH(QString, state);
    QFETCH(QString, button);
    QFETCH(bool, canOpen);
    QFETCH(QStringList, lines);
    QFETCH(QString, after);

    FakePortProvider ports;
    ports.names = QStringList { "/dev/ttyA", "/dev/ttyB" };
    ports.openable = ports.names;
    MainWindow w(&ports);
    // Only the absent handle that must fail skips the scan; an absent handle that can open still
    // needs a name in the list.
    if (state != QLatin1String("absent") || canOpen)
        press(ui(w).btn_scan); // an empty list is how the absent handle fails to open
    if (state != QLatin1String("absent"))
        pressConnect(w);
    if (state == QLatin1String("closed")) {
        press(ui(w).btn_disconnect);
        // After Disconnect the second entry, /dev/ttyB, is chosen.
        ui(w).ddl_comport->setCurrentIndex(1);
    }
    // The names stay listed, but from here on every opening fails.
    if (!canOpen)
        ports.openable.clear();
    // Clearing after the setup limits the comparison to the lines of the pressed button.
    w.clearConsole();

    // Connect opens on the window's pool: the press returns before the port has come, and the
    // console tells once the opening has ended. An open port is only named again.
    if (button.startsWith(QLatin1String("connect"))) {
        press(ui(w).btn_connect);
        const bool opens = state != QLatin1String("open");
        // When an opening starts, the press returns with it still running and nothing printed; on
        // an open port nothing starts and the lines come at once.
        QCOMPARE(w.portOpening(), opens);
        QCOMPARE(consoleLines(w).isEmpty(), opens);
        if (button.endsWith(QLatin1String("cancel")))
            press(ui(w).btn_cancel);
        // QTRY keeps the event loop running while it polls, which lets the result of the opening
        // reach the window.
        QTRY_VERIFY(!w.portOpening());
    } else {
        press(ui(w).btn_disconnect);
    }
    QCOMPARE(consoleLines(w), lines);
    const SerialPort *port = w.port();
    // For example, an open handle on /dev/ttyA reads "open A".
    const QString seen =
        !port ? QStringLiteral("absent")
              : QStringLiteral("%1 %2").arg(port->isOpen() ? "open" : "closed", port->name().right(1));
    QCOMPARE(seen, after);
    // The status text rebuilds the full name from the last letter, so "open A" expects "Connected:
    // /dev/ttyA"; a closed or absent handle expects "Not connected".
    QCOMPARE(connectionText(w), after.startsWith("open") ? "Connected: /dev/tty" + after.right(1)
                                                         : QStringLiteral("Not connected"));
}

// A desktop user never sees standard error: the console says why, and what to do.
void TestMainWindow::connectFailureSaysWhy_data()
{
    // The error number the fake port's open fails with, and the advice the console must show for
    // it.
    QTest::addColumn<int>("osError");
    QTest::addColumn<QString>("advice");
    QTest::newRow("permission") << EACCES
                                << "Permission denied: add yourself to the dialout group (sudo usermod -aG "
                                   "dialout $USER), then log out and in again";
    QTest::newRow("busy") << EBUSY
                          << "In use by another program: close it (ModemManager may be probing a newly "
                             "plugged adapter; wait a few seconds or stop it)";
    QTest::newRow("unplugged") << ENODEV << "No such port: the radio is unplugged or the name is wrong";
    // An error without its own advice shows the system's description of the error.
    QTest::newRow("other") << EIO << "Input/output error";
}

void TestMainWindow::connectFailureSaysWhy()
{
    QFETCH(int, osError);
    QFETCH(QString, advice);
    FakePortProvider ports;
    ports.names = QStringList { "/dev/ttyA" };
    ports.openError = osError;
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    w.clearConsole();
    // The capture on 2 starts just before Connect, so its text begins with the failure's own
    // message.
    StreamCapture err(2);
    pressConnect(w);
    QCOMPARE(consoleLines(w), (QStringList { "Error. Unable to open port", advice }));
    QVERIFY(err.text().startsWith(QStringLiteral("/dev/ttyA: open: "))); // the description stays
}

// Connect with another entry chosen keeps the open port instead of switching ports.
void TestMainWindow::connectKeepsTheOpenPortWhenAnotherIsSelected()
{
    FakePortProvider ports;
    ports.names = QStringList { "/dev/ttyA", "/dev/ttyB" };
    ports.openable = ports.names;
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    pressConnect(w);
    FakePort *first = ports.lastOpened;
    ui(w).ddl_comport->setCurrentIndex(1);
    w.clearConsole();
    pressConnect(w);
    QCOMPARE(consoleLines(w), (QStringList { "/dev/ttyA", "Connected" }));
    // The fake's last opened port is unchanged, so the second Connect opened nothing.
    QCOMPARE(ports.lastOpened, first);
}

// The fake port refuses to close; Disconnect must report that rather than "Port closed".
void TestMainWindow::failedCloseIsReported()
{
    FakePortProvider ports;
    ports.names = ports.openable = QStringList { "/dev/ttyA" };
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    pressConnect(w);
    ports.lastOpened->failClose = true;
    w.clearConsole();
    press(ui(w).btn_disconnect);
    QCOMPARE(consoleLines(w), QStringList { "Error. Unable to close port" });
}

// A real pseudo-terminal, so Connect, Disconnect and Connect again run on an actual device file,
// not only on the fake.
void TestMainWindow::connectsToARealPseudoTerminal()
{
    PtyMaster pty;
    FakePortProvider ports;
    // The slave path is listed by the scan and also named in the provider's real list.
    ports.names = ports.real = QStringList { pty.slavePath() };
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    pressConnect(w);
    press(ui(w).btn_disconnect);
    pressConnect(w);
    QCOMPARE(consoleLines(w), (QStringList { "Scanning ports...", "Ports available", pty.slavePath(),
                                             "Connected", "Port closed", pty.slavePath(), "Connected" }));
}

// The file dialog runs its own modal loop inside the press, so each answer is queued beforehand on
// a zero timer and runs once the dialog is up.
void TestMainWindow::selectFileChosenAndCancelled()
{
    QTemporaryDir dir;
    const QString chosen = dir.filePath(QStringLiteral("radio.bin"));
    QFile f(chosen);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();

    FakePortProvider ports;
    MainWindow w(&ports);
    ui(w).le_fileName->setText(QStringLiteral("/typed/before.bin"));

    auto answerDialog = [&](bool accept) {
        // chosen and accept are copied into the lambda because it runs after answerDialog has
        // returned; dir lives until the end of the slot.
        QTimer::singleShot(0, [&dir, chosen, accept] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            QCOMPARE(dialog->windowTitle(), QStringLiteral("QFileDialog.getOpenFileName()"));
            // The non-native dialog is the one that can be found as a QFileDialog and answered
            // here.
            QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
            QCOMPARE(dialog->nameFilters(), (QStringList { "All Files (*)", "Bin Files (*.bin)" }));
            QCOMPARE(dialog->selectedNameFilter(), QStringLiteral("All Files (*)"));
            if (accept) {
                dialog->setDirectory(dir.path());
                dialog->selectFile(chosen);
                static_cast<QDialog *>(dialog)->accept(); // public through QDialog
            } else {
                dialog->reject();
            }
        });
    };

    answerDialog(false);
    press(ui(w).btn_file);
    // Cancel leaves the typed text, and text typed by hand does not count as a selected file.
    QCOMPARE(ui(w).le_fileName->text(), QStringLiteral("/typed/before.bin"));
    QVERIFY(w.selectedFileName().isEmpty());

    answerDialog(true);
    press(ui(w).btn_file);
    QCOMPARE(ui(w).le_fileName->text(), chosen);
    QCOMPARE(w.selectedFileName(), chosen);
}

// As Connect's failure does, the file's failure says why, on the line after it.
void TestMainWindow::unreadableFileSaysWhy_data()
{
    // Each row's reason goes on the line after the failure, as Connect's advice does.
    QTest::addColumn<QString>("file"); // in a fresh folder; "." is the folder itself
    QTest::addColumn<QString>("reason");
    QTest::newRow("no such file") << "missing.bin"
                                  << "No such file: check its name and folder";
    QTest::newRow("a folder") << "."
                              << "A folder, not a file: choose the image inside it";
    QTest::newRow("not permitted") << "locked.bin"
                                   << "Permission denied: this user may not read the file";
}

void TestMainWindow::unreadableFileSaysWhy()
{
    QFETCH(QString, file);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(file);
    // A file with content whose permissions are all removed; root can read it anyway, so the row
    // is skipped for root.
    if (file == QLatin1String("locked.bin")) {
        if (::geteuid() == 0)
            QSKIP("root reads a file whatever its permissions");
        QFile locked(path);
        QVERIFY(locked.open(QIODevice::WriteOnly));
        locked.write("image");
        locked.close();
        QVERIFY(locked.setPermissions({}));
    }
    FakePortProvider ports;
    ports.names = ports.openable = QStringList { "/dev/ttyA" };
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    // The port is connected first, so the file is the only thing that can refuse the update.
    pressConnect(w);
    ui(w).le_fileName->setText(path);
    w.clearConsole();
    press(ui(w).btn_update);
    // The update runs without blocking the press; its run ends with "Finished" even when the file
    // is refused.
    QTRY_VERIFY(consoleLines(w).contains("Finished"));
    const QStringList lines = consoleLines(w);
    QCOMPARE(lines.mid(0, 3), (QStringList { "Updating firmware...", "Error. Could not open file", reason }));
    QCOMPARE(colourOf(w, "Error. Could not open file"), failureColour());
    // The outcome records a refused file, as distinct from a failure at the radio.
    QCOMPARE(w.lastOutcome()->kind, UpdateOutcome::Kind::RefusedFile);
    QCOMPARE(statusText(w), QStringLiteral("Update not started: check the port and the file"));
}

void TestMainWindow::filesThatAreNoFirmwareReachNoRadio_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    // The first bytes of a ZIP archive, so the file is known as an archive from its start.
    QTest::newRow("a ZIP archive") << QByteArray("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10)
                                   << "Error. This is a ZIP archive: extract the firmware file from it first";
    QTest::newRow("text") << QByteArray("Release notes\n")
                          << "Error. This is a text file, not a firmware image (nor an Intel HEX or S-record "
                             "file: its first line is no record)";
    // A HEX file whose data lies outside the flash; the error must name the line and address the
    // reader reports.
    QTest::newRow("a HEX file with data in RAM")
        << QByteArray(":020000042000DA\n:0400000001020304F2\n:00000001FF\n")
        << "Error. Intel HEX line 2: data at 0x20000000 lies outside the radio's flash (0x08007800 to "
           "0x0FFFFFFF)";
}

// The window reads the file as orvik-flash does: what is plainly no firmware, or no image the
// radio's flash can hold, is refused before a byte reaches the port.
void TestMainWindow::filesThatAreNoFirmwareReachNoRadio()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QTemporaryDir dir;
    FakePortProvider ports;
    ports.names = ports.openable = QStringList { "/dev/ttyA" };
    MainWindow w(&ports);
    press(ui(w).btn_scan);
    pressConnect(w);
    // The file is written under a name without an extension, so it is refused by its content
    // alone.
    ui(w).le_fileName->setText(writeFile(dir.filePath("download"), bytes));
    w.clearConsole();
    press(ui(w).btn_update);
    QTRY_VERIFY(consoleLines(w).contains("Finished"));
    QCOMPARE(consoleLines(w).mid(0, 2), (QStringList { "Updating firmware...", error }));
    QCOMPARE(colourOf(w, error), failureColour());
    QCOMPARE(w.lastOutcome()->kind, UpdateOutcome::Kind::RefusedFile);
    // Connect opened the port, so the fake's port exists; its empty list of operations shows the
    // refusal came before any use.
    QVERIFY(ports.lastOpened);
    QVERIFY(ports.lastOpened->ops.isEmpty()); // nothing written, nothing read
}

// A file manager's drop: a local file fills the file field, wherever it lands; anything else is
// refused and leaves the field as it was.
void TestMainWindow::aDroppedFileFillsTheFileField_data()
{
    // target is the widget that receives the drop: the window, the file field or the console.
    QTest::addColumn<QString>("target");
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<bool>("taken");
    // A local path with a space in it; the field must show the path, not a URL with escapes.
    const QUrl local = QUrl::fromLocalFile(QStringLiteral("/home/pilot/firmware v2.bin"));
    QTest::newRow("on the window") << "MainWindow" << local << true;
    QTest::newRow("on the file field") << "le_fileName" << local << true;
    QTest::newRow("on the console") << "txt_console" << local << true;
    QTest::newRow("a web address") << "MainWindow" << QUrl("https://example.org/firmware.bin") << false;
    QTest::newRow("a web address on the field") << "le_fileName" << QUrl("sftp://host/fw.bin") << false;
}

void TestMainWindow::aDroppedFileFillsTheFileField()
{
    QFETCH(QString, target);
    QFETCH(QUrl, url);
    QFETCH(bool, taken);
    FakePortProvider ports;
    MainWindow w(&ports);
    ui(w).le_fileName->setText(QStringLiteral("/before.bin"));
    // A QTextEdit receives drag and drop on its viewport, so the console's drop goes there.
    QWidget *on = target == QLatin1String("MainWindow")    ? static_cast<QWidget *>(&w)
                  : target == QLatin1String("txt_console") ? ui(w).txt_console->viewport()
                                                           : w.findChild<QWidget *>(target);
    QMimeData data;
    data.setUrls({ url });
    const QPoint at = on->rect().center();
    // The enter comes first, as a real drag would deliver it before the drop.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(on, &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(on, &drop);
    QCOMPARE(ui(w).le_fileName->text(), taken ? url.toLocalFile() : QStringLiteral("/before.bin"));
    if (taken)
        QVERIFY(enter.isAccepted() && drop.isAccepted());
    // For a refused URL on the window, the enter itself must be refused; the other refused row
    // checks only that the field kept its text.
    if (!taken && on == &w)
        QVERIFY(!enter.isAccepted());
}

// Tab goes through the window as it reads: the port, the file, the console, the update, About.
void TestMainWindow::tabFollowsTheScreen()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    // The window must be active for the focus and key events below to reach its widgets.
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    // The port list's field holds the focus for the list.
    auto focused = [&w]() -> QString {
        QWidget *f = QApplication::focusWidget();
        // An editable combo gives its focus to its own line edit, so that child is reported as the
        // combo.
        if (f && f->parentWidget() == ui(w).ddl_comport)
            return QStringLiteral("ddl_comport");
        return f ? f->objectName() : QString();
    };
    QStringList order { focused() }; // the first choice to make
    // Twelve Tabs give thirteen entries, the last of which wraps back to the port list.
    for (int k = 0; k < 12; ++k) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.append(focused());
    }
    QCOMPARE(order, (QStringList { "ddl_comport", "btn_scan", "btn_connect", "btn_disconnect", "le_fileName",
                                   "btn_file", "txt_console", "btn_clear", "progressBar", "btn_update",
                                   "btn_cancel", "btn_about", "ddl_comport" }));
    // Tab inside the console moves on instead of typing a tab into it.
    QVERIFY(!ui(w).txt_console->toPlainText().contains('\t'));
}

void TestMainWindow::returnPressesTheFocusedButton_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    // Return, keypad Enter and Space must each press the focused button.
    QTest::newRow("Return") << int(Qt::Key_Return) << Qt::KeyboardModifiers();
    QTest::newRow("Enter") << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier);
    QTest::newRow("Space") << int(Qt::Key_Space) << Qt::KeyboardModifiers();
}

void TestMainWindow::returnPressesTheFocusedButton()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    FakePortProvider ports;
    MainWindow w(&ports);
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    w.consolePrint(QStringLiteral("a line"));
    ui(w).btn_clear->setFocus();
    QTest::keyClick(ui(w).btn_clear, Qt::Key(key), modifiers);
    // QTRY leaves room for a button that reacts on key release.
    QTRY_VERIFY(ui(w).txt_console->document()->isEmpty());
    // Once per press: Disconnect says so once.
    ui(w).btn_disconnect->setFocus();
    QTest::keyClick(ui(w).btn_disconnect, Qt::Key(key), modifiers);
    QTRY_COMPARE(consoleLines(w), QStringList { "Port was already closed" });
}

void TestMainWindow::aboutTwiceLeavesOneDialog()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    // Counts the top-level widgets named "Dialog", the About dialog's object name.
    auto dialogs = [] {
        int n = 0;
        for (QWidget *top : QApplication::topLevelWidgets())
            n += top->objectName() == QLatin1String("Dialog");
        return n;
    };
    press(ui(w).btn_about);
    QPointer<QDialog> first = aboutDialog();
    QVERIFY(first && first->isVisible());
    QVERIFY(!first->isModal());
    QCOMPARE(first->windowTitle(), QStringLiteral("About"));
    QCOMPARE(first->size(), QSize(477, 256));
    QCOMPARE(formChild<QLabel>(*first, "label")->text(), QStringLiteral("Orvik Programmer Utility"));
    QCOMPARE(formChild<QLabel>(*first, "label")->font().pointSize(), 14);
    QCOMPARE(formChild<QLabel>(*first, "label")->alignment(), Qt::AlignCenter);
    QCOMPARE(formChild<QLabel>(*first, "label_2")->text(), QStringLiteral("Version 1.0.3"));
    QCOMPARE(formChild<QLabel>(*first, "label_2")->font().pointSize(), 12);
    QCOMPARE(formChild<QLabel>(*first, "label_2")->alignment(), Qt::AlignCenter);
    QVERIFY(formChild<QLabel>(*first, "label_3")->hasScaledContents());
    QCOMPARE(formChild<QLabel>(*first, "label_3")->geometry(), QRect(180, 30, 131, 91));

    press(ui(w).btn_about);
    // The second press deletes the first dialog and shows a new one, so the guarded pointer is
    // already null.
    QVERIFY(first.isNull());
    QVERIFY(aboutDialog()->isVisible());
    QCOMPARE(dialogs(), 1);

    // Hiding does not delete it: the count stays 1 and the next press shows it again.
    aboutDialog()->reject(); // closing only hides it
    QCOMPARE(dialogs(), 1);
    press(ui(w).btn_about);
    QVERIFY(aboutDialog()->isVisible());
    QCOMPARE(dialogs(), 1);
}

// Runs the real event loop: the program must outlive the main window while About is open.
void TestMainWindow::aboutKeepsTheProgramRunningAfterTheWindowCloses()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    press(ui(w).btn_about);
    bool runningWithoutTheWindow = false;
    // Both timers run inside exec: the window closes at once, and 200 ms later the About dialog is
    // checked and closed.
    QTimer::singleShot(0, &w, [&] { w.close(); });
    QTimer::singleShot(200, &w, [&] {
        runningWithoutTheWindow = aboutDialog()->isVisible();
        aboutDialog()->close();
    });
    QTimer safety;
    safety.setSingleShot(true);
    // If the loop never ends by itself, this exits it with 1 after five seconds, failing the
    // compare instead of hanging.
    connect(&safety, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    safety.start(5000);
    QCOMPARE(QCoreApplication::exec(), 0); // ends when the dialog, the last window, closes
    QVERIFY(runningWithoutTheWindow);
}

void TestMainWindow::bothWindowsCarryTheIcon()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    press(ui(w).btn_about);
    const QIcon appIcon = QApplication::windowIcon();
    QVERIFY(!appIcon.isNull());
    // The icon file holds a single image, 255 by 255.
    QCOMPARE(appIcon.availableSizes(), QList<QSize> { QSize(255, 255) });
    // Equal cache keys show the window uses the application's icon rather than an icon loaded on
    // its own.
    QCOMPARE(w.windowIcon().cacheKey(), appIcon.cacheKey());
    QCOMPARE(aboutDialog()->windowIcon().cacheKey(), appIcon.cacheKey());
}

void TestMainWindow::imagesHaveTheirFormats_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QByteArray>("header");
    // PNG: colour type at byte 25 (6 RGBA, 3 palette) after bit depth 8 at byte 24.
    // ICO: one image, 255 x 255, 32 bits per pixel.
    QTest::newRow("banner") << ":/images/resources/logo2WEB_gray.png" << QSize(894, 214)
                            << QByteArray("\x08\x06", 2);
    QTest::newRow("about") << ":/images/resources/logoonly.png" << QSize(377, 267)
                           << QByteArray("\x08\x03", 2);
    // The icon's header is checked field by field below, so its row carries no header bytes.
    QTest::newRow("icon") << ":/images/resources/logoonly.ico" << QSize(255, 255) << QByteArray();
}

void TestMainWindow::imagesHaveTheirFormats()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(QByteArray, header);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // fromData guesses the format from the bytes, so the path's extension plays no part in reading
    // it.
    const QImage image = QImage::fromData(bytes);
    QCOMPARE(image.size(), size);
    QVERIFY(image.hasAlphaChannel());
    if (path.endsWith(QLatin1String(".png"))) {
        QCOMPARE(bytes.mid(24, 2), header);
        // A palette image can have transparency only through a tRNS chunk, which hasAlphaChannel
        // relies on here.
        if (header.at(1) == 3)
            QVERIFY(bytes.contains("tRNS"));
    } else {
        QCOMPARE(bytes.mid(0, 6), QByteArray("\0\0\1\0\1\0", 6));
        QCOMPARE(quint8(bytes.at(6)), quint8(255));
        QCOMPARE(quint8(bytes.at(7)), quint8(255));
        QCOMPARE(quint8(bytes.at(12)), quint8(32));
    }
}

// The mast's arcs once ran off the top of the pictures: the first rows, the banner's frame line
// included, hold nothing of the mark's colour.
void TestMainWindow::theArtworkStaysInsideItsFrame_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("rows"); // from the top, free of the mark
    QTest::newRow("banner") << ":/images/resources/logo2WEB_gray.png" << 12;
    QTest::newRow("about") << ":/images/resources/logoonly.png" << 4;
    QTest::newRow("icon") << ":/images/resources/logoonly.ico" << 20;
}

void TestMainWindow::theArtworkStaysInsideItsFrame()
{
    QFETCH(QString, path);
    QFETCH(int, rows);
    // Converting to ARGB32 gives every format the same pixel reading, alpha included.
    const QImage image = QImage(path).convertToFormat(QImage::Format_ARGB32);
    QVERIFY(!image.isNull());
    const QColor teal(0, 122, 135);
    int markPixels = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Only nearly opaque pixels of exactly the mark's colour count.
            if (c.alpha() < 128 || c.rgb() != teal.rgb())
                continue;
            ++markPixels;
            // The icon's ring is drawn in the same colour: only its inside counts.
            if (path.endsWith(QLatin1String(".ico")) && std::hypot(x - 127.0, y - 127.0) > 110)
                continue;
            QVERIFY2(y >= rows, qPrintable(QStringLiteral("mark at %1,%2").arg(x).arg(y)));
        }
    // At least one pixel must match, so an image without the mark's colour cannot pass by finding
    // nothing.
    QVERIFY(markPixels > 0);
}

void TestMainWindow::consolePrintFromAnotherThreadKeepsOrder()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    constexpr int count = 2000;
    JoiningThread producer([&] {
        for (int i = 0; i < count; ++i)
            w.consolePrint(QStringLiteral("line %1").arg(i));
    });
    // All 2000 lines are printed before any is checked; they can reach the console later, so the
    // block count is polled.
    producer.join();
    // An empty document already holds one block, so 2000 blocks means exactly 2000 lines with none
    // empty.
    QTRY_COMPARE(ui(w).txt_console->document()->blockCount(), count);
    const QStringList lines = consoleLines(w);
    for (int i = 0; i < count; ++i)
        QCOMPARE(lines.at(i), QStringLiteral("line %1").arg(i));
}

// The status bar's port label cuts a long name in its middle: the window keeps its width and the
// update's message keeps its room.
void TestMainWindow::aLongPortNameNeverWidensTheWindow()
{
    const QString name =
        QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0-with-a-long-tail");
    FakePortProvider ports;
    ports.names = ports.openable = QStringList { name };
    MainWindow w(&ports);
    const int width = w.width();
    press(ui(w).btn_scan);
    pressConnect(w);
    QCOMPARE(connectionText(w), "Connected: " + name);
    // The status bar's connection label, looked up by its object name.
    auto *label = formChild<QLabel>(w, "lbl_connection");
    // Lets the status bar lay out the new label text before the widths are read.
    QApplication::processEvents();
    QCOMPARE(w.width(), width);
    QVERIFY2(w.minimumSizeHint().width() <= width, qPrintable(QString::number(w.minimumSizeHint().width())));
    // The label may take at most half of the status bar, leaving the rest for the update's
    // message.
    QVERIFY2(label->width() <= w.statusBar()->width() / 2, qPrintable(QString::number(label->width())));
    QVERIFY(label->text().endsWith(QStringLiteral("long-tail")));
    // U+2026, the ellipsis, shows that the middle of the name was cut.
    QVERIFY(label->text().contains(QChar(0x2026)));
}

// Red and green as the console's background allows: light, dark and high-contrast palettes.
void TestMainWindow::coloursKeepTheirContrast_data()
{
    QTest::addColumn<QColor>("base");
    QTest::addColumn<QColor>("text");
    QTest::newRow("light") << QColor(Qt::white) << QColor(Qt::black);
    QTest::newRow("dark") << QColor(0x1e, 0x1e, 0x1e) << QColor(0xdd, 0xdd, 0xdd);
    QTest::newRow("dark blue-grey") << QColor(0x2b, 0x30, 0x3b) << QColor(0xee, 0xee, 0xee);
    QTest::newRow("high contrast") << QColor(Qt::black) << QColor(Qt::white);
    QTest::newRow("mid grey") << QColor(0x80, 0x80, 0x80) << QColor(Qt::black);
}

void TestMainWindow::coloursKeepTheirContrast()
{
    QFETCH(QColor, base);
    QFETCH(QColor, text);
    const QPalette before = QApplication::palette();
    QPalette palette = before;
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::Text, text);
    // Set application-wide before the window exists, so the window is built with this palette.
    QApplication::setPalette(palette);
    {
        FakePortProvider ports;
        MainWindow w(&ports);
        const QColor console = ui(w).txt_console->palette().color(QPalette::Base);
        QCOMPARE(console, base);
        // 4.5 to 1 is the contrast WCAG asks of normal text; both colours are read while this
        // row's palette is set.
        QVERIFY2(contrastRatio(failureColour(), console) >= 4.5, qPrintable(failureColour().name()));
        QVERIFY2(contrastRatio(successColour(), console) >= 4.5, qPrintable(successColour().name()));
        // Still red and green, not two greys.
        QVERIFY(failureColour().hslHue() < 20 || failureColour().hslHue() > 340);
        QVERIFY(successColour().hslHue() > 90 && successColour().hslHue() < 160);
        // No scan was made, so the list is empty and Connect fails with a failure line.
        pressConnect(w); // nothing to open: a failure line
        QCOMPARE(colourOf(w, "Error. Unable to open port"), failureColour());
        if (base == QColor(Qt::white)) {
            // The light theme keeps the colours it always had.
            QCOMPARE(failureColour(), QColor(0xb0, 0x1c, 0x1c));
            QCOMPARE(successColour(), QColor(0x1a, 0x7f, 0x2e));
        }
    }
    QApplication::setPalette(before);
}

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
