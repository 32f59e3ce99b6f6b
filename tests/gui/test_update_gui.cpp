// Whole updates through the window's buttons, against the simulated radio on a pseudo-terminal.
#include "colours.h"
#include "mainwindow.h"
#include "simrunner.h"
#include "support/capture.h"
#include "support/endings.h"
#include "support/fakeport.h"
#include "support/images.h"
#include "support/radios.h"
#include "support/radioserver.h"
#include "support/simprocess.h"
#include "update/firmwareimage.h"
#include "windowdriver.h"
#include "words/imagewords.h"

#include <QMessageBox>
#include <QSemaphore>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <functional>
#include <utility>

namespace {

const QStringList transferLines { "File size: 600 bytes", "Erasing flash...",          "Flash erased",
                                  "Address set",          "Downloading program...",    "Program flashed!",
                                  "Checking program...",  "Program flashed correctly!" };

// A window connected to a simulated radio, with an image file chosen.
struct WindowRig {
    explicit WindowRig(
        const RadioOptions &radio, int imageSize = 600,
        PauseFunction pause = [](std::chrono::milliseconds, SerialPort &, const StopToken &) {})
        : sim(radio), image(imageOf(imageSize)), window(&ports, std::move(pause))
    {
        sim.start();
        ports.names = ports.real = QStringList { sim.portPath() };
        ui(window).le_fileName->setText(writeFile(dir.filePath(QStringLiteral("firmware.bin")), image));
        press(ui(window).btn_scan);
        pressConnect(window);
        window.clearConsole();
    }
    bool finished() { return consoleLines(window).contains("Finished"); }
    // What the transfer prints, after the line that names the file it read.
    QStringList transfer() const
    {
        return QStringList { firmwareFileLine(readFirmwareFile(window.selectedFileName())) } + transferLines;
    }

    QTemporaryDir dir;
    SimRunner sim;
    QByteArray image;
    FakePortProvider ports;
    MainWindow window;
};

// A window on the AT path whose 5 s wait lasts until the test opens the gate.
struct HeldStation {
    HeldStation()
        : station(atRadio(), 600,
                  [this](std::chrono::milliseconds, SerialPort &, const StopToken &) { gate.acquire(); })
    {
    }
    ~HeldStation() { gate.release(); } // never leave the job waiting
    static RadioOptions atRadio()
    {
        RadioOptions o;
        o.handoverDelay = 0;
        return o;
    }
    bool waiting() { return consoleLines(station.window).contains("Enabling bootlader"); }

    QSemaphore gate;
    WindowRig station;
};

// What the next question box showed, once it has been answered.
struct Question {
    QString text;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    bool asked = false;
};

// Answers the next question box with `answer` as soon as it is shown.
std::shared_ptr<Question> answerNextQuestion(QMessageBox::StandardButton answer)
{
    auto seen = std::make_shared<Question>();
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, seen, answer] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        seen->text = box->text();
        seen->defaultButton = box->standardButton(box->defaultButton());
        seen->asked = true;
        box->button(answer)->click();
        timer->deleteLater();
    });
    timer->start();
    return seen;
}

using StopAction = std::function<void(MainWindow &)>;

// The window's own pool, every thread of it held until this goes: what the window starts on it
// meanwhile (the file's reading) waits its turn.
class HeldPool {
public:
    explicit HeldPool(MainWindow &w) : pool_(w.findChild<QThreadPool *>())
    {
        QVERIFY(pool_);
        threads_ = pool_->maxThreadCount();
        for (int k = 0; k < threads_; ++k)
            pool_->start([this] { gate_.acquire(); });
    }
    ~HeldPool() { release(); }
    void release() { gate_.release(std::exchange(threads_, 0)); }

private:
    QThreadPool *pool_;
    int threads_ = 0;
    QSemaphore gate_;
};

} // namespace

Q_DECLARE_METATYPE(StopAction)
Q_DECLARE_METATYPE(RadioServer::Protocol)

class TestUpdateGui : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { Q_INIT_RESOURCE(images); }
    void fullUpdateOnTheAtPath();
    void bootloaderPathSendsNoReboot();
    void buttonsAreDisabledWhileTheJobRuns();
    void clearDuringAJobKeepsLaterLines();
    void unplugMidTransferEndsCleanly();
    void preconditionFailureStillFinishes();
    void closingTheProgramMidUpdateWaitsForTheJob();
    void stopBeforeTheEraseLeavesTheRadioAsItWas_data();
    void stopBeforeTheEraseLeavesTheRadioAsItWas();
    void closeDuringAnUpdateAsksFirst();
    void theQuestionFollowsTheUpdate();
    void aSecondReturnNeverStopsTheUpdate();
    void aPassTellsTheTimeLeft();
    void aRestartWithoutAnAnswerIsNotClaimed();
    void theRadioIsRememberedPerPort();
    void theQuestionIsWithdrawnWhenTheUpdateEnds();
    void theWaitCountsDown();
    void aTypedNetworkNameIsFlashed_data();
    void aTypedNetworkNameIsFlashed();
    void cancelDuringTheOpenGivesUpAtOnce();
    void theUpdateBeginsOnceTheFileIsRead();
    void aStopWhileTheFileIsReadSendsNothing_data();
    void aStopWhileTheFileIsReadSendsNothing();
};

// The one test with the real 5 s wait for the radio's bootloader.
void TestUpdateGui::fullUpdateOnTheAtPath()
{
    RadioOptions radio;
    radio.handoverDelay = 0.5;
    WindowRig s(radio, 600, {});
    QSignalSpy bar(ui(s.window).progressBar, &QProgressBar::valueChanged);
    QStringList barTexts;
    connect(ui(s.window).progressBar, &QProgressBar::valueChanged,
            [&] { barTexts.append(ui(s.window).progressBar->text()); });
    QSignalSpy status(s.window.statusBar(), &QStatusBar::messageChanged);
    press(ui(s.window).btn_update);
    QCOMPARE(ui(s.window).progressBar->value(), 0);
    QCOMPARE(connectionText(s.window), "Connected: " + s.sim.portPath()); // while the update holds it
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 15000);
    QCOMPARE(consoleLines(s.window), QStringList({ "Updating firmware...", "Try AT Command mode",
                                                   "Entered AT Command mode", "Enabling bootlader" }) +
                                         s.transfer() +
                                         QStringList({ "Device reboot", Ending::restarted, "Finished" }));
    QCOMPARE(ui(s.window).progressBar->value(), 100);
    QList<int> values;
    for (const auto &args : bar)
        values.append(args.at(0).toInt());
    QCOMPARE(values, (QList<int> { 41, 82, 100, 0, 41, 82, 100 })); // 0 at the start was already there
    // The second run from 0 is the read-back, and says so.
    QCOMPARE(barTexts, (QStringList { "Writing 41%", "Writing 82%", "Writing 100%", "Verifying 0%",
                                      "Verifying 41%", "Verifying 82%", "Verifying 100%" }));

    // Each phase once, the wait's seconds counting down (how many show depends on the clock).
    QStringList messages;
    for (const auto &args : status)
        messages.append(args.at(0).toString());
    QStringList waits, phases;
    for (const QString &m : messages)
        (m.startsWith("Waiting for the bootloader: ") ? waits : phases).append(m);
    QVERIFY2(!waits.isEmpty() && waits.first() == "Waiting for the bootloader: 5 s",
             qPrintable(messages.join('|')));
    for (int k = 1; k < waits.size(); ++k)
        QVERIFY2(waits[k].section(' ', -2, -2).toInt() < waits[k - 1].section(' ', -2, -2).toInt(),
                 qPrintable(messages.join('|')));
    QCOMPARE(phases, (QStringList { "Reading the firmware file", "Looking for the radio",
                                    "Looking for the radio", "Erasing the flash", "Writing the image",
                                    "Verifying the image", "Update verified" }));
    QCOMPARE(connectionText(s.window), "Connected: " + s.sim.portPath());
    // The colour says it too, on the outcome's line only.
    QCOMPARE(colourOf(s.window, Ending::restarted), successColour());
    QCOMPARE(colourOf(s.window, "Device reboot"), QColor());
    QCOMPARE(colourOf(s.window, "Finished"), QColor());
    // The bar ends in the outcome's words and colour, until the next radio is connected.
    QProgressBar *progress = ui(s.window).progressBar;
    QCOMPARE(progress->text(), QStringLiteral("Verified"));
    QCOMPARE(progress->palette().color(QPalette::Highlight), successColour());
    QCOMPARE(progress->accessibleDescription(), QStringLiteral("Update ended: Verified"));
    press(ui(s.window).btn_disconnect);
    pressConnect(s.window);
    QCOMPARE(progress->value(), 0);
    QCOMPARE(progress->text(), QStringLiteral("0%"));
    QCOMPARE(progress->palette().color(QPalette::Highlight), QPalette().color(QPalette::Highlight));
    s.sim.stopAndWait();
    QCOMPARE(s.sim.model().writtenImage(), s.image);
    QCOMPARE(s.sim.model().mode(), RadioModel::Mode::Firmware); // rebooted
}

void TestUpdateGui::bootloaderPathSendsNoReboot()
{
    WindowRig s(bootloaderRadio());
    press(ui(s.window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 10000);
    QCOMPARE(consoleLines(s.window),
             QStringList({ "Updating firmware...", "Try AT Command mode", "Try bootloader mode" }) +
                 s.transfer() + QStringList({ Ending::inBootloader, "Finished" }));
    s.sim.stopAndWait();
    QCOMPARE(s.sim.model().mode(), RadioModel::Mode::Bootloader);
    QCOMPARE(s.sim.model().writtenImage(), s.image);
}

void TestUpdateGui::buttonsAreDisabledWhileTheJobRuns()
{
    RadioOptions radio = bootloaderRadio();
    radio.eraseDelay = 0.5;
    WindowRig s(radio);
    MainWindow &w = s.window;
    press(ui(w).btn_update);
    for (QWidget *b : std::initializer_list<QWidget *> {
             ui(w).btn_update, ui(w).btn_connect, ui(w).btn_disconnect, ui(w).btn_file, ui(w).le_fileName })
        QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    for (QPushButton *b : { ui(w).btn_cancel, ui(w).btn_clear, ui(w).btn_scan, ui(w).btn_about })
        QVERIFY(b->isEnabled());
    // The file is the update's: neither Select file nor a drop changes it.
    const QString file = ui(w).le_fileName->text();
    w.searchFile();
    QCOMPARE(ui(w).le_fileName->text(), file);
    // A new list during the job still shows the port the job is using.
    s.ports.names = QStringList { "/dev/ttyS0", s.sim.portPath() };
    press(ui(w).btn_scan);
    QCOMPARE(ui(w).ddl_comport->currentText(), s.sim.portPath());
    // Called directly, the guarded handlers still refuse to touch the port or start a second job.
    w.disconnectCOM();
    w.connectCOM();
    w.updateFirmwareThread();
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 10000);
    QCOMPARE(consoleLines(w).count("Updating firmware..."), 1);
    QVERIFY(!consoleLines(w).contains("Port closed"));
    for (QWidget *b : std::initializer_list<QWidget *> {
             ui(w).btn_update, ui(w).btn_connect, ui(w).btn_disconnect, ui(w).btn_file, ui(w).le_fileName })
        QVERIFY(b->isEnabled());
    QCOMPARE(consoleLines(w).mid(consoleLines(w).size() - 3),
             (QStringList { "Program flashed correctly!", Ending::inBootloader, "Finished" }));
}

void TestUpdateGui::clearDuringAJobKeepsLaterLines()
{
    RadioOptions radio = bootloaderRadio();
    radio.eraseDelay = 0.5;
    WindowRig s(radio);
    press(ui(s.window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(consoleLines(s.window).contains("Erasing flash..."), 5000);
    press(ui(s.window).btn_clear);
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 10000);
    QCOMPARE(consoleLines(s.window).first(), QStringLiteral("Flash erased"));
    QCOMPARE(consoleLines(s.window).size(), 8);
}

void TestUpdateGui::unplugMidTransferEndsCleanly()
{
    RadioOptions radio = bootloaderRadio();
    radio.unplugAfter = 4; // sync, erase, address, first chunk; the second chunk pulls the cable
    WindowRig s(radio);
    StreamCapture err(2);
    press(ui(s.window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 10000);
    const QString written = err.text();
    // Standard error says it as orvik-flash does, in words: no type of the program's.
    QVERIFY2(QRegularExpression("^orvik-programmer: the device failed: [^ ]+: [a-z]+: device disconnected\n$")
                 .match(written)
                 .hasMatch(),
             qPrintable(written + consoleLines(s.window).join('|')));
    // No outcome but a verified image looks like one: the reason shows, the bar stays short.
    // The failed device's port is closed, so that Connect opens it afresh.
    QTRY_COMPARE(
        consoleLines(s.window).mid(consoleLines(s.window).size() - 5),
        (QStringList { "Downloading program...", "Error. The radio's port failed: device disconnected",
                       Ending::erasedAfterDeviceFailureInWindow, "Finished", "Port closed" }));
    QCOMPARE(ui(s.window).progressBar->value(), 41);
    QCOMPARE(ui(s.window).progressBar->text(), QStringLiteral("Failed while writing at 41%"));
    QCOMPARE(ui(s.window).progressBar->palette().color(QPalette::Highlight), failureColour());
    QCOMPARE(colourOf(s.window, "Error. The radio's port failed: device disconnected"), failureColour());
    QCOMPARE(colourOf(s.window, Ending::erasedAfterDeviceFailureInWindow), failureColour());
    QCOMPARE(statusText(s.window), QStringLiteral("Update failed: the radio's port failed"));
    QCOMPARE(connectionText(s.window), QStringLiteral("Not connected"));
    QVERIFY(s.window.port() && !s.window.port()->isOpen());

    // The window is usable again: a new radio connects.
    s.window.clearConsole();
    press(ui(s.window).btn_disconnect);
    SimRunner second(bootloaderRadio());
    second.start();
    s.ports.names = s.ports.real = QStringList { second.portPath() };
    press(ui(s.window).btn_scan);
    pressConnect(s.window);
    press(ui(s.window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 10000);
    const QStringList lines = consoleLines(s.window);
    QCOMPARE(lines.first(), QStringLiteral("Port was already closed"));
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList { "Program flashed correctly!", Ending::inBootloader, "Finished" }));
}

void TestUpdateGui::preconditionFailureStillFinishes()
{
    FakePortProvider ports;
    MainWindow w(&ports);
    ui(w).progressBar->setValue(37);
    press(ui(w).btn_update);
    QTRY_COMPARE(consoleLines(w), (QStringList { "Updating firmware...",
                                                 "Error. Connect to serial port and select a file first",
                                                 Ending::notReached, "Finished" }));
    QCOMPARE(ui(w).progressBar->value(), 0);
}

void TestUpdateGui::closingTheProgramMidUpdateWaitsForTheJob()
{
    RadioOptions radio = bootloaderRadio();
    radio.eraseDelay = 1.0;
    SimRunner sim(radio);
    sim.start();
    QTemporaryDir dir;
    const QString image = writeFile(dir.filePath(QStringLiteral("firmware.bin")), imageOf(600));
    FakePortProvider ports;
    ports.names = ports.real = QStringList { sim.portPath() };
    auto window = std::make_unique<MainWindow>(&ports);
    ui(*window).le_fileName->setText(image);
    press(ui(*window).btn_scan);
    pressConnect(*window);
    press(ui(*window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(consoleLines(*window).contains("Erasing flash..."), 5000);
    window.reset(); // as when the event loop returns: stop at the next stop point, then wait
    sim.stopAndWait();
    // The job ran on to its stop point, the address after the erase, and wrote nothing.
    QCOMPARE(sim.model().bootloaderFrames(), 3);
}

// The flash is erased only when the update is going to write it: a stop requested before the
// erase (Cancel, a confirmed close, the program's end) leaves the radio as it was.
void TestUpdateGui::stopBeforeTheEraseLeavesTheRadioAsItWas_data()
{
    QTest::addColumn<StopAction>("stop");
    QTest::addColumn<bool>("windowStays");
    QTest::addColumn<int>("quitCode"); // -1: the program goes on
    QTest::newRow("Cancel") << StopAction([](MainWindow &w) { press(ui(w).btn_cancel); }) << true << -1;
    QTest::newRow("close, confirmed") << StopAction([](MainWindow &w) {
        answerNextQuestion(QMessageBox::Yes);
        w.close();
    }) << false << -1;
    QTest::newRow("program end") << StopAction([](MainWindow &w) { w.endProgram(143); }) << true << 143;
}

void TestUpdateGui::stopBeforeTheEraseLeavesTheRadioAsItWas()
{
    QFETCH(StopAction, stop);
    QFETCH(bool, windowStays);
    QFETCH(int, quitCode);
    HeldStation held;
    MainWindow &w = held.station.window;
    QSignalSpy quit(&w, &MainWindow::readyToQuit);
    press(ui(w).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(held.waiting(), 5000);
    stop(w);
    QVERIFY(w.isVisible()); // nothing ends before the job has
    QVERIFY(quit.isEmpty());
    held.gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(held.station.finished(), 10000);
    QCOMPARE(consoleLines(w).mid(consoleLines(w).size() - 5),
             (QStringList { "Enabling bootlader", "Stopping firmware update...",
                            "Error. Update stopped before the flash was erased",
                            Ending::untouchedInBootloader, "Finished" }));
    QTRY_COMPARE(w.isVisible(), windowStays);
    QCOMPARE(quit.isEmpty() ? -1 : quit.first().first().toInt(), quitCode);
    QCOMPARE(ui(w).progressBar->value(), 0);
    held.station.sim.stopAndWait();
    QCOMPARE(held.station.sim.model().bootloaderFrames(), 0); // the wait ends the update: no sync
}

void TestUpdateGui::closeDuringAnUpdateAsksFirst()
{
    HeldStation held;
    MainWindow &w = held.station.window;
    press(ui(w).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(held.waiting(), 5000);

    auto declined = answerNextQuestion(QMessageBox::No);
    w.close();
    QVERIFY(declined->asked);
    QCOMPARE(declined->defaultButton, QMessageBox::No); // a stray Enter keeps the update
    // AT&UPDATE has been taken: the radio is in its bootloader, not as it was.
    QVERIFY2(declined->text.contains("switched to its bootloader"), qPrintable(declined->text));
    QVERIFY(!declined->text.contains("as it was"));
    QVERIFY(w.isVisible());
    held.gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(held.station.finished(), 10000);
    QVERIFY(!consoleLines(w).contains("Stopping firmware update..."));
    QCOMPARE(consoleLines(w).mid(consoleLines(w).size() - 4),
             (QStringList { "Program flashed correctly!", "Device reboot", Ending::restarted, "Finished" }));
    QCOMPARE(ui(w).progressBar->value(), 100);

    // Once the erase is sent, the question says where the radio will be left.
    RadioOptions slowErase = bootloaderRadio();
    slowErase.eraseDelay = 1.0;
    WindowRig later(slowErase);
    press(ui(later.window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(consoleLines(later.window).contains("Erasing flash..."), 5000);
    auto confirmed = answerNextQuestion(QMessageBox::Yes);
    later.window.close();
    QVERIFY(confirmed->text.contains("bootloader"));
    QTRY_VERIFY_WITH_TIMEOUT(!later.window.isVisible(), 10000);
    QVERIFY(consoleLines(later.window).contains("Error while setting memory address"));
}

// The question open from the wait to the erase: its text says at each moment what Yes does.
void TestUpdateGui::theQuestionFollowsTheUpdate()
{
    RadioOptions radio = HeldStation::atRadio();
    radio.eraseDelay = 1.0;
    QSemaphore gate;
    WindowRig s(radio, 600,
                [&gate](std::chrono::milliseconds, SerialPort &, const StopToken &) { gate.acquire(); });
    MainWindow &w = s.window;
    press(ui(w).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(consoleLines(w).contains("Enabling bootlader"), 5000);
    QStringList texts;
    QTimer watcher;
    watcher.setInterval(10);
    connect(&watcher, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        if (texts.isEmpty() || texts.last() != box->text())
            texts.append(box->text());
        if (texts.size() == 1)
            gate.release(); // the wait ends under the open question
        else if (box->text().contains("has been erased"))
            box->button(QMessageBox::Yes)->click();
    });
    watcher.start();
    w.close();
    QVERIFY2(texts.size() >= 2, qPrintable(texts.join("\n--\n")));
    QVERIFY(texts.first().contains("switched to its bootloader"));
    QVERIFY(texts.last().contains("The flash has been erased"));
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 10000);
    const QStringList lines = consoleLines(w);
    QCOMPARE(lines.mid(lines.size() - 4),
             (QStringList { "Error while setting memory address", Ending::stoppedDuring("erase"),
                            Ending::erasedInWindow, "Finished" }));
    QCOMPARE(colourOf(w, Ending::stoppedDuring("erase")), failureColour());
    QCOMPARE(ui(w).progressBar->text(), QStringLiteral("Stopped"));
    QCOMPARE(ui(w).progressBar->palette().color(QPalette::Highlight), failureColour());
}

// Return on Update starts it; the focus does not fall onto Cancel, so another Return stops nothing.
void TestUpdateGui::aSecondReturnNeverStopsTheUpdate()
{
    HeldStation held;
    MainWindow &w = held.station.window;
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    ui(w).btn_update->setFocus();
    QTest::keyClick(ui(w).btn_update, Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(held.waiting(), 5000);
    QWidget *focused = QApplication::focusWidget();
    QVERIFY(focused != ui(w).btn_cancel);
    QCOMPARE(focused, static_cast<QWidget *>(ui(w).progressBar));
    QTest::keyClick(focused, Qt::Key_Return);
    held.gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(held.station.finished(), 10000);
    QVERIFY(!consoleLines(w).contains("Stopping firmware update..."));
    QCOMPARE(statusText(w), QStringLiteral("Update verified"));
}

// On a slow line the bar tells, once the pass has a pace, how long it will still take.
void TestUpdateGui::aPassTellsTheTimeLeft()
{
    SimProcess radio({ "--bootloader", "--baud-pace", "19200" });
    QVERIFY(!radio.port.isEmpty());
    QTemporaryDir dir;
    FakePortProvider ports;
    ports.names = ports.real = QStringList { radio.port };
    MainWindow w(&ports);
    ui(w).le_fileName->setText(writeFile(dir.filePath("firmware.bin"), imageOf(8 * 1024)));
    press(ui(w).btn_scan);
    pressConnect(w);
    QStringList texts;
    connect(ui(w).progressBar, &QProgressBar::valueChanged, [&] { texts.append(ui(w).progressBar->text()); });
    press(ui(w).btn_update);
    const QRegularExpression timeLeft(QStringLiteral("^Writing \\d+%, about \\d+ s left$"));
    QTRY_VERIFY_WITH_TIMEOUT(!texts.filter(timeLeft).isEmpty(), 15000);
    press(ui(w).btn_cancel); // enough seen: the next chunk ends it
    QTRY_VERIFY_WITH_TIMEOUT(consoleLines(w).contains("Finished"), 15000);
    // The first values come before the pass has a pace, and say only the percentage.
    QVERIFY2(QRegularExpression(QStringLiteral("^Writing \\d+%$")).match(texts.first()).hasMatch(),
             qPrintable(texts.join('|')));
    const int left = texts.filter(timeLeft).first().section(' ', 3, 3).toInt();
    QVERIFY2(left >= 1 && left < 60, qPrintable(texts.join('|')));
}

// The radio takes the image but never answers the restart: the window does not say it restarted.
void TestUpdateGui::aRestartWithoutAnAnswerIsNotClaimed()
{
    RadioOptions radio = HeldStation::atRadio();
    radio.silentAfter = 10; // sync, erase, address, three chunks, address, three reads
    WindowRig s(radio);
    press(ui(s.window).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 15000);
    const QStringList lines = consoleLines(s.window);
    QCOMPARE(lines.mid(lines.size() - 3),
             (QStringList { "Device reboot",
                            "The radio holds the new image, verified; the restart was requested; the radio "
                            "did not confirm it.",
                            "Finished" }));
}

// After a pulled cable the port is closed; an Update then does not reach the radio and says so,
// with what the last update on that port left it as. Disconnect and Connect keep that memory.
void TestUpdateGui::theRadioIsRememberedPerPort()
{
    RadioOptions radio = bootloaderRadio();
    radio.unplugAfter = 4;
    WindowRig s(radio);
    MainWindow &w = s.window;
    press(ui(w).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(consoleLines(w).contains("Port closed"), 10000);
    w.clearConsole();
    press(ui(w).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 10000);
    const QString port = s.sim.portPath();
    QCOMPARE(consoleLines(w),
             (QStringList { "Updating firmware...", "Error. Connect to serial port and select a file first",
                            Ending::notReached,
                            QStringLiteral("The last update on %1 left it in its bootloader with its flash "
                                           "erased.")
                                .arg(port),
                            "Finished" }));
    // Another port knows nothing of it.
    w.clearConsole();
    ui(w).ddl_comport->setEditText(QStringLiteral("/dev/ttyNOSUCH"));
    press(ui(w).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 10000);
    QVERIFY2(!consoleLines(w).join('\n').contains("The last update"), qPrintable(consoleLines(w).join('\n')));
}

// The update ends while the close question is open: the question goes, the window stays on the
// outcome, and nothing is stopped.
void TestUpdateGui::theQuestionIsWithdrawnWhenTheUpdateEnds()
{
    HeldStation held;
    MainWindow &w = held.station.window;
    press(ui(w).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(held.waiting(), 5000);
    bool asked = false;
    QTimer watcher;
    watcher.setInterval(10);
    connect(&watcher, &QTimer::timeout, [&] {
        if (!asked && qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            asked = true;
            held.gate.release(); // the update runs to its end under the open question
        }
    });
    watcher.start();
    // Should the question stay, it is answered Yes after a while, and the window closes.
    QTimer stale;
    stale.setSingleShot(true);
    connect(&stale, &QTimer::timeout, [] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
            box->button(QMessageBox::Yes)->click();
    });
    stale.start(20000);
    w.close(); // returns once the question has gone
    QVERIFY(asked);
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(held.station.finished());
    QVERIFY(w.isVisible());
    QVERIFY(!consoleLines(w).contains("Stopping firmware update..."));
    QCOMPARE(statusText(w), QStringLiteral("Update verified"));
    QCOMPARE(ui(w).progressBar->value(), 100);
}

// However long the radio takes, the status bar counts the wait down once a second, to 1 s.
void TestUpdateGui::theWaitCountsDown()
{
    HeldStation held;
    MainWindow &w = held.station.window;
    QSignalSpy status(w.statusBar(), &QStatusBar::messageChanged);
    press(ui(w).btn_update);
    QTRY_COMPARE_WITH_TIMEOUT(statusText(w), QStringLiteral("Waiting for the bootloader: 1 s"), 10000);
    // The bar is busy, not stuck at 0%, and says what it waits for.
    QProgressBar *bar = ui(w).progressBar;
    QCOMPARE(bar->maximum(), 0);
    QCOMPARE(bar->format(), QStringLiteral("Waiting for the bootloader: 1 s"));
    QCOMPARE(bar->accessibleDescription(), QStringLiteral("Waiting for the bootloader: 1 s"));
    QStringList waits;
    for (const auto &args : status)
        waits.append(args.at(0).toString());
    QCOMPARE(waits.mid(0, 3), (QStringList { "Reading the firmware file", "Looking for the radio",
                                             "Waiting for the bootloader: 5 s" }));
    for (int k = 3; k < waits.size(); ++k)
        QVERIFY2(waits[k].section(' ', -2, -2).toInt() < waits[k - 1].section(' ', -2, -2).toInt(),
                 qPrintable(waits.join('|')));
    held.gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(held.station.finished(), 10000);
    QCOMPARE(statusText(w), QStringLiteral("Update verified"));
}

// A name the scan cannot find, typed into the port list, opens and updates like a listed one.
void TestUpdateGui::aTypedNetworkNameIsFlashed_data()
{
    QTest::addColumn<RadioServer::Protocol>("protocol");
    QTest::newRow("raw TCP") << RadioServer::Protocol::Raw;
    QTest::newRow("RFC 2217") << RadioServer::Protocol::Rfc2217;
}

void TestUpdateGui::aTypedNetworkNameIsFlashed()
{
    QFETCH(RadioServer::Protocol, protocol);
    RadioServer server(protocol, bootloaderRadio());
    QTemporaryDir dir;
    const QByteArray image = imageOf(600);
    FakePortProvider ports;
    ports.real = QStringList { server.url() };
    MainWindow w(&ports);
    ui(w).le_fileName->setText(writeFile(dir.filePath(QStringLiteral("firmware.bin")), image));
    QTest::keyClicks(ui(w).ddl_comport, server.url());
    QCOMPARE(ui(w).ddl_comport->count(), 0); // typed, not added to the list
    pressConnect(w);
    QCOMPARE(consoleLines(w), (QStringList { server.url(), "Connected" }));
    QCOMPARE(connectionText(w), "Connected: " + server.url());
    press(ui(w).btn_update);
    QTRY_VERIFY_WITH_TIMEOUT(consoleLines(w).contains("Finished"), 10000);
    QCOMPARE(consoleLines(w).mid(consoleLines(w).size() - 3),
             (QStringList { "Program flashed correctly!", Ending::inBootloader, "Finished" }));
    QCOMPARE(server.writtenImage(), image);
}

// A server that never answers holds up neither the window nor Cancel.
void TestUpdateGui::cancelDuringTheOpenGivesUpAtOnce()
{
    RadioServer stalled(RadioServer::Protocol::Rfc2217, bootloaderRadio(), false);
    FakePortProvider ports;
    ports.real = QStringList { stalled.url() };
    MainWindow w(&ports);
    ui(w).ddl_comport->setEditText(stalled.url());
    press(ui(w).btn_connect);
    QVERIFY(w.portOpening()); // the press has returned with the opening under way
    QCOMPARE(statusText(w), "Opening " + stalled.url());
    for (QPushButton *b : { ui(w).btn_update, ui(w).btn_connect, ui(w).btn_disconnect })
        QVERIFY(!b->isEnabled());
    press(ui(w).btn_cancel);
    QTRY_VERIFY(!w.portOpening());
    QCOMPARE(consoleLines(w), (QStringList { "Stopping firmware update...", "Error. Unable to open port",
                                             "Stopped before the port was opened" }));
    QCOMPARE(connectionText(w), QStringLiteral("Not connected"));
    QVERIFY(!w.port());
    for (QPushButton *b : { ui(w).btn_update, ui(w).btn_connect, ui(w).btn_disconnect })
        QVERIFY(b->isEnabled());
}

// The file is read on the window's pool: Update returns at once, with the buttons as during an
// update, and the radio is addressed only once the reading is there.
void TestUpdateGui::theUpdateBeginsOnceTheFileIsRead()
{
    WindowRig s(bootloaderRadio());
    MainWindow &w = s.window;
    HeldPool held(w);
    press(ui(w).btn_update);
    QCOMPARE(statusText(w), QStringLiteral("Reading the firmware file"));
    QCOMPARE(ui(w).progressBar->maximum(), 0); // busy, with what it waits for
    QCOMPARE(ui(w).progressBar->format(), QStringLiteral("Reading the firmware file\u2026"));
    QCOMPARE(ui(w).progressBar->accessibleDescription(), QStringLiteral("Reading the firmware file\u2026"));
    for (QWidget *b : std::initializer_list<QWidget *> {
             ui(w).btn_update, ui(w).btn_connect, ui(w).btn_disconnect, ui(w).btn_file, ui(w).le_fileName })
        QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    QVERIFY(ui(w).btn_cancel->isEnabled());
    QCOMPARE(connectionText(w), "Connected: " + s.sim.portPath());
    // The window is the user's meanwhile.
    press(ui(w).btn_about);
    QTRY_VERIFY(aboutDialog() && aboutDialog()->isVisible());
    aboutDialog()->reject();
    QVERIFY(consoleLines(w).isEmpty());
    held.release();
    QTRY_VERIFY_WITH_TIMEOUT(s.finished(), 10000);
    QCOMPARE(consoleLines(w),
             QStringList({ "Updating firmware...", "Try AT Command mode", "Try bootloader mode" }) +
                 s.transfer() + QStringList({ Ending::inBootloader, "Finished" }));
    s.sim.stopAndWait();
    QCOMPARE(s.sim.model().writtenImage(), s.image);
}

// Cancel, a confirmed close or the program's end while the file is read: the update ends before it
// began, and nothing reaches the port.
void TestUpdateGui::aStopWhileTheFileIsReadSendsNothing_data()
{
    QTest::addColumn<StopAction>("stop");
    QTest::addColumn<bool>("windowStays");
    QTest::addColumn<int>("quitCode"); // -1: the program goes on
    QTest::newRow("Cancel") << StopAction([](MainWindow &w) { press(ui(w).btn_cancel); }) << true << -1;
    QTest::newRow("close, confirmed") << StopAction([](MainWindow &w) {
        auto seen = answerNextQuestion(QMessageBox::Yes);
        w.close();
        QVERIFY(seen->asked);
        QVERIFY2(seen->text.contains("still being read: nothing has been sent to the radio"),
                 qPrintable(seen->text));
    }) << false << -1;
    QTest::newRow("program end") << StopAction([](MainWindow &w) { w.endProgram(143); }) << true << 143;
}

void TestUpdateGui::aStopWhileTheFileIsReadSendsNothing()
{
    QFETCH(StopAction, stop);
    QFETCH(bool, windowStays);
    QFETCH(int, quitCode);
    QTemporaryDir dir;
    FakePortProvider ports;
    ports.names = ports.openable = QStringList { "/dev/ttyA" };
    MainWindow w(&ports);
    QSignalSpy quit(&w, &MainWindow::readyToQuit);
    ui(w).le_fileName->setText(writeFile(dir.filePath(QStringLiteral("firmware.bin")), imageOf(600)));
    press(ui(w).btn_scan);
    pressConnect(w);
    w.clearConsole();
    HeldPool held(w);
    press(ui(w).btn_update);
    stop(w);
    QTRY_VERIFY(consoleLines(w).contains("Finished"));
    QCOMPARE(consoleLines(w),
             (QStringList { "Stopping firmware update...", Ending::notReached, "Finished" }));
    QCOMPARE(w.lastOutcome()->kind, UpdateOutcome::Kind::Stopped);
    QCOMPARE(statusText(w), QStringLiteral("Update stopped: the radio is unchanged"));
    QCOMPARE(ui(w).progressBar->text(), QStringLiteral("Stopped"));
    QTRY_COMPARE(w.isVisible(), windowStays);
    QCOMPARE(quit.isEmpty() ? -1 : quit.first().first().toInt(), quitCode);
    // The port is the window's again, untouched.
    QVERIFY(w.port() && w.port()->isOpen());
    QVERIFY(ports.lastOpened->ops.isEmpty());
    QVERIFY(ui(w).btn_update->isEnabled());
}

QTEST_MAIN(TestUpdateGui)
#include "test_update_gui.moc"
