// orvik-flash as scripts run it, against orvik-radio-sim on a pseudo-terminal.
#include "serial/posixserialport.h"
#include "support/endings.h"
#include "support/folders.h"
#include "support/images.h"
#include "support/jsonruns.h"
#include "support/sendsignal.h"
#include "support/simprocess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// Folder holding the built tools, fixed when the test is compiled; each run of the tool under test
// starts binDir + "/orvik-flash", and edgesOfTheProcess hands the same path to bash as $FLASH.
const QString binDir = QStringLiteral(ORVIK_BIN);

using Radio = SimProcess;

// One finished run of orvik-flash; exitCode stays -1 when the process did not end normally, so a
// crash can never pass for one of the codes 0 to 4 that the rows expect.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Starts the tool, waits up to timeoutMs, then reads both streams; QProcess returns buffered
// output only once, so stdout is read into out a single time and those same bytes go both to
// keepJsonRun and into the Run.
Run flash(const QStringList &args, int timeoutMs = 20000)
{
    QProcess p;
    p.start(binDir + "/orvik-flash", args);
    p.waitForFinished(timeoutMs);
    const QByteArray out = p.readAllStandardOutput();
    keepJsonRun(p, out);
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, out, p.readAllStandardError() };
}

// Every call in one scratch folder names the same firmware.bin, so each test writes its image
// once, sized in bytes by size.
QString writeImage(QTemporaryDir &dir, int size)
{
    return writeFile(dir.filePath(QStringLiteral("firmware.bin")), imageOf(size));
}

// What a row's arguments are made of: the simulated radio's port, an image and a scratch folder.
struct Paths {
    QString port;
    QString image;
    // Rows build paths such as dir + "/nothing.bin" here to name files that do not exist.
    QString dir;
};
using Arguments = std::function<QStringList(const Paths &)>;

} // namespace

// Lets a std::function sit in a QtTest data column, so rows can build their arguments only after
// the simulator's port and the scratch folder exist.
Q_DECLARE_METATYPE(Arguments)

class TestFlashCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fullUpdateWritesTheImage();
    // QtTest runs each *_data slot first and then its paired slot once per row, with QFETCH
    // reading that row's columns.
    void exitCodes_data();
    void exitCodes();
    void heldPortExitsThree();
    void jsonIsOneObjectPerLine();
    void jsonAlwaysEndsWithAResult_data();
    void jsonAlwaysEndsWithAResult();
    void edgesOfTheProcess_data();
    void edgesOfTheProcess();
    void signalsTakeTheOrderlyPath_data();
    void signalsTakeTheOrderlyPath();
    void aFileThatCannotBeUsedIsOneEnding_data();
    void aFileThatCannotBeUsedIsOneEnding();
    void quietShowsOnlyWhatFailed_data();
    void quietShowsOnlyWhatFailed();
    void deviceFailureIsOneLineInWords_data();
    void deviceFailureIsOneLineInWords();
    void listShowsTheSimulatorsToo();
    void linksNoDisplayLibraries();

private:
    OwnRuntimeDir runtime_; // the simulators it starts register here, and nowhere else
};

// Flashes a 5000-byte image into a simulator already in bootloader mode, checks the first line and
// the last two lines of stdout, then compares the simulator's dump with the file byte for byte.
void TestFlashCli::fullUpdateWritesTheImage()
{
    QTemporaryDir dir;
    const QString image = writeImage(dir, 5000);
    // The second argument is where the simulator writes what was flashed into it; it is read back
    // at the end of the test.
    Radio radio({ "--bootloader" }, dir.filePath("dump.bin"));
    const Run run = flash({ "-p", radio.port, image });
    QCOMPARE(run.exitCode, 0);
    const QList<QByteArray> lines = run.out.trimmed().split('\n');
    QCOMPARE(lines.first(), QByteArray("Updating firmware..."));
    // mid(size - 2) keeps the final two lines, so any progress lines between the first line and
    // the end are allowed.
    QCOMPARE(lines.mid(lines.size() - 2),
             (QList<QByteArray> { "Program flashed correctly!", Ending::inBootloader.toUtf8() }));
    QVERIFY(!run.err.contains('\x1b')); // standard error is no terminal here: no bar
    // The dump is compared only after the simulator is stopped.
    radio.stop();
    QFile dump(dir.filePath("dump.bin")), original(image);
    QVERIFY(dump.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
    QCOMPARE(dump.readAll(), original.readAll());
}

// Columns: the simulator's flags, a builder for the tool's arguments, the exit code expected and a
// piece of text that must appear in stdout and stderr taken together. The rows cover codes 0
// (flashed), 1 (the image or the radio failed), 2 (usage), 3 (the port could not be opened) and 4
// (the device failed).
void TestFlashCli::exitCodes_data()
{
    QTest::addColumn<QStringList>("radio");
    QTest::addColumn<Arguments>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("says");
    const Arguments plain = [](const Paths &p) { return QStringList { "-p", p.port, p.image }; };
    // The simulator corrupts data at 300, so the read-back verify fails with exit code 1.
    QTest::newRow("flipped byte") << QStringList { "--bootloader", "--corrupt", "300" } << plain << 1
                                  << QByteArray("Byte error detected!");
    QTest::newRow("no radio") << QStringList { "--silent" } << plain << 1
                              << QByteArray("Error. No Orvik Quorvel Telemetry radio detected.");
    // The simulator drops off the line during the update, which the tool reports as a device
    // failure, exit code 4.
    QTest::newRow("unplugged") << QStringList { "--bootloader", "--unplug-after", "5" } << plain << 4
                               << QByteArray("device failed");
    QTest::newRow("missing file") << QStringList { "--bootloader" } << Arguments([](const Paths &p) {
        return QStringList { "-p", p.port, p.dir + "/nothing.bin" };
    }) << 1 << QByteArray("Error. Could not open file\nNo such file: check its name and folder\n");
    // Without -p the run is a usage error, exit 2, and the output lists the ports it found.
    QTest::newRow("no port") << QStringList { "--bootloader" }
                             << Arguments([](const Paths &p) { return QStringList { p.image }; }) << 2
                             << QByteArray("Ports found");
    QTest::newRow("missing port") << QStringList { "--bootloader" } << Arguments([](const Paths &p) {
        return QStringList { "-p", "/dev/ttyNOSUCHPORT", p.image };
    }) << 3 << QByteArray("no such port");
    // A long option with one dash is named, not read as short options run together ("-p ort").
    QTest::newRow("-port") << QStringList { "--bootloader" } << Arguments([](const Paths &p) {
        return QStringList { "-port", p.port, p.image };
    }) << 2 << QByteArray("-port has one dash where a long option takes two: did you mean --port?");
    QTest::newRow("-record=FILE") << QStringList { "--bootloader" } << Arguments([](const Paths &p) {
        return QStringList { "-record=" + p.dir + "/runs.jsonl", "-p", p.port, p.image };
    }) << 2 << QByteArray("did you mean --record=");
    // -q and -p run together, and p takes the next argument; with -q the text is empty, and an
    // empty QByteArray is contained in any output, so only the exit code is checked.
    QTest::newRow("-qp PORT") << QStringList { "--bootloader" } << Arguments([](const Paths &p) {
        return QStringList { "-qp", p.port, p.image };
    }) << 0 << QByteArray();
    // The value stuck to the short option, as in -p/dev/pts/N, is read as the port.
    QTest::newRow("-pPORT") << QStringList { "--bootloader" } << Arguments([](const Paths &p) {
        return QStringList { "-p" + p.port, p.image };
    }) << 0 << QByteArray("Program flashed correctly!");
    // The argument after --port is taken as its value even though it starts with a dash, so the
    // run fails opening a port named -json (exit 3) rather than turning on JSON.
    QTest::newRow("a value that looks like an option")
        << QStringList { "--bootloader" } << Arguments([](const Paths &p) {
               return QStringList { "--port", "-json", p.image };
           })
        << 3 << QByteArray("cannot open -json");
}

void TestFlashCli::exitCodes()
{
    QFETCH(QStringList, radio);
    QFETCH(Arguments, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, says);
    QTemporaryDir dir;
    Radio sim(radio);
    // Arguments are built only after the simulator exists, so rows can use its port; the scratch
    // folder goes in as Paths::dir.
    const Run run = flash(args({ sim.port, writeImage(dir, 1000), dir.path() }));
    QCOMPARE(run.exitCode, exitCode);
    // stdout and stderr are joined because the rows do not fix which stream carries the text; on
    // failure both are printed.
    QVERIFY2((run.out + run.err).contains(says), run.out + run.err);
}

// This process opens the simulator's port itself and keeps it open while the tool runs, so the
// tool finds the port in use, exits with 3 and names the process holding it.
void TestFlashCli::heldPortExitsThree()
{
    QTemporaryDir dir;
    Radio radio({ "--bootloader" });
    // holder must stay alive until flash() returns; dropping it earlier would free the port.
    auto holder = PosixSerialPort::open(radio.port);
    const Run run = flash({ "-p", radio.port, writeImage(dir, 10) });
    QCOMPARE(run.exitCode, 3);
    // The holder is this test: its name and pid.
    QVERIFY2(run.err.contains("in use by test_flash_cli (pid " +
                              QByteArray::number(QCoreApplication::applicationPid()) + ")"),
             run.err.constData());
}

// Every stdout line in --json mode must parse alone as a JSON object; progress events are gathered
// as "pass percent" and the last line must be a successful result.
void TestFlashCli::jsonIsOneObjectPerLine()
{
    QTemporaryDir dir;
    Radio radio({ "--bootloader" });
    const Run run = flash({ "--json", "-p", radio.port, writeImage(dir, 600) });
    QCOMPARE(run.exitCode, 0);
    QStringList passes;
    QJsonObject last;
    for (const QByteArray &line : run.out.trimmed().split('\n')) {
        QJsonParseError error;
        last = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
        if (last.value("event") == "progress")
            passes << QStringLiteral("%1 %2")
                          .arg(last.value("pass").toString())
                          .arg(last.value("percent").toInt());
    }
    // This sequence belongs to the 600-byte image written above: the write pass reports no 0,
    // while the verify pass starts at 0.
    QCOMPARE(passes, (QStringList { "writing 41", "writing 82", "writing 100", "verifying 0", "verifying 41",
                                    "verifying 82", "verifying 100" }));
    QCOMPARE(last.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(last.value("ok").toBool(), true);
    QCOMPARE(last.value("exit").toInt(), 0);
}

// An absent key's toString() gives an empty QString, so the rows with QString() for kind or cause
// require the field to be absent or empty, as for the two usage errors with exit 2.
void TestFlashCli::jsonAlwaysEndsWithAResult_data()
{
    QTest::addColumn<Arguments>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("kind"); // the result's machine fields; none for a usage error
    QTest::addColumn<QString>("cause");
    QTest::newRow("no port") << Arguments([](const Paths &p) {
        return QStringList { "--json", p.image };
    }) << 2 << QString() << QString();
    QTest::newRow("unknown option") << Arguments([](const Paths &p) {
        return QStringList { "--json", "--bogus", "-p", p.port, p.image };
    }) << 2 << QString() << QString();
    QTest::newRow("missing file") << Arguments([](const Paths &p) {
        // A file that cannot be opened is refused before any port is touched: exit 1, kind
        // refused-file, no cause.
        return QStringList { "--json", "-p", p.port, p.dir + "/nothing.bin" };
    }) << 1 << "refused-file" << QString();
    QTest::newRow("missing port") << Arguments([](const Paths &p) {
        return QStringList { "--json", "-p", "/dev/ttyNOSUCHPORT", p.image };
    }) << 3 << "port-unavailable"
                                  << "missing";
    // A socket URL serves as the port; the row expects the connection to be refused, which reports
    // kind port-unavailable with cause refused and exit 3.
    QTest::newRow("refused server") << Arguments([](const Paths &p) {
        return QStringList { "--json", "-p", "socket://127.0.0.1:1", p.image };
    }) << 3 << "port-unavailable"
                                    << "refused";
}

// Whatever the failure, including usage errors, each stdout line must parse and the last must be a
// result with ok false and exit equal to the process's exit code.
void TestFlashCli::jsonAlwaysEndsWithAResult()
{
    QFETCH(Arguments, args);
    QFETCH(int, exitCode);
    QFETCH(QString, kind);
    QFETCH(QString, cause);
    QTemporaryDir dir;
    Radio radio({ "--bootloader" });
    // The simulator is started for every row, even where the arguments never name its port.
    const Run run = flash(args({ radio.port, writeImage(dir, 10), dir.path() }));
    QCOMPARE(run.exitCode, exitCode);
    QJsonObject last;
    for (const QByteArray &line : run.out.trimmed().split('\n')) {
        QJsonParseError error;
        last = QJsonDocument::fromJson(line, &error).object();
        QCOMPARE(error.error, QJsonParseError::NoError);
    }
    QCOMPARE(last.value("event").toString(), QStringLiteral("result"));
    QCOMPARE(last.value("ok").toBool(), false);
    QCOMPARE(last.value("exit").toInt(), exitCode);
    QCOMPARE(last.value("kind").toString(), kind);
    QCOMPARE(last.value("cause").toString(), cause);
}

// Each row is a shell command line as users write them, run against a simulated radio. The radio's
// frame log shows whether anything but protocol bytes reached the line.
void TestFlashCli::edgesOfTheProcess_data()
{
    QTest::addColumn<QString>("shell"); // $FLASH, $PORT, $IMAGE and $DIR are set
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QByteArray>("says");
    // The plain command every redirection row builds on; the quotes keep the paths whole when the
    // shell expands them.
    const QString run = QStringLiteral("\"$FLASH\" -p \"$PORT\" \"$IMAGE\"");
    // <&- and >&- close the tool's stdin and stdout before it starts; it must still flash and exit
    // 0.
    QTest::newRow("stdin and stdout closed") << run + " <&- >&-" << 0 << true << QByteArray();
    QTest::newRow("stderr closed") << run + " 2>&-" << 0 << true << QByteArray();
    QTest::newRow("all three closed") << run + " <&- >&- 2>&-" << 0 << true << QByteArray();
    // head -c1 takes one byte and exits, so the tool's later writes meet a pipe with no reader;
    // PIPESTATUS[0] makes bash exit with the tool's status, not head's.
    QTest::newRow("reader goes away")
        << run + " | head -c1 >/dev/null; exit ${PIPESTATUS[0]}" << 0 << true << QByteArray();
    QTest::newRow("JSON reader goes away")
        << "\"$FLASH\" --json -p \"$PORT\" \"$IMAGE\" | head -c1 >/dev/null; exit ${PIPESTATUS[0]}" << 0
        << true << QByteArray();
    // Bash's $'...' quoting puts raw bytes that are not valid UTF-8 into the file name; the tool
    // must open that exact name.
    QTest::newRow("file name not valid UTF-8") << "cp \"$IMAGE\" \"$DIR\"/fw$'\\xff\\xfe'.bin && \"$FLASH\" "
                                                  "-p \"$PORT\" \"$DIR\"/fw$'\\xff\\xfe'.bin"
                                               << 0 << true << QByteArray("Program flashed correctly!");
    // A symlink with such a byte in its name points at the simulator's port, so the port name
    // itself is not valid UTF-8.
    QTest::newRow("port name not valid UTF-8")
        << "ln -s \"$PORT\" \"$DIR\"/radio$'\\xff' && \"$FLASH\" -p \"$DIR\"/radio$'\\xff' \"$IMAGE\"" << 0
        << true << QByteArray("Program flashed correctly!");
    // JSON keeps to valid UTF-8: the byte that is none becomes U+FFFD, never a lone surrogate.
    QTest::newRow("port name not valid UTF-8, in JSON")
        << "ln -s \"$PORT\" \"$DIR\"/radio$'\\xff' && \"$FLASH\" --json -p \"$DIR\"/radio$'\\xff' \"$IMAGE\""
        << 0 << true << QByteArray("radio\xef\xbf\xbd\",");
    // ": >" creates an empty file; the tool refuses it with exit 1 before opening the port, so the
    // frame log must hold no frames.
    QTest::newRow("empty image") << ": > \"$DIR\"/empty.bin && \"$FLASH\" -p \"$PORT\" \"$DIR\"/empty.bin"
                                 << 1 << false << QByteArray("Error. The firmware file is empty");
}

void TestFlashCli::edgesOfTheProcess()
{
    QFETCH(QString, shell);
    QFETCH(int, exitCode);
    QFETCH(bool, written);
    QFETCH(QByteArray, says);
    ScratchDir dir;                              // the rows make names that are not valid UTF-8
    const QString image = writeImage(dir, 5000); // "File size: 5000 bytes" holds the reboot frame
    // The frame log records what reached the simulator; the dump records what was flashed into it.
    Radio radio({ "--bootloader", "--log", dir.filePath("frames.log") }, dir.filePath("dump.bin"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FLASH", binDir + "/orvik-flash");
    env.insert("PORT", radio.port);
    env.insert("IMAGE", image);
    env.insert("DIR", dir.path());
    p.setProcessEnvironment(env);
    // bash runs the row, because the rows rely on fd-closing redirections, $'...' quoting and
    // PIPESTATUS.
    p.start("bash", { "-c", shell });
    QVERIFY(p.waitForFinished(20000));
    const QByteArray out = p.readAllStandardOutput();
    // JSON that reaches this process whole (not the one byte a reader that goes away takes).
    if (shell.contains("--json") && !shell.contains("| head"))
        keepJsonRun({ "--json", shell }, out, p.exitCode());
    const QByteArray output = out + p.readAllStandardError();
    // This is bash's exit code: the tool's own for the pipe rows through PIPESTATUS, and otherwise
    // that of the last command run, which is the tool in each row.
    QCOMPARE(p.exitCode(), exitCode);
    QVERIFY2(output.contains(says), output.constData());
    // The log and the dump are read only after the simulator is stopped.
    radio.stop();

    // Nothing but protocol bytes reach the line: the AT escape's '+' is the only byte the
    // bootloader refuses, and no reboot frame comes on the bootloader path.
    QFile log(dir.filePath("frames.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    int frames = 0;
    // Lines starting with '#' are the log's own header lines and are skipped; every other line is
    // one frame, written after its first space.
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QByteArray frame = line.mid(line.indexOf(' ') + 1);
        // The only unknown frame allowed is exactly "unknown 2b"; any other unknown byte fails the
        // row and names the line.
        QVERIFY2(!frame.startsWith("unknown") || frame == "unknown 2b", line.constData());
        QVERIFY2(frame != "30 20", line.constData());
        ++frames;
    }
    QFile dump(dir.filePath("dump.bin")), original(image);
    QVERIFY(dump.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly));
    // Rows that flash compare the dump with the image; the empty-image row instead requires that
    // no frame was logged.
    if (written)
        QCOMPARE(dump.readAll(), original.readAll());
    else
        QCOMPARE(frames, 0); // refused before the radio is addressed
}

// SIGINT, SIGTERM and SIGHUP all stop at the next stop point; the flash is erased only when the
// update is going to write it, so a stop requested before the erase leaves the radio as it was.
void TestFlashCli::signalsTakeTheOrderlyPath_data()
{
    // count is how often the signal is sent; waitFor is the stdout text after which it is sent;
    // tail is how stdout must end; erased and synced are compared with whether two given frames
    // appear in the log.
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("radio");
    QTest::addColumn<QByteArray>("waitFor");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("erased");
    QTest::addColumn<bool>("synced"); // the bootloader was spoken to
    // Paced at 115200 baud, 32 KiB take about 3 s to write: time for the signal.
    const QStringList paced { "--bootloader", "--baud-pace", "115200" };
    const QByteArray writing("Downloading program...");
    // A stop during the write still leaves the flash erased, so the stopped-during-write ending is
    // followed by the erased ending.
    const QByteArray stoppedWriting = "Error while flashing\n" + Ending::stoppedDuring("write").toUtf8() +
                                      '\n' + Ending::erased.toUtf8() + '\n';
    QTest::newRow("SIGINT during the write")
        << SIGINT << 1 << paced << writing << stoppedWriting << true << true;
    QTest::newRow("SIGTERM during the write")
        << SIGTERM << 1 << paced << writing << stoppedWriting << true << true;
    QTest::newRow("SIGHUP during the write")
        << SIGHUP << 1 << paced << writing << stoppedWriting << true << true;
    // The signal ends the wait itself: nothing more reaches the radio.
    QTest::newRow("SIGTERM during the wait for the bootloader")
        << SIGTERM << 1 << QStringList {} << QByteArray("Enabling bootlader")
        << "Error. Update stopped before the flash was erased\n" + Ending::untouchedInBootloader.toUtf8() +
               '\n'
        << false << false;
    // The second SIGINT ends the run at once: the tail is empty, and every output ends with an
    // empty QByteArray, so that row checks only exit 130, the stopping line and the frame log.
    QTest::newRow("SIGINT twice ends at once")
        << SIGINT << 2 << paced << writing << QByteArray() << true << true;
}

// Starts the tool on a 32 KiB image, polls stdout for up to 10 s until waitFor shows, sends the
// signal count times, then checks the exit, the output and the frame log.
void TestFlashCli::signalsTakeTheOrderlyPath()
{
    QFETCH(int, signalNumber);
    QFETCH(int, count);
    QFETCH(QStringList, radio);
    QFETCH(QByteArray, waitFor);
    QFETCH(QByteArray, tail);
    QFETCH(bool, erased);
    QFETCH(bool, synced);
    QTemporaryDir dir;
    Radio sim(radio + QStringList { "--log", dir.filePath("frames.log") });
    QProcess p;
    p.start(binDir + "/orvik-flash", { "-p", sim.port, writeImage(dir, 32 * 1024) });
    QByteArray out;
    // readAllStandardOutput consumes what it returns, so each poll appends to out rather than
    // replacing it; the text waited for may arrive over several reads.
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains(waitFor), 10000);
    for (int k = 0; k < count; ++k)
        QVERIFY(sendSignal(pid_t(p.processId()), signalNumber));
    QVERIFY(p.waitForFinished(10000));
    out += p.readAllStandardOutput();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // Every row expects a normal exit with code 130, so the tool must catch the signal and exit on
    // its own rather than be killed by it.
    QCOMPARE(p.exitCode(), 130);
    QVERIFY(out.contains("Stopping firmware update...\n"));
    QVERIFY2(out.endsWith(tail), out.constData());
    sim.stop();
    QFile log(dir.filePath("frames.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray frames = log.readAll();
    // The leading space and the trailing newline make each match a whole frame field of a log
    // line, not bytes inside a longer frame.
    QCOMPARE(frames.contains(" 23 20\n"), erased);
    QCOMPARE(frames.contains(" 21 20\n"), synced);
}

// A firmware file that is missing, unreadable, a folder or empty: in every mode the same "Error. "
// lines, once for each port, exit code 1, and no frame reaches the radio.
void TestFlashCli::aFileThatCannotBeUsedIsOneEnding_data()
{
    QTest::addColumn<QString>("file"); // in the scratch folder, made by the row
    QTest::addColumn<QStringList>("mode");
    QTest::addColumn<QByteArray>("says");
    QTest::addColumn<int>("times");
    const QByteArray missing = "Error. Could not open file\nNo such file: check its name and folder\n";
    // "PORT" stands for the simulator's port and is replaced in the test; "two -p" adds a port
    // that does not exist, and --station only matches a port that does not exist.
    const QList<std::pair<const char *, QStringList>> modes {
        { "-p", { "-p", "PORT" } },
        { "two -p", { "-p", "PORT", "-p", "/dev/ttyNOSUCHPORT" } },
        { "--station", { "--station", "--match", "/dev/ttyNOSUCHPORT" } },
        { "--verify-only", { "--verify-only", "-p", "PORT" } },
        { "--skip-identical", { "--skip-identical", "-p", "PORT" } },
        { "-q", { "-q", "-p", "PORT" } },
    };
    // count("-p") counts list entries that are exactly "-p", so "two -p" expects each line twice
    // (once for each port) and every other mode once.
    for (const auto &[name, mode] : modes)
        QTest::newRow(qPrintable(QStringLiteral("missing, %1").arg(QLatin1String(name))))
            << "missing.bin" << mode << missing << (mode.count("-p") == 2 ? 2 : 1);
    // The folder, unreadable and empty files are tried only with the first and third modes, -p and
    // --station.
    for (const auto &[name, mode] : { modes.at(0), modes.at(2) }) {
        QTest::newRow(qPrintable(QStringLiteral("folder, %1").arg(QLatin1String(name))))
            << "folder" << mode
            << QByteArray("Error. Could not open file\nA folder, not a file: choose the image inside it\n")
            << 1;
        QTest::newRow(qPrintable(QStringLiteral("unreadable, %1").arg(QLatin1String(name))))
            << "unreadable.bin" << mode
            << QByteArray("Error. Could not open file\nPermission denied: this user may not read the file\n")
            << 1;
        QTest::newRow(qPrintable(QStringLiteral("empty, %1").arg(QLatin1String(name))))
            << "empty.bin" << mode << QByteArray("Error. The firmware file is empty\n") << 1;
    }
}

void TestFlashCli::aFileThatCannotBeUsedIsOneEnding()
{
    QFETCH(QString, file);
    QFETCH(QStringList, mode);
    QFETCH(QByteArray, says);
    QFETCH(int, times);
    QTemporaryDir dir;
    const QString path = dir.filePath(file);
    // Each row creates its own file; "missing.bin" is simply never created.
    if (file == "folder")
        QVERIFY(QDir().mkdir(path));
    if (file == "empty.bin")
        writeFile(path, {});
    if (file == "unreadable.bin") {
        // Under root the permission check would not stop the read, so the row is skipped there.
        if (::geteuid() == 0)
            QSKIP("root reads every file: the suite checks this when it runs as an ordinary user");
        writeFile(path, imageOf(100));
        // An empty permission set clears every read, write and execute bit for all users.
        QVERIFY(QFile::setPermissions(path, {}));
    }
    Radio sim({ "--bootloader", "--log", dir.filePath("frames.log") });
    // The anchored pattern replaces only entries that are exactly "PORT", so "/dev/ttyNOSUCHPORT"
    // keeps its name.
    mode.replaceInStrings(QRegularExpression("^PORT$"), sim.port);
    // The file path is appended last, after the mode's options.
    const Run run = flash(mode << path);
    QCOMPARE(run.exitCode, 1);
    // Each line once for each port (behind its name, with several).
    for (const QByteArray &line : says.split('\n'))
        if (!line.isEmpty())
            QVERIFY2((run.out + run.err).count(line + '\n') == times, run.out + run.err);
    sim.stop();
    QFile log(dir.filePath("frames.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray frames = log.readAll();
    QVERIFY2(frames.startsWith("# rx_bytes=0 "), frames.constData()); // not a byte reached the radio
}

// -q: nothing for a verified image; for a failure its error lines and where the radio is left,
// each cause once: a port that would not open or a device that failed is its one line (PORT in
// `err` stands for the port).
void TestFlashCli::quietShowsOnlyWhatFailed_data()
{
    QTest::addColumn<QStringList>("radio");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<QString>("port"); // the simulator's when empty
    QTest::newRow("verified") << QStringList { "--bootloader" } << 0 << QByteArray() << QString();
    // With -q stderr must equal this text exactly: the failing byte's offset, what was expected
    // and what was found, then the erased ending.
    QTest::newRow("verify mismatch")
        << QStringList { "--bootloader", "--corrupt", "300" } << 1
        << "Byte error detected!\nError. The image read back differs from the file at "
           "byte 300: expected 0x35, found 0xCA\n" +
               Ending::erased.toUtf8() + '\n'
        << QString();
    QTest::newRow("no radio") << QStringList { "--silent" } << 1
                              << "Error. No Orvik Quorvel Telemetry radio detected.\n" +
                                     Ending::noRadioHint.toUtf8() + '\n' + Ending::notReached.toUtf8() + '\n'
                              << QString();
    QTest::newRow("unplugged") << QStringList { "--bootloader", "--unplug-after", "5" } << 4
                               << "orvik-flash: the device failed: PORT: OPERATION: device disconnected\n" +
                                      Ending::erasedAfterDeviceFailure.toUtf8() + '\n'
                               << QString();
    // The simulator runs, but -q is pointed at a port that does not exist.
    QTest::newRow("missing port") << QStringList { "--bootloader" } << 3
                                  << "orvik-flash: cannot open PORT: no such port: the radio is unplugged or "
                                     "the name is wrong\n" +
                                         Ending::notReached.toUtf8() + '\n'
                                  << "/dev/ttyNOSUCHPORT";
}

void TestFlashCli::quietShowsOnlyWhatFailed()
{
    QFETCH(QStringList, radio);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);
    QFETCH(QString, port);
    QTemporaryDir dir;
    Radio sim(radio);
    // Rows leave port empty when the tool should use the simulator's port.
    if (port.isEmpty())
        port = sim.port;
    const Run run = flash({ "-q", "-p", port, writeImage(dir, 1000) });
    QCOMPARE(run.exitCode, exitCode);
    // stdout stays empty in every -q row, failures included; all output goes to stderr.
    QCOMPARE(run.out, QByteArray());
    // Which call meets the unplug first, the drain or the read after it, is the line's to decide.
    QByteArray seen = run.err;
    seen.replace(": drain: ", ": OPERATION: ").replace(": read: ", ": OPERATION: ");
    // Unlike the substring checks elsewhere, the whole of stderr is compared, once the port name
    // is put in for PORT.
    QCOMPARE(seen, err.replace("PORT", port.toUtf8()));
}

// A radio unplugged mid-write: standard error carries one line that says so in words, never a
// second one naming a C++ type; with --json the error event alone says it.
void TestFlashCli::deviceFailureIsOneLineInWords_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("secondRadio");
    // lines is the number of stderr lines expected: one for a terminal reader, none with --json,
    // where the JSON error event carries the failure.
    QTest::addColumn<int>("lines");
    QTest::newRow("one port") << QStringList() << false << 1;
    // A second, healthy radio is flashed too, and still only the unplugged port's single line may
    // reach stderr.
    QTest::newRow("two ports, one unplugged") << QStringList() << true << 1;
    QTest::newRow("JSON") << QStringList { "--json" } << false << 0;
}

void TestFlashCli::deviceFailureIsOneLineInWords()
{
    QFETCH(QStringList, options);
    QFETCH(bool, secondRadio);
    QFETCH(int, lines);
    QTemporaryDir dir;
    Radio unplugged({ "--bootloader", "--unplug-after", "5" });
    // The second simulator is started only for the row that asks for it.
    std::unique_ptr<Radio> healthy;
    // Appending to options leaves "--json" in it, so the check further down still sees the row's
    // mode.
    QStringList args = options << "-p" << unplugged.port;
    if (secondRadio) {
        healthy = std::make_unique<Radio>(QStringList { "--bootloader" });
        args << "-p" << healthy->port;
    }
    const Run run = flash(args << writeImage(dir, 3000));
    QCOMPARE(run.exitCode, 4);
    // Splitting an empty buffer would give one empty entry, so an empty stderr is turned into an
    // empty list to count as zero lines.
    const QList<QByteArray> err =
        run.err.trimmed().isEmpty() ? QList<QByteArray>() : run.err.trimmed().split('\n');
    QVERIFY2(err.size() == lines, run.err.constData());
    for (const QByteArray &line : err)
        QVERIFY2(line.startsWith("orvik-flash: the device failed: " + unplugged.port.toLocal8Bit() + ": "),
                 line.constData());
    if (options.contains("--json")) {
        QVERIFY2(run.out.contains("\"event\":\"error\""), run.out.constData());
        const QJsonObject result = QJsonDocument::fromJson(run.out.trimmed().split('\n').last()).object();
        QCOMPARE(result.value("kind").toString(), QStringLiteral("device-error"));
        QCOMPARE(result.value("cause").toString(), QStringLiteral("gone"));
        // A key that is missing reads as undefined, which is not null, so this needs an offset key
        // present with a JSON null.
        QVERIFY(result.value("offset").isNull());
    }
}

// A running simulator is listed, marked as simulated, and its listed name is a port to flash.
void TestFlashCli::listShowsTheSimulatorsToo()
{
    QTemporaryDir dir;
    Radio radio({ "--bootloader" });
    // Each --list --json line describes one port, except the closing result event, which is
    // skipped.
    const Run json = flash({ "--list", "--json" });
    QCOMPARE(json.exitCode, 0);
    QString listed;
    for (const QByteArray &line : json.out.trimmed().split('\n')) {
        const QJsonObject port = QJsonDocument::fromJson(line).object();
        if (port.value("event") == "result")
            continue;
        QVERIFY2(port.contains("port") && port.contains("vid_pid"), line.constData());
        // The simulator is found by its simulated flag and by its own port appearing in the
        // description; the name to flash is taken from "port".
        if (port.value("simulated").toBool() && port.value("description").toString().contains(radio.port))
            listed = port.value("port").toString();
    }
    QVERIFY(!listed.isEmpty());

    const Run table = flash({ "--list" });
    // The plain table's header starts with PORT, and the simulator's row must start with the
    // listed name and show "Simulated radio" at the same column where the DESCRIPTION header
    // starts.
    const QList<QByteArray> rows = table.out.split('\n');
    QVERIFY(rows.first().startsWith("PORT "));
    const int column = rows.first().indexOf("DESCRIPTION");
    QVERIFY(std::any_of(rows.begin(), rows.end(), [&](const QByteArray &row) {
        return row.startsWith(listed.toLocal8Bit()) && row.indexOf("Simulated radio") == column;
    }));

    // The name from the listing must be usable with -p to flash the simulator successfully.
    QCOMPARE(flash({ "-p", listed, writeImage(dir, 600) }).exitCode, 0);
}

void TestFlashCli::linksNoDisplayLibraries()
{
    QProcess readelf;
    // readelf -d prints the binary's dynamic section, whose NEEDED entries name the shared
    // libraries it loads; readelf must be on the PATH.
    readelf.start(QStringLiteral("readelf"), { "-d", binDir + "/orvik-flash" });
    QVERIFY(readelf.waitForFinished(10000));
    const QByteArray needed = readelf.readAllStandardOutput();
    QVERIFY(needed.contains("libQt5Core"));
    QVERIFY(!needed.contains("libQt5Gui"));
    QVERIFY(!needed.contains("libQt5Widgets"));
}

QTEST_GUILESS_MAIN(TestFlashCli)
#include "test_flash_cli.moc"
