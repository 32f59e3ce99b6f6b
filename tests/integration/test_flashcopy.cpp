// orvik-flash --read and --backup against the simulated radio's known flash: what the file holds
// (raw, and Intel HEX as objcopy reads it back), and that a read that fails or is stopped leaves
// no file under the name asked for and, before an update, leaves the radio as it was. Outputs that
// are no file to replace (devices, a FIFO, a socket, links to them, the firmware file, one file
// for two radios) are refused before any radio is addressed, and a file replaced keeps its mode.
#include "support/images.h"
#include "support/jsonruns.h"
#include "support/sendsignal.h"
#include "support/simprocess.h"
#include "update/flashcopy.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <functional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString binDir = QStringLiteral(ORVIK_BIN);

struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run flash(const QStringList &args)
{
    QProcess p;
    p.start(binDir + "/orvik-flash", args);
    // Sixty seconds is enough for any run in this file, including the 36K read and the backup with
    // two attempts.
    p.waitForFinished(60000);
    const QByteArray out = p.readAllStandardOutput();
    keepJsonRun(p, out);
    // The exit code counts only for a normal exit, so a crash reads as -1 and fails every
    // comparison below. Standard output is read before keepJsonRun gets it, and standard error is
    // read last, once the process has ended.
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, out, p.readAllStandardError() };
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    // An unreadable or missing file gives an empty array, so a comparison with expected bytes
    // fails instead of the test stopping here.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The flash as the simulator was loaded: an old firmware, then erased cells.
QByteArray oldFirmware()
{
    // The 1500 bytes are reversed, so the flash does not hold imageOf's own order. That lets the
    // new image written by the update tests (imageOf(1000)) be told apart from what the radio held
    // before.
    QByteArray old = imageOf(1500);
    std::reverse(old.begin(), old.end());
    return old;
}

// The same, with the second chunk (bytes 248 to 495) ending in 0x10: with one stray byte in front
// of that chunk's reply, the count check of every other read-back would take it, shifted.
QByteArray firmwareEndingAChunkInOk()
{
    QByteArray old = oldFirmware();
    // Index 495 is the last byte of the second 248-byte chunk: chunk one covers 0..247 and chunk
    // two covers 248..495.
    old[495] = char(0x10);
    return old;
}

QStringList filesIn(const QTemporaryDir &dir)
{
    // Hidden names count too, so a temporary file left beside the output by a failed or stopped
    // write shows up in the list.
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// What `path` itself is, a link rather than what it leads to; all zero when nothing is there.
struct stat statOf(const QString &path)
{
    // Zero-initialised, so a path that is not there compares as mode 0 and inode 0 in entriesOf.
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        info = {};
    return info;
}

// Every name in the folder, links and special files too, with its kind and inode: what a refused
// output must leave as it was.
QStringList entriesOf(const QString &dir)
{
    QStringList out;
    const QStringList names = QDir(dir).entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const struct stat info = statOf(dir + '/' + name);
        // The mode is printed in octal and carries the file type, so a FIFO replaced by a regular
        // file changes the line, and so does a new inode under the same name.
        out << QStringLiteral("%1 %2 %3").arg(name).arg(info.st_mode, 0, 8).arg(info.st_ino);
    }
    return out;
}

// A Unix socket's name at `path`: binding makes it, and it stays once the socket is closed.
void makeSocket(const QString &path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // sun_path needs room for the terminating NUL, which the zeroed address supplies after the
    // copy. A name of exactly sizeof sun_path bytes is therefore refused too.
    if (size_t(name.size()) >= sizeof address.sun_path)
        qFatal("too long for a socket's name: %s", qPrintable(path));
    std::copy(name.begin(), name.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool made =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!made)
        qFatal("cannot make a socket at %s", qPrintable(path));
}

void hardLink(const QString &existing, const QString &name)
{
    if (::link(QFile::encodeName(existing).constData(), QFile::encodeName(name).constData()) != 0)
        qFatal("cannot link %s to %s", qPrintable(name), qPrintable(existing));
}

// Makes what the row needs in `dir` and gives the arguments of the run, the port `port` among them.
using Setup = std::function<QStringList(const QString &dir, const QString &port)>;

} // namespace

// This lets a Setup be a data column, so each refusedOutputs row carries its own preparation of
// the folder.
Q_DECLARE_METATYPE(Setup)

class TestFlashCopy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readKnownFlash_data();
    void readKnownFlash();
    void failedReadLeavesNoFile_data();
    void failedReadLeavesNoFile();
    void aShiftedReplyIsReadAgain();
    void stoppedReadLeavesNoFile();
    void severalPortsReadEachIntoItsFile();
    void backupBeforeTheUpdate();
    void failedBackupLeavesTheRadioUntouched();
    void backupIsMadeOnceARun_data();
    void backupIsMadeOnceARun();
    void usageErrors_data();
    void usageErrors();
    void refusedOutputs_data();
    void refusedOutputs();
    void replacedFileKeepsItsModeAndOwner();
    void aLinkToAFileIsWrittenThrough();
    void theWriteLooksAgain();
};

void TestFlashCopy::readKnownFlash_data()
{
    QTest::addColumn<QStringList>("radio");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("length");
    QTest::addColumn<int>("bytes");
    // The 1000-byte row reads less than the loaded 1500 bytes, so the file holds only the first
    // 1000 of them.
    QTest::newRow("raw, from the bootloader") << QStringList { "--bootloader" } << "copy.bin"
                                              << "1000" << 1000;
    // 2K is 2048 bytes, past the 1500 loaded, so the last 548 bytes are expected as erased 0xFF
    // cells.
    QTest::newRow("raw, past the firmware") << QStringList { "--bootloader" } << "copy.img"
                                            << "2K" << 2048;
    QTest::newRow("Intel HEX") << QStringList { "--bootloader" } << "copy.hex"
                               << "1500" << 1500;
    // 36K is 36864 bytes: the K suffix is taken as 1024 here, and again in the 2K row.
    QTest::newRow("Intel HEX across a 64 KiB segment") << QStringList { "--bootloader" } << "copy.hex"
                                                       << "36K" << 36864;
    QTest::newRow("from the AT firmware, restarted") << QStringList { "--handover-delay", "0" } << "copy.HEX"
                                                     << "248" << 248;
}

void TestFlashCopy::readKnownFlash()
{
    QFETCH(QStringList, radio);
    QFETCH(QString, file);
    QFETCH(QString, length);
    QFETCH(int, bytes);
    QTemporaryDir dir;
    // The old firmware is written to a file in the temporary folder and given to the simulator
    // with --load, so the flash starts with those bytes.
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    const QString record = dir.filePath("records.jsonl");
    SimProcess sim(radio << "--load" << loaded);
    const Run run =
        flash({ "-p", sim.port, "--read", dir.filePath(file), "--length", length, "--record", record });
    QCOMPARE(run.exitCode, 0);
    // leftJustified with truncate both pads and cuts to bytes. For 1000 it keeps the first 1000
    // loaded bytes; for 2048 it gives the 1500 loaded bytes plus 548 of 0xFF.
    QByteArray expected = oldFirmware().leftJustified(bytes, char(0xFF), true);
    QByteArray got = contents(dir.filePath(file));
    if (file.endsWith(".hex", Qt::CaseInsensitive)) {
        // What the toolchain makes of the file, from the load address.
        QProcess objcopy;
        objcopy.start("objcopy",
                      { "-I", "ihex", "-O", "binary", dir.filePath(file), dir.filePath("back.bin") });
        QVERIFY(objcopy.waitForFinished(10000));
        QCOMPARE(objcopy.exitCode(), 0);
        got = contents(dir.filePath("back.bin"));
        // The exact first record of the text file is checked as well, since objcopy's binary
        // output does not show what that record holds.
        QVERIFY(contents(dir.filePath(file)).startsWith(":020000040800F2\n"));
    }
    QCOMPARE(got, expected);
    QVERIFY(run.out.contains("Read " + QByteArray::number(bytes) + " bytes into "));
    // The reboot line appears exactly when the radio did not already start in the bootloader.
    QCOMPARE(run.out.contains("Device reboot"), !radio.contains("--bootloader"));
    QVERIFY(run.out.contains("The radio was not changed: it keeps the firmware it had.\n"));
    const QJsonObject r = QJsonDocument::fromJson(contents(record).trimmed()).object();
    QCOMPARE(r["mode"].toString(), QStringLiteral("read"));
    QCOMPARE(r["outcome"].toString(), QStringLiteral("read"));
    QCOMPARE(r["imageBytes"].toInt(), bytes);
    // The flash's digest, and the file's as sha256sum gives it, in the file's own format.
    const auto sha256 = [](const QByteArray &data) {
        return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
    };
    // sha256 is the digest of the flash bytes read, padded as in expected. fileSha256 is that of
    // the file on disk, which for Intel HEX is the text and so differs from sha256.
    QCOMPARE(r["sha256"].toString(), sha256(expected));
    QCOMPARE(r["fileSha256"].toString(), sha256(contents(dir.filePath(file))));
    QCOMPARE(r["format"].toString(), QString(file.endsWith(".hex", Qt::CaseInsensitive) ? "ihex" : "raw"));
    QCOMPARE(r["firmware"].toString(), dir.filePath(file));
}

// The name asked for keeps what it held, nothing is left beside it.
void TestFlashCopy::failedReadLeavesNoFile_data()
{
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("the radio goes silent half-way")
        << QStringList { "--silent-after", "4" }
        << QByteArray("Error. Could not read the radio's flash at byte 496");
    QTest::newRow("a stray byte in front of a reply")
        << QStringList { "--stray-byte", "300" }
        << QByteArray("Unexpected reply: not 248 bytes followed by INSYNC, OK\nError\n"
                      "Error. Could not read the radio's flash at byte 248");
}

void TestFlashCopy::failedReadLeavesNoFile()
{
    QFETCH(QStringList, fault);
    QFETCH(QByteArray, says);
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), firmwareEndingAChunkInOk());
    const QString earlier = writeFile(dir.filePath("copy.bin"), "an earlier copy");
    SimProcess sim(QStringList { "--bootloader", "--load", loaded } + fault);
    const Run run = flash({ "-p", sim.port, "--read", earlier, "--length", "1500" });
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.contains(says), run.out.constData());
    QVERIFY2(run.out.contains("Error. The read failed: nothing was written to " + earlier.toLocal8Bit()),
             run.out.constData());
    QCOMPARE(contents(earlier), QByteArray("an earlier copy"));
    // Exactly the two files that were there before: no temporary file from the failed read is left
    // next to the output.
    QCOMPARE(filesIn(dir), (QStringList { "copy.bin", "old.bin" }));
}

// A reply out of its layout is a failed read like any other: --attempts reads the whole flash
// again, and the file holds it unshifted.
void TestFlashCopy::aShiftedReplyIsReadAgain()
{
    QTemporaryDir dir;
    const QByteArray flashHeld = firmwareEndingAChunkInOk();
    const QString loaded = writeFile(dir.filePath("old.bin"), flashHeld);
    // Only the first read meets the stray byte, so the second attempt gets every chunk in place,
    // and the file must match the flash exactly.
    SimProcess sim({ "--bootloader", "--load", loaded, "--stray-byte", "300" });
    const Run run =
        flash({ "-p", sim.port, "--read", dir.filePath("copy.bin"), "--length", "1500", "--attempts", "2" });
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.contains("Error. Could not read the radio's flash at byte 248"), run.out.constData());
    QVERIFY(run.out.contains("Attempt 2 of 2"));
    QCOMPARE(contents(dir.filePath("copy.bin")), flashHeld);
}

void TestFlashCopy::stoppedReadLeavesNoFile()
{
    QTemporaryDir dir;
    // --baud-pace slows the simulated link to about 38400 baud, so a 16K read lasts long enough
    // for SIGINT to land part-way through.
    SimProcess sim({ "--bootloader", "--baud-pace", "38400" });
    QProcess p;
    p.start(binDir + "/orvik-flash",
            { "--json", "-p", sim.port, "--read", dir.filePath("copy.bin"), "--length", "16K" });
    QVERIFY(p.waitForStarted());
    // A stop once the read is under way.
    QByteArray out;
    // Each readAllStandardOutput drains what has arrived, so the output is gathered into out; a
    // progress event is the sign that the read is under way.
    QTRY_VERIFY_WITH_TIMEOUT((out += p.readAllStandardOutput()).contains("\"event\":\"progress\""), 20000);
    QVERIFY(sendSignal(pid_t(p.processId()), SIGINT));
    QVERIFY(p.waitForFinished(20000));
    out += p.readAllStandardOutput();
    keepJsonRun(p, out);
    // 130 is 128 plus SIGINT's number 2, the usual status for a process ended by that signal.
    QCOMPARE(p.exitCode(), 130);
    QVERIFY2(out.contains("Error. The read was stopped: nothing was written to"), out.constData());
    // The folder was empty before the run and must still be empty: no output and no temporary
    // file.
    QCOMPARE(filesIn(dir), QStringList());
}

void TestFlashCopy::severalPortsReadEachIntoItsFile()
{
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    SimProcess a({ "--bootloader", "--load", loaded });
    SimProcess b({ "--bootloader" });
    const Run run =
        flash({ "-p", a.port, "-p", b.port, "--read", dir.filePath("copy-%p.bin"), "--length", "600" });
    QCOMPARE(run.exitCode, 0);
    const auto copyOf = [&](const QString &port) {
        return contents(dir.filePath("copy-" + QFileInfo(port).fileName() + ".bin"));
    };
    QCOMPARE(copyOf(a.port), oldFirmware().left(600));
    // The second simulator was given no --load, so its flash reads as 600 bytes of 0xFF.
    QCOMPARE(copyOf(b.port), QByteArray(600, char(0xFF)));
}

void TestFlashCopy::backupBeforeTheUpdate()
{
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    const QString image = writeFile(dir.filePath("new.bin"), imageOf(1000));
    // The second argument names a file for the simulator's flash, which is read only after
    // sim.stop().
    SimProcess sim({ "--bootloader", "--load", loaded }, dir.filePath("flash.bin"));
    const Run run =
        flash({ "-p", sim.port, "--backup", dir.filePath("backup.bin"), "--length", "1500", image });
    QCOMPARE(run.exitCode, 0);
    // The copy is kept before the erase.
    QVERIFY(run.out.indexOf("Read 1500 bytes into") < run.out.indexOf("Erasing flash..."));
    QCOMPARE(contents(dir.filePath("backup.bin")), oldFirmware());
    sim.stop();
    // The update wrote the new 1000-byte image over the old firmware, while backup.bin kept the
    // 1500 bytes read before.
    QCOMPARE(contents(dir.filePath("flash.bin")), imageOf(1000));
}

void TestFlashCopy::failedBackupLeavesTheRadioUntouched()
{
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    const QString image = writeFile(dir.filePath("new.bin"), imageOf(1000));
    // The radio goes silent after a few frames, so the backup's read fails. The frame log records
    // what was sent, so the test can check that no erase was sent.
    SimProcess sim(
        { "--bootloader", "--load", loaded, "--silent-after", "3", "--log", dir.filePath("frames.log") },
        dir.filePath("flash.bin"));
    const Run run =
        flash({ "-p", sim.port, "--backup", dir.filePath("backup.bin"), "--length", "1500", image });
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.contains("Error. No backup of the radio's flash: the update stops before the erase"),
             run.out.constData());
    QVERIFY(run.out.contains("The radio was not changed: it keeps the firmware it had."));
    QVERIFY(!run.out.contains("Erasing flash..."));
    // A failed backup leaves no file under the name asked for, just as a failed --read does.
    QVERIFY(!QFile::exists(dir.filePath("backup.bin")));
    sim.stop();
    QCOMPARE(contents(dir.filePath("flash.bin")), oldFirmware());
    QVERIFY(!contents(dir.filePath("frames.log")).contains("23 20")); // no erase frame
}

// With --attempts, the backup that an attempt wrote is never read again: a later attempt would find
// the flash erased. One that failed before it was written is made by the next attempt.
void TestFlashCopy::backupIsMadeOnceARun_data()
{
    QTest::addColumn<QStringList>("fault");
    QTest::addColumn<int>("reads");
    QTest::addColumn<bool>("kept");
    // A write fails after the erase: attempt 1 already kept the backup, so attempt 2 reads nothing
    // (one "Reading" line) and the kept message is shown.
    QTest::newRow("a write failed after the erase") << QStringList { "--fail-updates", "1" } << 1 << true;
    // The backup's read meets the stray byte: nothing was written, so attempt 2 reads again (two
    // "Reading" lines) and there is no backup from attempt 1 to mention.
    QTest::newRow("the backup's read failed") << QStringList { "--stray-byte", "300" } << 2 << false;
}

void TestFlashCopy::backupIsMadeOnceARun()
{
    QFETCH(QStringList, fault);
    QFETCH(int, reads);
    QFETCH(bool, kept);
    QTemporaryDir dir;
    const QString loaded = writeFile(dir.filePath("old.bin"), oldFirmware());
    const QString image = writeFile(dir.filePath("new.bin"), imageOf(1000));
    const QString backup = dir.filePath("backup.bin");
    SimProcess sim(QStringList { "--bootloader", "--load", loaded } + fault, dir.filePath("flash.bin"));
    const Run run =
        flash({ "-p", sim.port, "--backup", backup, "--length", "1500", "--attempts", "2", image });
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.contains("Attempt 2 of 2"));
    QCOMPARE(run.out.count("Reading 1500 bytes of the radio's flash..."), reads);
    QCOMPARE(run.out.count("Read 1500 bytes into"), 1);
    QCOMPARE(
        run.out.contains("Backup kept: " + backup.toLocal8Bit() + " holds the flash as attempt 1 read it"),
        kept);
    // In both rows the backup holds the flash as it was before any erase.
    QCOMPARE(contents(backup), oldFirmware());
    sim.stop();
    QCOMPARE(contents(dir.filePath("flash.bin")), imageOf(1000));
}

// Refused before any port is opened, with exit status 2 and what is wrong.
void TestFlashCopy::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("says");
    // /dev/null as the port is never opened, since every row is refused while the arguments are
    // checked.
    QTest::newRow("no length") << QStringList { "-p", "/dev/null", "--read", "c.bin" }
                               << QByteArray("--read wants --length N");
    QTest::newRow("length 0") << QStringList { "-p", "/dev/null", "--read", "c.bin", "--length", "0" }
                              << QByteArray("--length wants a number of bytes from 1 to 256M");
    // 257M is one unit past the 256M upper limit that the length-0 row's message states.
    QTest::newRow("too long") << QStringList { "-p", "/dev/null", "--read", "c.bin", "--length", "257M" }
                              << QByteArray("not '257M'");
    QTest::newRow("no number") << QStringList { "-p", "/dev/null", "--read", "c.bin", "--length", "12Q" }
                               << QByteArray("not '12Q'");
    QTest::newRow("several ports, one name")
        << QStringList { "-p", "/dev/a", "-p", "/dev/b", "--read", "c.bin", "--length", "1K" }
        << QByteArray("wants %p in its file name");
    QTest::newRow("a firmware file too")
        << QStringList { "-p", "/dev/null", "--read", "c.bin", "--length", "1K", "fw.bin" }
        << QByteArray("--read takes no firmware file");
    QTest::newRow("read and backup") << QStringList { "-p",       "/dev/null", "--read",   "c.bin",
                                                      "--backup", "d.bin",     "--length", "1K" }
                                     << QByteArray("--read and --backup exclude each other");
    QTest::newRow("a length alone") << QStringList { "-p", "/dev/null", "--length", "1K", "fw.bin" }
                                    << QByteArray("--length belongs to --read or --backup");
    QTest::newRow("a station") << QStringList { "--station", "--read", "c-%p.bin", "--length", "1K" }
                               << QByteArray("--read and --backup take -p, not --station");
}

void TestFlashCopy::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, says);
    const Run run = flash(args);
    // Usage errors exit with status 2, set apart from a failed read (1) and from a port that
    // cannot be opened (3, per the comment in refusedOutputs_data).
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(says), run.err.constData());
}

// Each refused with exit status 2 and what it is, before the radio is addressed (a check made
// later would come after the whole flash was read: exit 1), and nothing in the folder changes.
void TestFlashCopy::refusedOutputs_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QString>("says");
    QTest::addColumn<bool>("asRootToo");
    // asRootToo defaults to true. Only the two permission rows turn it off, since root would get
    // past those checks.
    const auto row = [](const char *name, const Setup &setup, const char *says, bool asRootToo = true) {
        QTest::newRow(name) << setup << QString::fromUtf8(says) << asRootToo;
    };
    const auto read = [](const QString &file) {
        return [file](const QString &dir, const QString &port) {
            // Absolute paths and "-" are used as given; any other name is put in the row's folder.
            // An empty name therefore gives the folder itself with a trailing slash, as in the "a
            // folder" row.
            const QString path = file.startsWith('/') || file == "-" ? file : dir + '/' + file;
            return QStringList { "-p", port, "--read", path, "--length", "1K" };
        };
    };
    row("/dev/null", read("/dev/null"), "--read: /dev/null is a character device, not a file");
    // Under QProcess the child's standard output is a pipe, so /dev/stdout leads to a FIFO.
    row("/dev/stdout, a pipe", read("/dev/stdout"), "--read: /dev/stdout is a link to a FIFO");
    row("standard output as -", read("-"),
        "--read wants a file: '-' would mix the flash's bytes with the lines on standard output");
    row(
        "a FIFO",
        [](const QString &dir, const QString &port) {
            ::mkfifo(QFile::encodeName(dir + "/fifo").constData(), 0644);
            return QStringList { "-p", port, "--backup", dir + "/fifo", "--length", "1K", dir + "/fw.bin" };
        },
        "/fifo is a FIFO, not a file");
    row(
        "a socket",
        [](const QString &dir, const QString &port) {
            // makeSocket leaves the socket's name in the folder after closing it, so the output
            // path exists as a socket.
            makeSocket(dir + "/socket");
            return QStringList { "-p", port, "--read", dir + "/socket", "--length", "1K" };
        },
        "/socket is a socket, not a file");
    row(
        "a link to /dev/null",
        [](const QString &dir, const QString &port) {
            QFile::link("/dev/null", dir + "/copy.bin");
            return QStringList { "-p", port, "--read", dir + "/copy.bin", "--length", "1K" };
        },
        "/copy.bin is a link to a character device (/dev/null), not a file");
    row(
        "a link to nothing",
        [](const QString &dir, const QString &port) {
            // The link's target is never created, so the link dangles.
            QFile::link(dir + "/gone.bin", dir + "/copy.bin");
            return QStringList { "-p", port, "--read", dir + "/copy.bin", "--length", "1K" };
        },
        "/copy.bin is a link to nothing");
    row("a folder", read(""), "is a folder, not a file");
    // Ports that are not there: opening one would end with status 3.
    row(
        "two ports, one short name",
        [](const QString &dir, const QString &) {
            // Both ports have the file name ttyX, so %p gives the same copy-ttyX.bin for each. The
            // folders a and b do not exist, and opening either would end with status 3 instead of
            // 2.
            return QStringList { "-p",     dir + "/a/ttyX", "-p",       dir + "/b/ttyX",
                                 "--read", "copy-%p.bin",   "--length", "1K" };
        },
        "/a/ttyX and -p ");
    row(
        "two names, one file by a link",
        [](const QString &dir, const QString &) {
            writeFile(dir + "/copy-ttyB.bin", "a copy");
            // Two different names reach a single file through the symbolic link, so the check must
            // compare the files themselves and not their names.
            QFile::link(dir + "/copy-ttyB.bin", dir + "/copy-ttyA.bin");
            return QStringList { "-p",     "/dev/ttyA",          "-p",       "/dev/ttyB",
                                 "--read", dir + "/copy-%p.bin", "--length", "1K" };
        },
        "/copy-ttyB.bin (-p /dev/ttyB) are one file: each radio's copy needs a file of its own");
    row(
        "two names, one file by a hard link",
        [](const QString &dir, const QString &) {
            writeFile(dir + "/copy-ttyB.bin", "a copy");
            // A hard link leaves no link to follow: the two names are one file, so only their
            // shared identity can reveal it.
            hardLink(dir + "/copy-ttyB.bin", dir + "/copy-ttyA.bin");
            return QStringList { "-p",     "/dev/ttyA",          "-p",       "/dev/ttyB",
                                 "--read", dir + "/copy-%p.bin", "--length", "1K" };
        },
        "are one file: each radio's copy needs a file of its own");
    row(
        "the firmware file",
        [](const QString &dir, const QString &port) {
            return QStringList { "-p", port, "--backup", dir + "/fw.bin", "--length", "1K", dir + "/fw.bin" };
        },
        "/fw.bin are one file: the copy would replace the image to be written");
    row(
        "the firmware file by another path",
        [](const QString &dir, const QString &port) {
            QDir(dir).mkpath("sub");
            // The relative firmware name fw.bin resolves against the working directory, which
            // refusedOutputs sets to the folder. Through sub/.. both paths reach the same file.
            return QStringList { "-p", port, "--backup", dir + "/sub/../fw.bin", "--length", "1K", "fw.bin" };
        },
        "/sub/../fw.bin and the firmware file fw.bin are one file");
    row(
        "the firmware file by a hard link",
        [](const QString &dir, const QString &port) {
            // This relies on fw.bin already being written before setup is called.
            hardLink(dir + "/fw.bin", dir + "/old-fw.bin");
            return QStringList { "-p",       port, "--backup",     dir + "/old-fw.bin",
                                 "--length", "1K", dir + "/fw.bin" };
        },
        "/old-fw.bin and the firmware file");
    row(
        "the record file",
        [](const QString &dir, const QString &port) {
            // The output and the record file are one path, and the record's lines would be
            // overwritten by the flash copy.
            return QStringList { "-p",       port, "--read",   dir + "/runs.jsonl",
                                 "--length", "1K", "--record", dir + "/runs.jsonl" };
        },
        "and the record file");
    // Root may write in any folder and replace any file: these two are an ordinary user's.
    row(
        "a folder the user may not write in",
        [](const QString &dir, const QString &port) {
            QDir(dir).mkpath("locked");
            // Read and search only: the folder's contents can be listed, but no file can be
            // created in it.
            QFile::setPermissions(dir + "/locked", QFile::ReadOwner | QFile::ExeOwner);
            return QStringList { "-p", port, "--read", dir + "/locked/copy.bin", "--length", "1K" };
        },
        "/locked: permission denied", false);
    row(
        "a file the user may not replace",
        [](const QString &dir, const QString &port) {
            writeFile(dir + "/copy.bin", "kept");
            // Owner read only, so the user may not replace the file.
            QFile::setPermissions(dir + "/copy.bin", QFile::ReadOwner);
            return QStringList { "-p", port, "--read", dir + "/copy.bin", "--length", "1K" };
        },
        "cannot replace ", false);
}

void TestFlashCopy::refusedOutputs()
{
    QFETCH(Setup, setup);
    QFETCH(QString, says);
    QFETCH(bool, asRootToo);
    if (!asRootToo && ::geteuid() == 0)
        QSKIP("root may write in any folder and replace any file: the row runs as an ordinary user");
    QTemporaryDir dir;
    // fw.bin is written before setup runs, because several rows link to it or name it as the
    // firmware file.
    writeFile(dir.filePath("fw.bin"), imageOf(300));
    SimProcess sim({ "--bootloader" });
    QVERIFY(!sim.port.isEmpty());
    // The snapshot on the next line is taken after setup, so the entries setup made are part of
    // what must stay unchanged.
    const QStringList args = setup(dir.path(), sim.port);
    const QStringList before = entriesOf(dir.path());
    QProcess p;
    p.setWorkingDirectory(dir.path());
    p.start(binDir + "/orvik-flash", args);
    QVERIFY(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.exitCode(), 2);
    QVERIFY2(err.contains(says.toLocal8Bit()), err.constData());
    // "Reading" would appear only once the radio was addressed, so its absence shows that the
    // refusal came first.
    QVERIFY2(!p.readAllStandardOutput().contains("Reading"), "the radio was addressed");
    QCOMPARE(entriesOf(dir.path()), before);
    // Even run as root, the refusal must have left /dev/null a character device.
    QVERIFY(S_ISCHR(statOf("/dev/null").st_mode));
    // Write permission is given back so that QTemporaryDir can remove the locked folder. In the
    // other rows there is no such entry and the call has nothing to change.
    QFile::setPermissions(dir.filePath("locked"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The copy replaces the file whole and gives it what it had: its mode, and as root its owner and
// group.
void TestFlashCopy::replacedFileKeepsItsModeAndOwner()
{
    QTemporaryDir dir;
    const QString copy = writeFile(dir.filePath("copy.bin"), "an earlier copy");
    // 0640 is a mode that a newly created file would not have by default, so keeping it shows the
    // mode was copied across.
    QVERIFY(::chmod(QFile::encodeName(copy).constData(), 0640) == 0);
    const bool root = ::geteuid() == 0;
    if (root)
        QVERIFY(::chown(QFile::encodeName(copy).constData(), 65534, 65534) == 0);
    const struct stat before = statOf(copy);
    SimProcess sim({ "--bootloader", "--load", writeFile(dir.filePath("old.bin"), oldFirmware()) });
    const Run run = flash({ "-p", sim.port, "--read", copy, "--length", "1500" });
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(contents(copy), oldFirmware());
    const struct stat after = statOf(copy);
    QVERIFY(after.st_ino != before.st_ino); // a new file, renamed onto the old
    // Masking with 07777 leaves only the permission bits plus setuid, setgid and sticky, dropping
    // the file-type bits.
    QCOMPARE(after.st_mode & 07777, mode_t(0640));
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    // The temporary file the copy was written to has been renamed away, and nothing else is left.
    QCOMPARE(filesIn(dir), (QStringList { "copy.bin", "old.bin" }));
}

// A link to a regular file stays a link: the file it leads to gets the copy, in its own folder.
void TestFlashCopy::aLinkToAFileIsWrittenThrough()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath("copies"));
    const QString target = writeFile(dir.filePath("copies/2026.hex"), "an earlier copy");
    // The link's target is relative, so it is resolved from the link's own folder.
    QVERIFY(QFile::link("copies/2026.hex", dir.filePath("latest.hex")));
    SimProcess sim({ "--bootloader", "--load", writeFile(dir.filePath("old.bin"), oldFirmware()) });
    const Run run = flash({ "-p", sim.port, "--read", dir.filePath("latest.hex"), "--length", "1500" });
    QCOMPARE(run.exitCode, 0);
    // symLinkTarget gives the absolute path, which must still be the old target: the link itself
    // was not replaced by a file.
    QCOMPARE(QFile::symLinkTarget(dir.filePath("latest.hex")), target);
    QVERIFY(contents(target).startsWith(":020000040800F2\n"));
    QCOMPARE(filesIn(dir), (QStringList { "latest.hex", "old.bin" }));
    // The temporary file was made and renamed inside copies, so nothing is left beside the target
    // there either.
    QCOMPARE(QDir(dir.filePath("copies")).entryList(QDir::Files | QDir::Hidden), QStringList { "2026.hex" });
}

// What was a file when the run began may be something else once the flash is read: the write
// looks again and replaces nothing but a file.
void TestFlashCopy::theWriteLooksAgain()
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("copy.bin");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // writeWholeFile is called directly, with no radio, to check the write step on its own. A
    // refusal comes back as a CopyProblem, and an empty optional means it wrote.
    const std::optional<CopyProblem> fifoRefused = writeWholeFile(fifo, "flash");
    QVERIFY(fifoRefused);
    QCOMPARE(fifoRefused->kind, CopyProblem::Kind::NotAFile);
    QCOMPARE(fifoRefused->what, CopyProblem::FileType::Fifo);
    QCOMPARE(fifoRefused->path, fifo);
    QVERIFY(S_ISFIFO(statOf(fifo).st_mode));
    const QString link = dir.filePath("null.bin");
    QVERIFY(QFile::link("/dev/null", link));
    const std::optional<CopyProblem> linkRefused = writeWholeFile(link, "flash");
    QVERIFY(linkRefused);
    QCOMPARE(linkRefused->kind, CopyProblem::Kind::LinkToNotAFile);
    QCOMPARE(linkRefused->what, CopyProblem::FileType::CharacterDevice);
    // For a link, other names where the link leads, here /dev/null.
    QCOMPARE(linkRefused->other, QStringLiteral("/dev/null"));
    QVERIFY(S_ISLNK(statOf(link).st_mode));
    QVERIFY(S_ISCHR(statOf("/dev/null").st_mode));
    // Only the two names the test made are present: the refused writes left no temporary file.
    QCOMPARE(
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
        (QStringList { "copy.bin", "null.bin" }));
}

QTEST_GUILESS_MAIN(TestFlashCopy)
#include "test_flashcopy.moc"
