// orvik-flash with firmware as vendors ship it, the production record and the two modes that read
// the flash back first, against orvik-radio-sim, whose frame log shows what reached the radio.
#include "radio/bootloader.h"
#include "support/endings.h"
#include "support/firmwarefiles.h"
#include "support/images.h"
#include "support/sendsignal.h"
#include "support/simprocess.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Directory of the built tools, fixed at compile time by the ORVIK_BIN definition; every run below
// starts orvik-flash from it.
const QString binDir = QStringLiteral(ORVIK_BIN);

// What one orvik-flash run left behind: its exit code, or -1 if it did not exit normally, and
// everything it wrote to standard output and standard error.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs orvik-flash with args and waits up to timeoutMs; both streams are read only after the wait,
// so the caller gets all of each that was buffered.
Run flash(const QStringList &args, int timeoutMs = 30000)
{
    QProcess p;
    p.start(binDir + "/orvik-flash", args);
    p.waitForFinished(timeoutMs);
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
             p.readAllStandardError() };
}

// Runs a toolchain program in dir and returns true only if it ended normally with exit code 0
// within 20 s; otherwise it warns with the program's standard error, so a failed setup step shows
// why.
bool runTool(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(program, args);
    if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Returns the whole file, or an empty array when it cannot be opened, so a missing dump or log
// reads as empty instead of failing here.
QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The frames the simulator logged whose code is `code`; the log holds one frame a line after its
// time, and a summary line starting with '#'.
int framesOf(const QString &log, quint8 code)
{
    // The code as lowercase hex without leading zeros, e.g. 0x0a gives "a", so it matches the
    // second field only where the log writes codes the same way.
    const QByteArray hex = QByteArray::number(code, 16);
    int n = 0;
    for (const QByteArray &line : contents(log).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Lines with fewer than two fields, such as the empty piece after the final newline, are
        // skipped.
        if (fields.size() >= 2 && !line.startsWith('#') && fields.at(1) == hex)
            ++n;
    }
    return n;
}

// Counts every logged frame, whatever its code: each non-empty line that is not the '#' summary.
int framesLogged(const QString &log)
{
    int n = 0;
    for (const QByteArray &line : contents(log).split('\n'))
        if (!line.isEmpty() && !line.startsWith('#'))
            ++n;
    return n;
}

// Reads the record file as JSON Lines, one object per non-empty line; a line that is not a JSON
// object still yields an entry, an empty object, so the count follows the lines written.
QList<QJsonObject> records(const QString &path)
{
    QList<QJsonObject> out;
    for (const QByteArray &line : contents(path).split('\n'))
        if (!line.isEmpty())
            out.append(QJsonDocument::fromJson(line).object());
    return out;
}

// Lowercase hex SHA-256, the form compared with the record's hash fields and, cut to 12
// characters, with the hash in the tool's output.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Holds `path`'s record lock, as another writer that hangs would, until it goes out of scope.
struct LockHolder {
    // O_CREAT makes the record file exist before the tool sees it; flock without LOCK_NB blocks
    // until the lock is taken, which here is at once since nothing else holds it.
    explicit LockHolder(const QString &path)
        : fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))
    {
        // Stays false if either the open or the flock failed; each test checks it before relying
        // on the lock.
        locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    }
    // Closing the descriptor releases the flock, so the lock lasts exactly as long as the object.
    ~LockHolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Copying is deleted so the descriptor is closed only once.
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;

    int fd;
    bool locked = false;
};

// 30212 as "30,212".
QString withCommas(qint64 n)
{
    // For non-negative n, commas go every three digits from the right: 30212 has size 5, so i = 2
    // gives "30,212"; 5003 gives i = 1 and "5,003"; the loop stops before i reaches 0, so no comma
    // leads.
    QString digits = QString::number(n);
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

// trimmed() drops the final newline first, so the result is the last printed line, not the empty
// piece after it.
QByteArray lastLine(const QByteArray &out)
{
    return out.trimmed().split('\n').last();
}

} // namespace

// Each private slot is a QtTest case, and a slot with a _data twin runs once for each row that
// twin adds.
class TestFlashImages : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void formattedFilesAreFlashedAsTheirImage_data();
    void formattedFilesAreFlashedAsTheirImage();
    void malformedFilesSendNoFrame_data();
    void malformedFilesSendNoFrame();
    void usageErrorsTouchNoRadio_data();
    void usageErrorsTouchNoRadio();
    void recordsOfSeveralRadios();
    void recordThatCannotBeWrittenFailsAVerifiedRun();
    void stationRecordsEachRadio();
    void stationRefusesABadFileAtOnce();
    void stationTakesNoRadioOnceARecordFails();
    void readBackModes_data();
    void readBackModes();
    void stopDuringTheReadLeavesTheRadioAsItWas_data();
    void stopDuringTheReadLeavesTheRadioAsItWas();

private:
    // Path of a file in the directory all tests share, where initTestCase writes the images.
    QString path(const QString &name) const { return dir_.filePath(name); }

    // Lives as long as the test object, so the files initTestCase makes stay for every test.
    QTemporaryDir dir_;
    // The image every generated file encodes; later tests compare dumps, hashes and record fields
    // with it.
    QByteArray raw_;
    // One-based line number of the corrupted line in checksum.ihex; QtTest runs initTestCase
    // before any _data function, so malformedFilesSendNoFrame_data reads it already set.
    int badLine_ = 0;
};

void TestFlashImages::initTestCase()
{
    QVERIFY(dir_.isValid());
    // Not a multiple of a record's 16 bytes, nor of a flash chunk.
    raw_ = imageOf(5003);
    writeFile(path("image.bin"), raw_);
    // The load address as "0x…" text for objcopy, the linker script and srec_cat, so every format
    // places the image at the same address.
    const QString load = QStringLiteral("0x%1").arg(kFlashLoadAddress, 0, 16);
    // objcopy wraps the raw bytes as an Intel HEX file and an S-record file whose addresses are
    // moved to the load address.
    for (const char *format : { "ihex", "srec" })
        QVERIFY(runTool("objcopy",
                        { "-I", "binary", "-O", format, "--change-addresses", load, "image.bin",
                          QStringLiteral("image.") + format },
                        dir_.path()));
    // Wraps the raw bytes in an ARM object whose .data section is renamed to a loadable, read-only
    // code section, so the linker below places it as program text.
    QVERIFY(runTool("arm-none-eabi-objcopy",
                    { "-I", "binary", "-O", "elf32-littlearm", "-B", "arm", "--rename-section",
                      ".data=.text,alloc,load,readonly,code,contents", "image.bin", "image.o" },
                    dir_.path()));
    // One PT_LOAD segment at the load address holding only image.o's text; notes and comments are
    // discarded so the ELF carries no bytes beside the image.
    writeFile(path("radio.ld"), QStringLiteral("PHDRS { text PT_LOAD; }\n"
                                               "SECTIONS { . = %1; .text : { image.o(.text) } :text\n"
                                               "  /DISCARD/ : { *(.note*) *(.comment) } }\n")
                                    .arg(load)
                                    .toUtf8());
    QVERIFY(runTool("arm-none-eabi-ld", { "-nostdlib", "-T", "radio.ld", "image.o", "-o", "image.elf" },
                    dir_.path()));
    // A second S-record file, made by srec_cat instead of objcopy, for the data row that names its
    // S5 count and missing end record.
    QVERIFY(runTool("srec_cat", { "image.bin", "-binary", "-offset", load, "-o", "image-srec_cat.srec" },
                    dir_.path()));
    QVERIFY(makeToolchainFiles(dir_.path()));
    // As editors on other systems save them.
    writeFile(path("bom.ihex"), "\xEF\xBB\xBF" + contents(path("image.ihex")));
    writeFile(path("blank-first.srec"), "\r\n" + contents(path("image.srec")));

    // A HEX file with one checksum wrong (the last data line's), and one whose data lie below the
    // load address.
    // The file ends with a start address record, the end record and a newline.
    QList<QByteArray> lines = contents(path("image.ihex")).split('\n');
    // split('\n') leaves an empty piece after the final newline, so from the end come that piece,
    // the end record, the start address record and then, four from the end, the last data line.
    const int last = lines.size() - 4;
    // Characters 7 and 8 of an Intel HEX line are its record type; "00" confirms the chosen line
    // is a data record before it is altered.
    QVERIFY(lines.at(last).mid(7, 2) == "00");
    QByteArray &bad = lines[last];
    const int digit = bad.size() - (bad.endsWith('\r') ? 2 : 1); // objcopy ends its lines with CRLF
    // Flips the checksum's last hex digit between '0' and '1' (any other digit becomes '0'), which
    // always changes the checksum while the line stays valid hex.
    bad[digit] = bad.at(digit) == '0' ? '1' : '0';
    writeFile(path("checksum.ihex"), lines.join('\n'));
    // +1 turns the zero-based list index into the one-based line number the tool's error names.
    badLine_ = last + 1;
    // A single data record at address 0, then the end record.
    writeFile(path("low.ihex"), ":0400000001020304F2\n:00000001FF\n");
    // An S-record file that lost a data record on the way: its count says so.
    QList<QByteArray> records = contents(path("image-srec_cat.srec")).split('\n');
    // Drops the fourth line; the expected error (157 counted, 156 seen) shows it is a data record,
    // while the count record stays.
    records.removeAt(3);
    writeFile(path("lost.srec"), records.join('\n'));
    // What a user may pick instead of the firmware: the download not yet extracted, its notes.
    writeFile(path("firmware.zip"), QByteArray("PK\x03\x04\x14\x00\x00\x00", 8) + raw_);
    writeFile(path("notes.txt"), "Firmware 2.4: better link budget.\n");
}

void TestFlashImages::formattedFilesAreFlashedAsTheirImage_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("holds"); // what the radio must hold after: the toolchain's own image
    // The rows made from raw_ all hold image.bin, whatever their encoding; the fw-* rows compare
    // with their own .bin.
    QTest::newRow("ihex") << "image.ihex"
                          << "ihex"
                          << "image.bin";
    QTest::newRow("srec") << "image.srec"
                          << "srec"
                          << "image.bin";
    QTest::newRow("elf") << "image.elf"
                         << "elf"
                         << "image.bin";
    QTest::newRow("raw") << "image.bin"
                         << "raw"
                         << "image.bin";
    QTest::newRow("ihex after a byte-order mark") << "bom.ihex"
                                                  << "ihex"
                                                  << "image.bin";
    QTest::newRow("srec after an empty line") << "blank-first.srec"
                                              << "srec"
                                              << "image.bin";
    QTest::newRow("srec_cat: S5 count, no end record") << "image-srec_cat.srec"
                                                       << "srec"
                                                       << "image.bin";
    QTest::newRow("gcc, default link") << "fw-default.elf"
                                       << "elf"
                                       << "fw-default.bin";
    QTest::newRow("gcc, .data AT> FLASH") << "fw-flash.elf"
                                          << "elf"
                                          << "fw-flash.bin";
    QTest::newRow("gcc, through objcopy -O ihex") << "fw-flash.hex"
                                                  << "ihex"
                                                  << "fw-flash.bin";
    QTest::newRow("gcc, through srec_cat") << "fw-flash.srec"
                                           << "srec"
                                           << "fw-flash.bin";
}

void TestFlashImages::formattedFilesAreFlashedAsTheirImage()
{
    QFETCH(QString, file);
    QFETCH(QString, format);
    QFETCH(QString, holds);
    // The bytes the radio must hold afterwards, also the source of the size and hash expected in
    // the output and the record.
    const QByteArray image = contents(path(holds));
    QTemporaryDir work;
    // The simulated radio starts in its bootloader; dump.bin is where its flash is compared after
    // the run.
    SimProcess radio({ "--bootloader" }, work.filePath("dump.bin"));
    const QString record = work.filePath("record.jsonl");
    const Run run = flash({ "-p", radio.port, "--record", record, path(file) });
    QCOMPARE(run.exitCode, 0);
    // Which file was read, what it was read as, then the size line.
    const QByteArray named =
        QStringLiteral("Firmware file: %1, %2, %3 bytes, SHA-256 %4\n")
            .arg(path(file),
                 format == "raw"    ? "raw image"
                 : format == "ihex" ? "Intel HEX"
                 : format == "srec" ? "Motorola S-record"
                                    : "ELF",
                 withCommas(contents(path(file)).size()), sha256(contents(path(file))).left(12))
            .toUtf8();
    // The size line uses the image size without commas; for a raw file it equals the file size.
    const QByteArray size = QStringLiteral("File size: %1 bytes\n").arg(image.size()).toUtf8();
    const QByteArray announcement = QStringLiteral("%1 file: %2 bytes from 0x08007800\n")
                                        .arg(format == "ihex"   ? "Intel HEX"
                                             : format == "srec" ? "Motorola S-record"
                                                                : "ELF",
                                             withCommas(image.size()))
                                        .toUtf8();
    // A raw file has no announcement, so the named and size lines follow "Try bootloader mode"
    // directly; other formats put the announcement between them.
    if (format == "raw")
        QVERIFY2(run.out.contains("Try bootloader mode\n" + named + size), run.out.constData());
    else
        QVERIFY2(run.out.contains("\n" + named + announcement + size), run.out.constData());
    // The dump is read only once the simulator has stopped.
    radio.stop();
    QCOMPARE(contents(work.filePath("dump.bin")), image);

    // One run on one port writes exactly one record.
    const QList<QJsonObject> written = records(record);
    QCOMPARE(written.size(), 1);
    const QJsonObject r = written.first();
    QCOMPARE(r.value("port").toString(), radio.port);
    QCOMPARE(r.value("firmware").toString(), path(file));
    QCOMPARE(r.value("format").toString(), format);
    QCOMPARE(r.value("imageBytes").toInt(), image.size());
    // sha256 hashes the image written, fileSha256 the file as given; the two match only for a raw
    // file.
    QCOMPARE(r.value("sha256").toString(), sha256(image));
    QCOMPARE(r.value("fileSha256").toString(), sha256(contents(path(file))));
    QCOMPARE(r.value("outcome").toString(), QStringLiteral("verified"));
    QCOMPARE(r.value("stage").toString(), QStringLiteral("verify"));
    QCOMPARE(r.value("radio").toString(), QStringLiteral("bootloader"));
    QCOMPARE(r.value("mode").toString(), QStringLiteral("update"));
    // toInt(-1) makes a missing or non-numeric exit field fail the check instead of reading as 0.
    QCOMPARE(r.value("exit").toInt(-1), 0);
    QVERIFY(QDateTime::fromString(r.value("time").toString(), Qt::ISODate).isValid());
    QVERIFY(!r.value("host").toString().isEmpty());
    QVERIFY(!r.value("version").toString().isEmpty());
}

void TestFlashImages::malformedFilesSendNoFrame_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("bad checksum") << QStringList {
        "checksum.ihex"
    } << QStringLiteral("Error. Intel HEX line %1: bad checksum (").arg(badLine_).toUtf8();
    QTest::newRow("below the load address")
        << QStringList { "low.ihex" }
        << QByteArray("Error. Intel HEX line 1: data at 0x00000000 lies below the load address 0x08007800\n");
    QTest::newRow("forced format that does not fit")
        << QStringList { "--format", "elf", "image.ihex" } << QByteArray("Error. ELF file: ");
    QTest::newRow("srec that lost a record")
        << QStringList { "lost.srec" }
        << QByteArray(
               "Error. Motorola S-record line 158: the count record says 157 data records, but 156 came "
               "before it\n");
    QTest::newRow("elf whose .data has no place in flash")
        << QStringList { "fw-ram.elf" }
        << QByteArray("Error. ELF segment 1 (.data): data at 0x20000000 lies outside the radio's flash "
                      "(0x08007800 to 0x0FFFFFFF): link .data with AT> FLASH\n");
    QTest::newRow("elf whose vector table lies below the load address")
        << QStringList { "fw-below.elf" }
        << QByteArray("Error. ELF segment 0 (.isr_vector): data at 0x08007000 lies below the load address "
                      "0x08007800\n");
    QTest::newRow("a ZIP archive") << QStringList { "firmware.zip" }
                                   << QByteArray(
                                          "Error. This is a ZIP archive: extract the firmware file from "
                                          "it first\n");
    QTest::newRow("text") << QStringList { "notes.txt" }
                          << QByteArray("Error. This is a text file, not a firmware image");
}

void TestFlashImages::malformedFilesSendNoFrame()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, error);
    QTemporaryDir work;
    const QString log = work.filePath("frames.log");
    SimProcess radio({ "--bootloader", "--log", log });
    // The firmware file is always the last argument, so only it becomes a path in the shared
    // directory; options such as --format elf stay as given.
    args.last() = path(args.last());
    const QString record = work.filePath("record.jsonl");
    const Run run = flash(QStringList { "-p", radio.port, "--record", record } + args);
    QCOMPARE(run.exitCode, 1);
    // The leading newline requires the error to start a line of its own.
    QVERIFY2(run.out.contains("\n" + error), run.out.constData());
    QCOMPARE(lastLine(run.out), Ending::notReached.toUtf8());
    radio.stop();
    // No frame at all reached the radio: the file is refused before the port is used.
    QCOMPARE(framesLogged(log), 0);
    const QList<QJsonObject> written = records(record);
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.first().value("outcome").toString(), QStringLiteral("failed (setup)"));
    // No image was built, so the record's hash is null.
    QVERIFY(written.first().value("sha256").isNull());
    QCOMPARE(written.first().value("exit").toInt(-1), 1);
}

void TestFlashImages::usageErrorsTouchNoRadio_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("both modes") << QStringList { "--verify-only", "--skip-identical" }
                                << QByteArray("--verify-only and --skip-identical exclude each other");
    QTest::newRow("unknown format") << QStringList { "--format", "hex" }
                                    << QByteArray(
                                           "--format wants one of auto, raw, ihex, srec, elf, not 'hex'");
    QTest::newRow("record in a missing folder")
        << QStringList { "--record", "/nonexistent/folder/record.jsonl" }
        << QByteArray(
               "cannot open the record file /nonexistent/folder/record.jsonl: no such file or directory");
    QTest::newRow("record that is no file")
        << QStringList { "--record", "/dev/null" }
        << QByteArray("cannot open the record file /dev/null: not a regular file");
}

void TestFlashImages::usageErrorsTouchNoRadio()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, says);
    QTemporaryDir work;
    const QString log = work.filePath("frames.log");
    SimProcess radio({ "--bootloader", "--log", log });
    // The error lies in the options, so a valid image.ihex is given to show the refusal is not
    // about the file.
    const Run run = flash(QStringList { "-p", radio.port } + args + QStringList { path("image.ihex") });
    // Exit 2 marks a usage error, apart from the 1 of a refused file.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains("orvik-flash: " + says + "\n"), run.err.constData());
    QVERIFY2(!run.err.contains("Ports found"), run.err.constData()); // nothing here is about a port
    radio.stop();
    QCOMPARE(framesLogged(log), 0);
}

// One record a radio, each naming its own port, in a file the two runs share.
void TestFlashImages::recordsOfSeveralRadios()
{
    QTemporaryDir work;
    // The second radio corrupts byte 10, so its verify fails there while the first radio's
    // succeeds.
    SimProcess first({ "--bootloader" }), second({ "--bootloader", "--corrupt", "10" });
    const QString record = work.filePath("record.jsonl");
    const Run run = flash({ "-p", first.port, "-p", second.port, "--record", record, path("image.srec") });
    // One failed radio makes the whole run exit 1, while each record keeps its own exit.
    QCOMPARE(run.exitCode, 1);
    QList<QJsonObject> written = records(record);
    QCOMPARE(written.size(), 2);
    // The two records may be in either order, so they are put in port order before checking.
    if (written.at(0).value("port").toString() != first.port)
        std::swap(written[0], written[1]);
    QCOMPARE(written.at(0).value("port").toString(), first.port);
    QCOMPARE(written.at(0).value("outcome").toString(), QStringLiteral("verified"));
    QCOMPARE(written.at(0).value("exit").toInt(-1), 0);
    QCOMPARE(written.at(1).value("port").toString(), second.port);
    QCOMPARE(written.at(1).value("outcome").toString(), QStringLiteral("failed (verify): byte 10 differs"));
    QCOMPARE(written.at(1).value("radio").toString(), QStringLiteral("erased"));
    QCOMPARE(written.at(1).value("exit").toInt(-1), 1);
    // The machine fields: a script groups by kind and cause, and finds the byte.
    QCOMPARE(written.at(0).value("kind").toString(), QStringLiteral("verified"));
    QCOMPARE(written.at(1).value("kind").toString(), QStringLiteral("mismatch"));
    QCOMPARE(written.at(1).value("offset").toInt(-1), 10);
    QCOMPARE(written.at(1).value("expected").toInt(-1), int(quint8(raw_.at(10))));
    // The byte found is byte 10 inverted, masked to 0..255 the same way as the expected one.
    QCOMPARE(written.at(1).value("found").toInt(-1), int(quint8(~raw_.at(10))));
    // Fields that do not apply are present but null in the verified record, and the mismatch
    // record's cause is null; contains() separates absent from null.
    for (const char *field : { "cause", "offset", "expected", "found" }) {
        QVERIFY2(written.at(0).contains(field) && written.at(0).value(field).isNull(), field);
        QVERIFY2(written.at(1).value("cause").isNull(), field);
    }
    // Both records describe the same file, so format and image hash match in each.
    for (const QJsonObject &r : qAsConst(written)) {
        QCOMPARE(r.value("format").toString(), QStringLiteral("srec"));
        QCOMPARE(r.value("sha256").toString(), sha256(raw_));
    }

    // A second run appends.
    SimProcess third({ "--bootloader" });
    // A third run on the same record file.
    QCOMPARE(flash({ "-p", third.port, "--record", record, path("image.srec") }).exitCode, 0);
    // Its record is appended and the first two are kept.
    QCOMPARE(records(record).size(), 3);
}

// The station's records: one a radio, skip-identical leaving the one that held the image as it was.
void TestFlashImages::stationRecordsEachRadio()
{
    QTemporaryDir work;
    // A private runtime directory shared by the station, through XDG_RUNTIME_DIR, and by the
    // simulators started below.
    const QString runtime = work.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    const QString record = work.filePath("record.jsonl");
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    station.setProcessEnvironment(env);
    // A copy in the work directory, so overwriting it later leaves the shared image.elf as it was.
    const QString firmware = writeFile(work.filePath("fw.elf"), contents(path("image.elf")));
    station.start(binDir + "/orvik-flash", { "--station", "--match", "*/simulated-radio-*",
                                             "--skip-identical", "--record", record, firmware });
    QByteArray out;
    // readAllStandardOutput consumes what it returns, so each poll appends to out and the search
    // covers everything printed so far.
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("Waiting for radios"), 5000);
    // It says which image it holds, and holds it to the end, whatever becomes of the file.
    QVERIFY2(out.startsWith(QStringLiteral("Firmware file: %1, ELF, ").arg(firmware).toUtf8() +
                            withCommas(contents(firmware).size()).toUtf8() + " bytes, SHA-256 " +
                            sha256(contents(firmware)).left(12).toUtf8() + "\n"),
             out.constData());
    // Overwritten after the station has loaded it; the records' hash of raw_ below shows the
    // loaded image was still the one used.
    writeFile(firmware, "PK\x03\x04 not the firmware any more");
    // One radio starts already holding the image, the other with blank flash.
    SimProcess held({ "--bootloader", "--load", path("image.bin") }, {}, runtime);
    SimProcess blank({ "--bootloader" }, {}, runtime);
    QTRY_VERIFY_WITH_TIMEOUT(
        (out += station.readAllStandardOutput()).contains("Tally: 2 flashed, 2 verified"), 20000);
    // SIGINT ends the station; exit 0 shows it stopped with no failed radio.
    QVERIFY(sendSignal(pid_t(station.processId()), SIGINT));
    QVERIFY(station.waitForFinished(10000));
    QCOMPARE(station.exitCode(), 0);

    QHash<QString, QString> outcomes;
    for (const QJsonObject &r : records(record)) {
        outcomes.insert(r.value("port").toString(), r.value("outcome").toString());
        QCOMPARE(r.value("format").toString(), QStringLiteral("elf"));
        QCOMPARE(r.value("mode").toString(), QStringLiteral("skip-identical"));
        QCOMPARE(r.value("sha256").toString(), sha256(raw_));
    }
    QCOMPARE(outcomes.size(), 2);
    // Ports are compared by canonical path, since the recorded name may be another path to the
    // same device.
    const auto outcomeOf = [&](const SimProcess &sim) {
        for (auto it = outcomes.cbegin(); it != outcomes.cend(); ++it)
            if (QFileInfo(it.key()).canonicalFilePath() == QFileInfo(sim.port).canonicalFilePath())
                return it.value();
        return QString();
    };
    // Skip-identical left the radio that held the image untouched and wrote the blank one.
    QCOMPARE(outcomeOf(held), QStringLiteral("identical"));
    QCOMPARE(outcomeOf(blank), QStringLiteral("verified"));
}

// A station whose file is refused at the start waits for no radio.
void TestFlashImages::stationRefusesABadFileAtOnce()
{
    SimProcess radio({ "--bootloader" });
    // The 10 s timeout bounds the run; a station that went on waiting for radios would not end, so
    // exit 1 within it shows it refused at once.
    const Run run = flash({ "--station", path("firmware.zip") }, 10000);
    QCOMPARE(run.exitCode, 1);
    // The whole output is the one error line: no waiting message was printed.
    QCOMPARE(run.out, QByteArray("Error. This is a ZIP archive: extract the firmware file from it first\n"));
}

// Another writer holds the record file's lock for longer than a writer waits: the station says so,
// lets the running update finish, takes no new radio and ends non-zero by itself.
void TestFlashImages::stationTakesNoRadioOnceARecordFails()
{
    QTemporaryDir work;
    const QString runtime = work.filePath("runtime");
    QVERIFY(QDir().mkpath(runtime));
    const QString record = work.filePath("record.jsonl");
    // On the heap so the lock can be released at a chosen point instead of at the end of the
    // function.
    auto holder = std::make_unique<LockHolder>(record);
    QVERIFY(holder->locked);
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    station.setProcessEnvironment(env);
    station.start(binDir + "/orvik-flash",
                  { "--station", "--match", "*/simulated-radio-*", "--record", record, path("image.bin") });
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += station.readAllStandardOutput()).contains("Waiting for radios"), 5000);
    // The one radio that arrives while the lock is held.
    SimProcess first({ "--bootloader" }, work.filePath("first.bin"), runtime);
    // The station must end by itself within 30 s while the lock is still held; the lock is
    // released before the result is checked, whatever the wait returned.
    const bool ended = station.waitForFinished(30000);
    holder.reset();
    QVERIFY(ended);
    out += station.readAllStandardOutput();
    const QByteArray err = station.readAllStandardError();
    QCOMPARE(station.exitCode(), 1);
    QVERIFY2(err.contains("orvik-flash: cannot lock the record file " + QFile::encodeName(record) +
                          ": another writer has held it for 10 s\n"),
             err.constData());
    QVERIFY(out.contains("No new radio is taken: the record cannot be written."));
    first.stop();
    // The update already running when the record failed went on to write the whole image.
    QCOMPARE(contents(work.filePath("first.bin")), raw_); // the running update finished
    // Nothing reached the record file.
    QCOMPARE(contents(record), QByteArray());
}

// The image is verified, but nobody will know: the run says so and does not exit 0.
void TestFlashImages::recordThatCannotBeWrittenFailsAVerifiedRun()
{
    QTemporaryDir work;
    const QString record = work.filePath("record.jsonl");
    // The lock is held for the whole run, longer than a writer waits.
    LockHolder holder(record);
    QVERIFY(holder.locked);
    SimProcess radio({ "--bootloader" });
    const Run run = flash({ "-p", radio.port, "--record", record, path("image.bin") });
    // The radio was flashed and verified, but the run exits 1 because its record could not be
    // written.
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.out.contains("Program flashed correctly!\n"));
    QVERIFY2(run.err.contains("orvik-flash: cannot lock the record file "), run.err.constData());
}

void TestFlashImages::readBackModes_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("held"); // the file the radio's flash starts with; empty: blank flash
    QTest::addColumn<bool>("atFirmware");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("erases");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QByteArray>("says");
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("outcome");
    // imageOf(5003) again, changed only at byte 1000, so the rows expect the read-back to report
    // byte 1000.
    QByteArray other = imageOf(5003);
    other[1000] = char(~other.at(1000));
    writeFile(path("other.bin"), other);
    const QString heldInBootloader = QStringLiteral(
        "The radio holds this image, verified and unchanged; it was found in its bootloader and was not "
        "restarted.");

    // Verify-only on a radio that holds the image: nothing erased or written, exit 0, the radio
    // left in its bootloader.
    QTest::newRow("verify-only, held")
        << "--verify-only"
        << "image.bin" << false << 0 << 0 << false << QByteArray("The radio holds this image\n")
        << heldInBootloader << "identical";
    QTest::newRow("verify-only, another image")
        << "--verify-only"
        << "other.bin" << false << 1 << 0 << false
        << QByteArray("Error. The image read back differs from the file at byte 1000: expected 0x5B, found "
                      "0xA4\n")
        << Ending::untouched << "failed (verify): byte 1000 differs";
    // atFirmware starts the simulator without --bootloader; the tool restarts the radio, so one
    // reboot frame is expected.
    QTest::newRow("verify-only, held, from its AT firmware")
        << "--verify-only"
        << "image.bin" << true << 0 << 0 << false << QByteArray("Device reboot\n")
        << "The radio holds this image, verified and unchanged, and has been restarted."
        << "identical";
    QTest::newRow("skip-identical, held")
        << "--skip-identical"
        << "image.bin" << false << 0 << 0 << false << QByteArray("The radio already holds this image\n")
        << heldInBootloader << "identical";
    // Skip-identical on a different image erases once and writes.
    QTest::newRow("skip-identical, another image")
        << "--skip-identical"
        << "other.bin" << false << 0 << 1 << true
        << QByteArray("The radio's flash differs from the image at byte 1000\nErasing flash...\n")
        << Ending::inBootloader << "verified";
    // Blank flash already differs at byte 0, so it is erased and written like the other image.
    QTest::newRow("skip-identical, blank flash")
        << "--skip-identical" << QString() << false << 0 << 1 << true
        << QByteArray("The radio's flash differs from the image at byte 0\n") << Ending::inBootloader
        << "verified";
}

void TestFlashImages::readBackModes()
{
    QFETCH(QString, mode);
    QFETCH(QString, held);
    QFETCH(bool, atFirmware);
    QFETCH(int, exitCode);
    QFETCH(int, erases);
    QFETCH(bool, written);
    QFETCH(QByteArray, says);
    QFETCH(QString, ending);
    QFETCH(QString, outcome);
    QTemporaryDir work;
    const QString log = work.filePath("frames.log");
    QStringList options { "--log", log };
    // Without --bootloader the simulator starts in its AT firmware.
    if (!atFirmware)
        options << "--bootloader";
    // Leaving out --load gives the blank flash that an empty held column stands for.
    if (!held.isEmpty())
        options << "--load" << path(held);
    SimProcess radio(options, work.filePath("dump.bin"));
    const QString record = work.filePath("record.jsonl");
    // The HEX file decodes to raw_, the bytes image.bin holds.
    const Run run = flash({ "-p", radio.port, mode, "--record", record, path("image.ihex") });
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.out.contains(says), run.out.constData());
    QCOMPARE(lastLine(run.out), ending.toUtf8());
    radio.stop();
    // Counts chip-erase frames; a read-back mode that finds the image held sends none.
    QCOMPARE(framesOf(log, PROTO_CHIP_ERASE), erases);
    QCOMPARE(framesOf(log, PROTO_PROG_MULTI) > 0, written);
    // One reboot frame only when the radio began in its AT firmware.
    QCOMPARE(framesOf(log, PROTO_REBOOT), atFirmware ? 1 : 0);
    // On exit 0 the flash holds the image, whether it already did or was rewritten; on failure it
    // is unchanged from the file it was loaded with.
    QCOMPARE(contents(work.filePath("dump.bin")), exitCode == 0 ? raw_ : contents(path(held)));
    const QList<QJsonObject> r = records(record);
    QCOMPARE(r.size(), 1);
    // The record's mode is the option without its leading "--".
    QCOMPARE(r.first().value("mode").toString(), mode.mid(2));
    QCOMPARE(r.first().value("outcome").toString(), outcome);
}

void TestFlashImages::stopDuringTheReadLeavesTheRadioAsItWas_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("reading");
    QTest::newRow("verify-only") << "--verify-only" << QByteArray("Checking program...\n");
    QTest::newRow("skip-identical") << "--skip-identical"
                                    << QByteArray("Comparing the radio's flash with the image...\n");
}

void TestFlashImages::stopDuringTheReadLeavesTheRadioAsItWas()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, reading);
    QTemporaryDir work;
    // Paced, a 32 KiB read-back takes seconds: time enough to stop it.
    const QByteArray image = imageOf(32 * 1024);
    const QString file = writeFile(work.filePath("image.bin"), image);
    const QString log = work.filePath("frames.log");
    // --baud-pace slows the simulator to 115200 baud, so the read-back lasts long enough for
    // SIGINT to arrive during it.
    SimProcess radio({ "--bootloader", "--baud-pace", "115200", "--load", file, "--log", log },
                     work.filePath("dump.bin"));
    QProcess p;
    // No --record: only the stop is under test.
    p.start(binDir + "/orvik-flash", { "-p", radio.port, mode, file });
    QByteArray out;
    // Waits until the tool says it is reading the flash back, so the signal lands during the read.
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains(reading), 10000);
    QVERIFY(sendSignal(pid_t(p.processId()), SIGINT));
    QVERIFY(p.waitForFinished(10000));
    out += p.readAllStandardOutput();
    // 130 is 128 plus SIGINT's number 2, the usual status of a run stopped by that signal.
    QCOMPARE(p.exitCode(), 130);
    QVERIFY2(out.contains("Error. Update stopped before the flash was erased\n"), out.constData());
    QCOMPARE(lastLine(out), Ending::untouched.toUtf8());
    radio.stop();
    // No erase and no write frame: the stop came before anything changed the flash.
    QCOMPARE(framesOf(log, PROTO_CHIP_ERASE), 0);
    QCOMPARE(framesOf(log, PROTO_PROG_MULTI), 0);
    // The flash still holds what it was loaded with.
    QCOMPARE(contents(work.filePath("dump.bin")), image);
}

// QtTest's main without a GUI application; the moc include below supplies the meta-object code for
// the Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(TestFlashImages)
#include "test_flash_images.moc"
