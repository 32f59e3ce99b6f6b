// orvik-line's window offscreen, against simulated radios that appear and vanish in this test's own
// runtime folder: each radio's row and record, the tally, Start and Stop, the close question, the
// image chosen before Start, the cues, the colours in a light and a dark palette, the keyboard,
// and the captions at the screen's density (test_line_144 and _192 run captionsFit there).
#include "linewindow.h"
#include "radiorow.h"

#include "desktop/contrast.h"
#include "records/recordchoice.h"
#include "support/endings.h"
#include "support/folders.h"
#include "support/images.h"
#include "support/lockholder.h"
#include "support/simprocess.h"
#include "words/words.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <memory>

namespace {

using namespace std::chrono_literals;

// Only the simulators: the machine's own ports are never touched.
const QStringList kSimulators { QStringLiteral("*/simulated-radio-*") };

// Builds the options each test starts its line with: the image path, the match list that limits
// the line to simulator ports, and a 100 ms interval. Given a record path, it opens the record's
// sink first and ends the whole run with qFatal if that fails, so no test runs without a record it
// asked for. The sink is moved into the options, so each call gives options holding a sink of
// their own.
LineWindow::Options lineOptions(const QString &firmware, const QString &record = {})
{
    LineWindow::Options options;
    options.firmware = firmware;
    options.match = kSimulators;
    options.interval = 100ms;
    if (!record.isEmpty()) {
        RecordChoice choice = openRecordSink(record);
        // An empty error means the sink opened; any text is the reason it did not.
        if (!choice.error.isEmpty())
            qFatal("%s", qPrintable(choice.error));
        options.recordName = record;
        options.record = std::move(choice.sink);
    }
    return options;
}

// Finds a child of type T with this object name anywhere below parent. A missing one ends the run
// with qFatal naming the class and the name, so a later click never goes through a null pointer.
template <typename T> T *child(const QWidget &parent, const char *name)
{
    T *found = parent.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("the window has no %s named %s", T::staticMetaObject.className(), name);
    return found;
}

// The row of the simulator with process id `pid`, once it has one.
RadioRow *rowOf(const LineWindow &window, qint64 pid)
{
    // A simulator's port shows up by its short name, "simulated-radio-" and its process id: pid
    // 4242 gives "simulated-radio-4242".
    for (RadioRow *row : window.rows())
        if (row->shortName() == QStringLiteral("simulated-radio-%1").arg(pid))
            return row;
    // No row yet for that process: the caller may poll again.
    return nullptr;
}

// Polls up to 10 s for the simulator's row. The lambda stores the row it finds, so the row found
// by the last poll is what comes back; the result is null on timeout.
RadioRow *waitForRow(const LineWindow &window, const SimProcess &sim)
{
    RadioRow *row = nullptr;
    return QTest::qWaitFor([&] { return (row = rowOf(window, sim.process.processId())) != nullptr; }, 10000)
               ? row
               : nullptr;
}

// False at once for a null row, so waitForEnd(waitForRow(...)) fails cleanly when no row appeared;
// otherwise true once the row stops running within ms, 30 s by default.
bool waitForEnd(const RadioRow *row, int ms = 30000)
{
    return row && QTest::qWaitFor([row] { return !row->running(); }, ms);
}

// A line started on `firmware`, once the image is read.
void startLine(LineWindow &window)
{
    // Start can only be used once the image is read
    // (theImageIsChosenBeforeStartAndKeptWhileTheLineRuns checks that), so this waits for the
    // image first. qFail records the failure but does not return from the calling test.
    if (!QTest::qWaitFor([&window] { return window.image() != nullptr; }, 10000))
        QTest::qFail("the image was not read", __FILE__, __LINE__);
    child<QPushButton>(window, "startButton")->click();
}

// Reads the record file as JSON Lines, one object for each non-empty line. A file that cannot be
// opened yet gives an empty list, so a polling caller keeps waiting rather than failing; a line
// that is not JSON gives an empty object.
QList<QJsonObject> records(const QString &path)
{
    QList<QJsonObject> all;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly))
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                all.append(QJsonDocument::fromJson(line).object());
    return all;
}

// Answers the next question box with `answer` as soon as it is shown; `text` gets what it asked.
std::shared_ptr<QString> answerNextQuestion(QMessageBox::StandardButton answer)
{
    // The answer is armed before the call that shows the box: a modal box runs its own event loop,
    // and only a timer already running can act inside it. Every 10 ms the timer looks for the
    // active modal QMessageBox and does nothing until one shows.
    auto text = std::make_shared<QString>();
    auto *timer = new QTimer;
    timer->setInterval(10);
    // The text is held by a shared pointer, so the caller can still read it after the timer and
    // its lambda are gone.
    QObject::connect(timer, &QTimer::timeout, [timer, text, answer] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        *text = box->text();
        // The default button must be No, so a stray Return on the question never closes the window
        // or stops an update.
        QCOMPARE(box->standardButton(box->defaultButton()), QMessageBox::No);
        box->button(answer)->click();
        // deleteLater rather than delete: the timer is still inside its own timeout here.
        timer->deleteLater();
    });
    timer->start();
    return text;
}

// A dark palette set by hand, so the colours test does not depend on the platform's theme. The
// Disabled text colour is set too, since disabled widgets take their text colour from that group.
QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x24, 0x24, 0x28));
    p.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x5a, 0x5a, 0x5a));
    p.setColor(QPalette::Base, QColor(0x1a, 0x1a, 0x1e));
    p.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    p.setColor(QPalette::Button, QColor(0x30, 0x30, 0x36));
    p.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    return p;
}

// Every label of `row` against the row's background.
double leastContrast(const RadioRow &row)
{
    // Starts at 21, the top of the contrast-ratio scale, and keeps the lowest ratio of any
    // non-empty label's text colour against the row's Window colour. A row with no text returns
    // 21.
    double least = 21;
    const QColor background = row.palette().color(QPalette::Window);
    for (const QLabel *label : row.findChildren<QLabel *>())
        if (!label->text().isEmpty())
            least = std::min(least, contrastRatio(label->palette().color(QPalette::WindowText), background));
    return least;
}

} // namespace

// QtTest runs the private slots in order, each _data slot giving rows to its namesake, with
// cleanup after every test.
class TestLine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void endings_data();
    void endings();
    void aRowIsGreyedWhenUnpluggedThenKeptInTheHistory();
    void aRecordThatCannotBeWrittenStopsTakingRadios();
    void portsPresentAtStartAreLeftAlone();
    void stopLetsTheUpdatesReachTheirNextStopPoint();
    void closeAsksAndSaysWhatYesDoes();
    void theImageIsChosenBeforeStartAndKeptWhileTheLineRuns();
    void cuesAreOffUntilAskedFor();
    void coloursReadInAnyPalette_data();
    void coloursReadInAnyPalette();
    void aRowTellsAssistiveTechnologyEveryChange();
    void keyboardOnly();
    void captionsFit();

private:
    OwnRuntimeDir runtime_; // the simulators register here, and the line looks only here
    // Holds the images and record files the tests write; they go with the test object.
    QTemporaryDir dir_;
    // The path of the 3000-byte image made once in initTestCase and shared by most tests.
    QString image_;
};

void TestLine::initTestCase()
{
    // Every later test writes into these two folders, so nothing can run without them.
    QVERIFY(runtime_.isValid() && dir_.isValid());
    // QSignalSpy stores a signal's arguments as QVariants, so RadioRow * must be a known metatype
    // before cuesAreOffUntilAskedFor reads one back with value<RadioRow *>().
    qRegisterMetaType<RadioRow *>();
    // endings hashes imageOf(3000) again to check the record's sha256, so imageOf must give the
    // same bytes for the same length each time.
    image_ = writeFile(dir_.filePath("firmware.bin"), imageOf(3000));
}

void TestLine::cleanup()
{
    // coloursReadInAnyPalette sets the application palette; putting back the default after each
    // test keeps a dark palette from reaching the next one.
    QApplication::setPalette(QPalette());
}

// Each kind of radio the bench meets, as its row, the tally and the record tell it.
void TestLine::endings_data()
{
    // sim is the simulator's arguments, attempts the line's attempt count, outcome and why the
    // starts of the row's outcome and reason, left the row's left text, and kind and exit the
    // fields the record must carry.
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("exit");
    // The expected exit codes: 0 for verified, 1 for no radio and for a byte that differs, 4 for a
    // port that failed during the write.
    QTest::newRow("verified, found in its bootloader")
        << QStringList { "--bootloader" } << 1 << "Verified" << QString() << Ending::inBootloader
        << "verified" << 0;
    QTest::newRow("verified from its AT firmware")
        << QStringList {} << 1 << "Verified" << QString() << Ending::restarted << "verified" << 0;
    QTest::newRow("a radio that is no radio")
        << QStringList { "--silent" } << 1 << "No radio answered"
        << "Error. No Orvik Quorvel Telemetry radio detected." << Ending::notReached << "no-radio" << 1;
    QTest::newRow("a byte read back differs")
        << QStringList { "--bootloader", "--corrupt", "300" } << 1 << "Failed while verifying"
        << "Error. The image read back differs from the file at byte 300" << Ending::erasedOnTheLine
        << "mismatch" << 1;
    QTest::newRow("unplugged during the write")
        << QStringList { "--bootloader", "--unplug-after", "5" } << 1 << "Failed while writing"
        << "Error. The radio's port failed" << Ending::erasedAfterDeviceFailureOnTheLine << "device-error"
        << 4;
    // The simulator fails the first update, so with two attempts the second one verifies and the
    // console shows "Attempt 2 of 2".
    QTest::newRow("a loose contact, and a second attempt")
        << QStringList { "--bootloader", "--fail-updates", "1" } << 2 << "Verified" << QString()
        << Ending::inBootloader << "verified" << 0;
}

void TestLine::endings()
{
    QFETCH(QStringList, sim);
    QFETCH(int, attempts);
    QFETCH(QString, outcome);
    QFETCH(QString, why);
    QFETCH(QString, left);
    QFETCH(QString, kind);
    QFETCH(int, exit);
    // A record file for each data row, named by its tag, so exactly one line is expected in it.
    const QString record = dir_.filePath(QStringLiteral("records-%1.jsonl").arg(QTest::currentDataTag()));
    LineWindow::Options options = lineOptions(image_, record);
    options.attempts = attempts;
    LineWindow window(std::move(options));
    window.show();
    startLine(window);

    // The simulator starts after Start, since ports present at Start are left alone (see
    // portsPresentAtStartAreLeftAlone).
    SimProcess radio(sim);
    RadioRow *row = waitForRow(window, radio);
    QVERIFY(row);
    QCOMPARE(row->accessibleName(), row->shortName());
    QVERIFY(window.tallyText().contains("Running: 1"));
    QVERIFY(waitForEnd(row));
    QVERIFY2(row->outcomeWords().startsWith(outcome), qPrintable(row->outcomeWords()));
    // An empty why means the row must give no reason at all; otherwise its reason only has to
    // start with it.
    QVERIFY2(why.isEmpty() ? row->whyText().isEmpty() : row->whyText().startsWith(why),
             qPrintable(row->whyText()));
    QCOMPARE(row->leftText(), left);
    QVERIFY2(row->accessibleDescription().contains(row->outcomeWords()) &&
                 row->accessibleDescription().contains(left),
             qPrintable(row->accessibleDescription()));
    QVERIFY(window.tallyText().contains(exit == 0 ? "Verified: 1" : "Failed: 1"));
    QVERIFY(window.tallyText().contains("Running: 0"));
    if (attempts > 1)
        QVERIFY(row->consoleLines().contains("Attempt 2 of 2"));

    // The record as the station writes it.
    QTRY_COMPARE_WITH_TIMEOUT(records(record).size(), 1, 10000);
    // The record is read only after the poll above saw its one line, which can come after the row
    // has ended.
    const QJsonObject written = records(record).first();
    QCOMPARE(written.value("kind").toString(), kind);
    QCOMPARE(written.value("exit").toInt(), exit);
    QCOMPARE(written.value("port").toString(), row->portName());
    QCOMPARE(written.value("mode").toString(), QStringLiteral("update"));
    // A radio that never answered keeps an attempts of 1 in the record whatever the column says.
    QCOMPARE(written.value("attempts").toInt(), kind == "no-radio" ? 1 : attempts);
    QCOMPARE(written.value("firmware").toString(), image_);
    QCOMPARE(
        written.value("sha256").toString(),
        QString::fromLatin1(QCryptographicHash::hash(imageOf(3000), QCryptographicHash::Sha256).toHex()));
    // A simulator gives no serial number: the key is present but null, as the key list below
    // requires.
    QVERIFY(written.value("serial").isNull());
    // Sorted and compared as a whole, so a field added to or dropped from the record fails here
    // until this list changes with it.
    QStringList fields = written.keys();
    fields.sort();
    QCOMPARE(fields, (QStringList { "attempts", "cause",  "exit",    "expected", "fileSha256", "firmware",
                                    "format",   "found",  "host",    "id",       "imageBytes", "kind",
                                    "mode",     "offset", "outcome", "port",     "radio",      "seconds",
                                    "serial",   "sha256", "stage",   "time",     "usb",        "version" }));
}

void TestLine::aRowIsGreyedWhenUnpluggedThenKeptInTheHistory()
{
    LineWindow::Options options = lineOptions(image_);
    // With 200 ms here, the row of an unplugged radio is expected to leave the window for the
    // history soon enough to wait for.
    options.forgetAfter = 200ms;
    LineWindow window(std::move(options));
    window.show();
    startLine(window);
    auto radio = std::make_unique<SimProcess>(QStringList { "--bootloader" });
    RadioRow *row = waitForRow(window, *radio);
    QVERIFY(waitForEnd(row));
    // Plugged in after its update: the row stays, and the radio is not taken again.
    QCOMPARE(window.rows().size(), 1);
    const QString port = row->shortName();
    // The spy is made before the radio goes, so the row's destruction is caught even if it comes
    // before the wait starts.
    QSignalSpy destroyed(row, &QObject::destroyed);
    // Ending the simulator's process is its unplugging.
    radio.reset();
    QTRY_VERIFY_WITH_TIMEOUT(row->unplugged(), 10000);
    QVERIFY(row->accessibleDescription().startsWith("Unplugged. Verified."));
    QVERIFY(destroyed.wait(10000));
    QVERIFY(window.rows().isEmpty());
    QCOMPARE(window.history()->topLevelItemCount(), 1);
    const QTreeWidgetItem *kept = window.history()->topLevelItem(0);
    // The history's columns as read here: 1 the port, 3 the outcome, 5 what was left on the radio.
    QCOMPARE(kept->text(1), port);
    QCOMPARE(kept->text(3), QStringLiteral("Verified"));
    QCOMPARE(kept->text(5), Ending::inBootloader);
}

// As the station does: no radio whose update nobody records; the running ones finish.
void TestLine::aRecordThatCannotBeWrittenStopsTakingRadios()
{
    const QString record = dir_.filePath("held.jsonl");
    LineWindow window(lineOptions(image_, record));
    window.show();
    QVERIFY(window.recordsText().startsWith("Records: one line for every radio in " + record));
    // Another process holds the record file's lock, so the record of the first radio cannot be
    // written.
    OtherProcessLock holder(record);
    QVERIFY(holder.locked);
    startLine(window);
    SimProcess radio({ "--bootloader" });
    RadioRow *row = waitForRow(window, radio);
    QVERIFY(waitForEnd(row));
    // The radio already running still finishes and verifies; only new radios are refused after the
    // failed write.
    QCOMPARE(row->outcomeWords(), QStringLiteral("Verified"));
    QTRY_VERIFY_WITH_TIMEOUT(
        window.recordsText().contains("could not be written: cannot lock the record file"), 30000);
    QVERIFY(window.statusText().startsWith("No new radio is taken: a record could not be written."));
    QVERIFY(!window.lineRunning());
    // Start stays disabled, so the line cannot be run again without a record.
    QVERIFY(!child<QPushButton>(window, "startButton")->isEnabled());
}

void TestLine::portsPresentAtStartAreLeftAlone()
{
    // This simulator exists before Start, so its port is among those present at Start.
    SimProcess before({ "--bootloader" });
    LineWindow window(lineOptions(image_));
    window.show();
    startLine(window);
    QVERIFY2(window.statusText().contains("1 port present now is left alone"),
             qPrintable(window.statusText()));
    SimProcess after({ "--bootloader" });
    QVERIFY(waitForEnd(waitForRow(window, after)));
    QCOMPARE(window.rows().size(), 1);
    // Only the radio plugged in after Start got a row.
    QVERIFY(!rowOf(window, before.process.processId()));
}

void TestLine::stopLetsTheUpdatesReachTheirNextStopPoint()
{
    // A 20000-byte image written at a paced 38400 baud keeps the write going long enough to press
    // Stop in its middle.
    const QString big = writeFile(dir_.filePath("big.bin"), imageOf(20000));
    LineWindow window(lineOptions(big));
    window.show();
    startLine(window);
    auto radio = std::make_unique<SimProcess>(QStringList { "--bootloader", "--baud-pace", "38400" });
    RadioRow *row = waitForRow(window, *radio);
    QVERIFY(row);
    QTRY_VERIFY_WITH_TIMEOUT(row->phaseText().startsWith("Writing"), 20000);
    auto *stop = child<QPushButton>(window, "stopButton");
    auto *start = child<QPushButton>(window, "startButton");
    stop->click();
    QVERIFY(window.statusText().startsWith("Stopping"));
    // Start stays disabled while the update runs on to its stop point.
    QVERIFY(!start->isEnabled());
    QVERIFY(waitForEnd(row));
    QCOMPARE(row->outcomeWords(), QStringLiteral("Stopped"));
    QCOMPARE(row->whyText(), Ending::stoppedDuring("write"));
    QCOMPARE(row->leftText(), Ending::erasedOnTheLine);
    QVERIFY(window.tallyText().contains("Stopped: 1"));
    QVERIFY(window.statusText().startsWith("Stopped: no new radio is taken"));
    QVERIFY(start->isEnabled() && !stop->isEnabled());

    // No radio is taken while the line is stopped: the port scan that sees the first radio go
    // sees the new one there, and leaves it alone.
    SimProcess later({ "--bootloader" });
    // later appears before the first radio goes, so the scan that notices the unplug is the one
    // that must skip it.
    radio.reset();
    QTRY_VERIFY_WITH_TIMEOUT(row->unplugged(), 10000);
    QVERIFY(!rowOf(window, later.process.processId()));
}

void TestLine::closeAsksAndSaysWhatYesDoes()
{
    // The same long, paced write as in the Stop test, so the question comes while a radio's flash
    // is erased.
    const QString big = writeFile(dir_.filePath("big.bin"), imageOf(20000));
    LineWindow window(lineOptions(big));
    window.show();
    startLine(window);
    SimProcess radio({ "--bootloader", "--baud-pace", "38400" });
    RadioRow *row = waitForRow(window, radio);
    QVERIFY(row);
    QTRY_VERIFY_WITH_TIMEOUT(row->phaseText().startsWith("Writing"), 20000);

    // The first question is declined: the window stays open and the update keeps running.
    const auto declined = answerNextQuestion(QMessageBox::No);
    window.close();
    QVERIFY2(declined->startsWith("1 radio is being updated. Stop its update and close?"),
             qPrintable(*declined));
    QVERIFY2(declined->contains("1 radio's flash has been erased"), qPrintable(*declined));
    QVERIFY(declined->endsWith("The window closes once every update has stopped."));
    QVERIFY(window.isVisible() && row->running());

    const auto confirmed = answerNextQuestion(QMessageBox::Yes);
    window.close();
    // A text in confirmed shows the second question was shown and answered Yes.
    QVERIFY(!confirmed->isEmpty());
    // The window closes only after the update has stopped, so its hiding is polled for up to 20 s.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 20000);
    QCOMPARE(row->outcomeWords(), QStringLiteral("Stopped"));
}

void TestLine::theImageIsChosenBeforeStartAndKeptWhileTheLineRuns()
{
    // No firmware path: Start stays disabled until an image has been read.
    LineWindow window(lineOptions(QString()));
    window.show();
    auto *start = child<QPushButton>(window, "startButton");
    auto *choose = child<QPushButton>(window, "chooseButton");
    auto *named = child<QLabel>(window, "firmwareLabel");
    QVERIFY(!start->isEnabled() && choose->isEnabled());
    QVERIFY(named->text().startsWith("No firmware file chosen"));

    // imageRead is expected after every readFirmware call, failed reads included, so each wait
    // below pairs with one call.
    QSignalSpy read(&window, &LineWindow::imageRead);
    window.readFirmware(writeFile(dir_.filePath("empty.bin"), {}));
    QVERIFY(read.wait(10000));
    QCOMPARE(named->text(), QStringLiteral("Error. The firmware file is empty"));
    QVERIFY(!start->isEnabled());
    window.readFirmware(dir_.filePath("missing.bin"));
    QVERIFY(read.wait(10000));
    QCOMPARE(named->text(), QStringLiteral("Error. Could not open file"));
    QVERIFY(!start->isEnabled());

    window.readFirmware(image_);
    QVERIFY(read.wait(10000));
    // The label names the first 12 hex digits of the SHA-256 and the size with a thousands
    // separator: 3000 bytes as "3,000 bytes".
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(imageOf(3000), QCryptographicHash::Sha256).toHex().left(12));
    QCOMPARE(named->text(),
             QStringLiteral("Firmware file: %1, raw image, 3,000 bytes, SHA-256 %2").arg(image_, digest));
    QVERIFY(window.windowTitle().startsWith("firmware.bin"));
    QVERIFY(start->isEnabled());

    start->click();
    QVERIFY(window.lineRunning() && !choose->isEnabled());
    // While the line runs, reading another file keeps the image held: the pointer is the same
    // after the failed read.
    const ImageReading *held = window.image();
    window.readFirmware(dir_.filePath("missing.bin"));
    QCOMPARE(window.image(), held);
    child<QPushButton>(window, "stopButton")->click();
    QVERIFY(choose->isEnabled());
}

void TestLine::cuesAreOffUntilAskedFor()
{
    LineWindow window(lineOptions(image_));
    window.show();
    auto *bell = child<QCheckBox>(window, "bellCue");
    auto *flash = child<QCheckBox>(window, "flashCue");
    QVERIFY(!bell->isChecked() && !flash->isChecked());
    startLine(window);
    QSignalSpy ended(&window, &LineWindow::radioEnded);
    SimProcess quiet({ "--bootloader" });
    QVERIFY(ended.wait(30000));
    // With both cues off, the first radio's row does not flash when it ends.
    QVERIFY(!ended.first().first().value<RadioRow *>()->flashing());

    // Turned on while the line runs, the flash cue applies to the next radio to end, and the
    // flashing stops by itself within 10 s.
    flash->setChecked(true);
    SimProcess flashed({ "--bootloader" });
    QVERIFY(ended.wait(30000));
    RadioRow *row = ended.last().first().value<RadioRow *>();
    QVERIFY(row->flashing());
    QTRY_VERIFY_WITH_TIMEOUT(!row->flashing(), 10000);
}

void TestLine::coloursReadInAnyPalette_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::newRow("light") << QPalette();
    QTest::newRow("dark") << darkPalette();
}

// The outcome's words in the colours the main window gives its console, at 4.5:1, and a greyed
// row still readable.
void TestLine::coloursReadInAnyPalette()
{
    QFETCH(QPalette, palette);
    // The palette is set before the window is made, so the window and its rows are built with it;
    // cleanup puts back the default.
    QApplication::setPalette(palette);
    LineWindow window(lineOptions(image_));
    window.show();
    startLine(window);
    auto good = std::make_unique<SimProcess>(QStringList { "--bootloader" });
    // A byte at offset 10 differs, so this radio fails while verifying.
    SimProcess bad({ "--bootloader", "--corrupt", "10" });
    RadioRow *verified = waitForRow(window, *good);
    RadioRow *failed = waitForRow(window, bad);
    QVERIFY(waitForEnd(verified) && waitForEnd(failed));
    const QColor background = QApplication::palette().color(QPalette::Window);
    // The colour of the label showing the row's left text, or an invalid QColor if no label shows
    // it.
    const auto colourOf = [](const RadioRow *row) {
        for (const QLabel *label : row->findChildren<QLabel *>())
            if (label->text() == row->leftText())
                return label->palette().color(QPalette::WindowText);
        return QColor();
    };
    // The expected colours are what successColourOn and failureColourOn give for this palette's
    // Window colour, so one check serves both palettes.
    QCOMPARE(colourOf(verified), successColourOn(background));
    QCOMPARE(colourOf(failed), failureColourOn(background));
    QVERIFY(leastContrast(*verified) >= 4.5);
    QVERIFY(leastContrast(*failed) >= 4.5);
    good.reset();
    QTRY_VERIFY_WITH_TIMEOUT(verified->unplugged(), 10000);
    // Once unplugged, the verified row's left text takes another colour, yet every label must
    // still reach 4.5:1.
    QVERIFY(colourOf(verified) != successColourOn(background));
    QVERIFY2(leastContrast(*verified) >= 4.5, qPrintable(QString::number(leastContrast(*verified))));
}

// The row's port in its name, its phase, progress and outcome in its description (test_atspi_line
// hears each change of it on the bus).
void TestLine::aRowTellsAssistiveTechnologyEveryChange()
{
    // No window and no simulator: the row is driven by hand with the events an update sends.
    PortDescription port;
    port.name = QStringLiteral("/dev/ttyUSB3");
    port.serialNumber = QStringLiteral("A10K3F2Q");
    // 3 is the row's attempt count, as "attempt 1 of 3" in the descriptions shows.
    RadioRow row(port, 3);
    row.show();
    QCOMPARE(row.accessibleName(), QStringLiteral("ttyUSB3, serial number A10K3F2Q"));
    QStringList descriptions;
    const auto said = [&] { descriptions.append(row.accessibleDescription()); };
    row.follow(PhaseChange { UpdatePhase::Contacting });
    said();
    row.follow(PhaseChange { UpdatePhase::WaitingForBootloader, std::chrono::seconds(5) });
    said();
    QCOMPARE(row.stage(), RunningStage::InBootloader); // for the close question
    row.follow(PhaseChange { UpdatePhase::Erasing });
    // Erasing and the start of the write pass are not sampled on their own; the next sample shows
    // their result.
    row.follow(PassStart { UpdatePass::Write });
    row.follow(Progress { UpdatePass::Write, 48 });
    said();
    QCOMPARE(row.stage(), RunningStage::Erased);
    // The second of three attempts: the stage drops back to NotErased and the description counts
    // attempt 2.
    row.follow(AttemptStart { 2, 3 });
    said();
    QCOMPARE(row.stage(), RunningStage::NotErased); // the next attempt starts from the beginning
    UpdateOutcome outcome;
    outcome.kind = UpdateOutcome::Kind::Verified;
    outcome.stage = UpdateOutcome::Stage::Verify;
    outcome.path = UpdateOutcome::Path::AtFirmware;
    outcome.flashErased = outcome.written = outcome.verified = outcome.rebootConfirmed = outcome.restarted =
        true;
    outcome.reached = true;
    row.ended(outcome);
    said();
    row.unplug();
    said();
    // A description for each sample, in order; after the unplug it is the ending prefixed with
    // "Unplugged.".
    QCOMPARE(descriptions,
             (QStringList { "Looking for the radio, attempt 1 of 3.",
                            "Waiting for the bootloader, attempt 1 of 3.", "Writing 48%, attempt 1 of 3.",
                            "Writing 48%, attempt 2 of 3.", "Verified. " + Ending::restarted,
                            "Unplugged. Verified. " + Ending::restarted }));
}

void TestLine::keyboardOnly()
{
    LineWindow window(lineOptions(image_));
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(QTest::qWaitFor([&window] { return window.image() != nullptr; }, 10000));
    auto *choose = child<QPushButton>(window, "chooseButton");
    auto *start = child<QPushButton>(window, "startButton");
    auto *stop = child<QPushButton>(window, "stopButton");
    choose->setFocus();
    // From Choose, one Tab reaches Start.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), start);
    // Return presses it, and leaves the focus off Stop: a second Return does not stop the line.
    QTest::keyClick(start, Qt::Key_Return);
    QVERIFY(window.lineRunning());
    QVERIFY(QApplication::focusWidget() != stop);
    SimProcess radio({ "--bootloader" });
    RadioRow *row = waitForRow(window, radio);
    QVERIFY(waitForEnd(row));
    // Tab reaches the row, whose description a screen reader reads there; Return shows its lines.
    for (int k = 0; k < 10 && QApplication::focusWidget() != row; ++k)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), row);
    QTest::keyClick(row, Qt::Key_Return);
    QVERIFY(row->consoleShown());
    // From the row, Tab goes to its console button, whose Return hides the lines again.
    QTest::keyClick(row, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), row->consoleButton());
    QTest::keyClick(row->consoleButton(), Qt::Key_Return);
    QVERIFY(!row->consoleShown());
}

// At this density (QT_FONT_DPI: 96, 144 or 192) every caption is whole: the window, and a row
// with its longest words.
void TestLine::captionsFit()
{
    LineWindow window(lineOptions(image_));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    PortDescription port;
    // A long by-id path and a serial number give the row its widest name.
    port.name = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    port.serialNumber = QStringLiteral("A50285BI");
    RadioRow row(port, 3);
    row.follow(PhaseChange { UpdatePhase::WaitingForBootloader, std::chrono::seconds(5) });
    // The row at its preferred size, the size at which every caption must fit.
    row.resize(row.sizeHint());
    row.show();
    QVERIFY(QTest::qWaitForWindowExposed(&row));
    // The window and the row on its own are checked alike.
    for (const QWidget *top : { static_cast<const QWidget *>(&window), static_cast<const QWidget *>(&row) }) {
        for (const QWidget *widget : top->findChildren<QWidget *>()) {
            // The captions; an item view's header has its own room.
            if (!widget->isVisible() ||
                !(qobject_cast<const QAbstractButton *>(widget) || qobject_cast<const QLabel *>(widget) ||
                  qobject_cast<const QProgressBar *>(widget)))
                continue;
            // Each visible button, label and progress bar must have at least its minimum size
            // hint.
            const QSize least = widget->minimumSizeHint();
            QVERIFY2(
                widget->width() >= least.width() && widget->height() >= least.height(),
                qPrintable(widget->metaObject()->className() + QStringLiteral(" ") + widget->objectName()));
            // Labels that wrap may break their text over lines; a label that does not wrap must
            // hold its whole text in its contents' width.
            if (const auto *label = qobject_cast<const QLabel *>(widget); label && !label->wordWrap())
                QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <=
                             label->contentsRect().width(),
                         qPrintable(label->text()));
        }
    }
}

// QTEST_MAIN makes the application object before the slots run; the .moc include gives the
// Q_OBJECT code for a class declared in this .cpp file.
QTEST_MAIN(TestLine)
#include "test_line.moc"
