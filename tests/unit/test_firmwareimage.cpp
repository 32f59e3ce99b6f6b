// Firmware files as vendors ship them, read back into the raw image: files made by binutils from a
// random image, and hand-made records and ELF files for every way a file can be wrong.
#include "radio/bootloader.h"
#include "support/firmwarefiles.h"
#include "support/images.h"
#include "update/firmwareimage.h"
#include "words/imagewords.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

// Tests how firmware files are read back into the raw image that gets flashed. initTestCase builds
// a random 30,212-byte image and has objcopy, srec_cat and the ARM linker turn it into Intel HEX,
// S-record and ELF files in a temporary folder. The later slots read those files back and compare
// them with the binary. Helpers in the anonymous namespace build Intel HEX and S-record lines with
// correct checksums, and small ELF files, by hand. This lets the data-driven rows feed
// readFirmwareImage both well-formed and broken input, then check the format, address, bytes,
// hashes or the exact error text. The folder and raw_ are set up once in initTestCase, and QtTest
// runs that before the other slots. ImageFormat is registered as a metatype so QFETCH can take it
// as a column.
Q_DECLARE_METATYPE(ImageFormat)

namespace {

// Fills `size` bytes from a generator seeded with a fixed value, so every run builds the same
// image and the same files, and a failure can be reproduced.
QByteArray randomImage(int size)
{
    QRandomGenerator random(20);
    QByteArray image(size, '\0');
    for (char &c : image)
        c = char(random.bounded(256));
    return image;
}

// Upper-case hex digits, the form objcopy writes. Tests that need lower case convert the whole
// file afterwards.
QByteArray hexBytes(const QByteArray &bytes)
{
    return bytes.toHex().toUpper();
}

// One Intel HEX record with its checksum.
QByteArray ihex(int type, int offset, const QByteArray &data)
{
    // Builds the binary record (count, 16-bit offset big-endian, type, data) and appends the
    // two's-complement checksum. For example, ihex(1, 0, {}) sums to 1 and char(-1) is 0xFF, which
    // gives exactly kIhexEnd. Counts above 255 wrap in char, so callers keep data to at most 255
    // bytes.
    QByteArray record;
    record.append(char(data.size()));
    record.append(char(offset >> 8));
    record.append(char(offset));
    record.append(char(type));
    record.append(data);
    int sum = 0;
    for (char c : record)
        sum += quint8(c);
    record.append(char(-sum));
    return ':' + hexBytes(record) + '\n';
}

// Type 00, data at `offset` within the current upper address.
QByteArray ihexData(int offset, const QByteArray &data)
{
    return ihex(0x00, offset, data);
}
// Type 04 record whose two data bytes are the upper 16 address bits. For 0x0800, number() gives
// "800", padding makes it "0800", and fromHex gives the bytes 08 00. The checksum is -(2+4+8) =
// 0xF2, so the line is ":020000040800F2".
QByteArray ihexUpper(int upper)
{
    return ihex(0x04, 0, QByteArray::fromHex(QByteArray::number(upper, 16).rightJustified(4, '0')));
}
const QByteArray kIhexEnd = ":00000001FF\n";
// The load address's upper half, then the data from there.
QByteArray ihexAtLoad(const QByteArray &records)
{
    // The expected error texts place offset 0x7800 under upper 0x0800 at 0x08007800, the load
    // address. So ihexData(0x7800, …) inside this wrapper lands on the first image byte.
    return ihexUpper(0x0800) + records + kIhexEnd;
}

// One S-record with its checksum; `addressBytes` from the type (S1/S9: 2, S2/S8: 3, S3/S7: 4).
QByteArray srec(int type, quint32 address, const QByteArray &data)
{
    // Indexed by the record type digit 0 to 9. Type 4 has no entry of its own, and the tests write
    // it by hand.
    static const int kAddressBytes[10] = { 2, 2, 3, 4, 0, 2, 3, 4, 3, 2 };
    QByteArray body;
    // The S-record count covers the address, the data and the one checksum byte. For S3 with 7
    // data bytes it is 4+7+1 = 12.
    body.append(char(kAddressBytes[type] + data.size() + 1));
    // The address is written big-endian, using only as many low bytes as the type allows.
    for (int i = kAddressBytes[type] - 1; i >= 0; --i)
        body.append(char(address >> (8 * i)));
    body.append(data);
    int sum = 0;
    for (char c : body)
        sum += quint8(c);
    // One's complement of the byte sum, unlike Intel HEX's two's complement. For example, srec(5,
    // 2, {}) has body 03 00 02, which sums to 5, and ~5 gives 0xFA.
    body.append(char(~sum));
    return 'S' + QByteArray::number(type) + hexBytes(body) + '\n';
}
const QByteArray kSrecHeader = "S00600004844521B\n";
// An S7 record carrying the load address as entry point. It is built once at static
// initialisation, after kFlashLoadAddress from the included header.
const QByteArray kSrecEnd = srec(7, kFlashLoadAddress, {});

// A 32-bit little-endian ELF file with one program header per segment and their contents after.
struct Segment {
    quint32 type = 1; // PT_LOAD
    quint32 paddr = kFlashLoadAddress;
    // The file contents; they become p_filesz.
    QByteArray bytes;
    // A memsz larger than the bytes stands for zero-filled space such as .bss, which occupies
    // memory but no file bytes.
    quint32 memsz = 0; // 0: as many as its bytes
};

// Overwrites bytes in place and never grows `out`, so the caller must size the array first, as
// elf() does.
void putLe(QByteArray &out, int at, quint32 value, int size)
{
    for (int i = 0; i < size; ++i)
        out[at + i] = char(value >> (8 * i));
}

// Lays out a 52-byte ELF header, then one 32-byte program header per segment, then each segment's
// contents in order. A segment's p_offset is the array size at the moment its header is written.
// With two 4-byte segments, the headers end at 116 and the contents occupy 116–120 and 120–124.
// The refusal rows rely on exactly these offsets. There are no section headers.
QByteArray elf(const QList<Segment> &segments, char elfClass = 1, char encoding = 1)
{
    // Pre-sized with zeros, so every unset field (e_shoff, e_flags, p_align and the rest) reads as
    // 0.
    QByteArray out(52 + 32 * segments.size(), '\0');
    // e_ident: magic, class (1 for 32-bit), data encoding (1 for little-endian) and version 1. The
    // remaining fields are written little-endian by putLe even when `encoding` says otherwise, so
    // only that one byte differs.
    out.replace(0, 7,
                QByteArray("\x7F"
                           "ELF") +
                    elfClass + encoding + '\x01');
    putLe(out, 16, 2, 2);  // ET_EXEC
    putLe(out, 18, 40, 2); // EM_ARM
    putLe(out, 20, 1, 4);
    putLe(out, 24, kFlashLoadAddress, 4);
    putLe(out, 28, 52, 4); // e_phoff
    // e_ehsize 52 and e_phentsize 32 must match the sizes used for the layout above.
    putLe(out, 40, 52, 2);
    putLe(out, 42, 32, 2);
    putLe(out, 44, quint32(segments.size()), 2);
    for (int i = 0; i < segments.size(); ++i) {
        const Segment &s = segments.at(i);
        const int ph = 52 + 32 * i;
        putLe(out, ph, s.type, 4);
        // Contents are appended right after this header, at the current end of the array.
        putLe(out, ph + 4, quint32(out.size()), 4);
        // p_vaddr is deliberately far from p_paddr, so a reader that places data by the run-time
        // address instead of the physical one fails the tests.
        putLe(out, ph + 8, 0x20000000u + quint32(i) * 0x1000, 4); // the run-time address differs
        putLe(out, ph + 12, s.paddr, 4);
        putLe(out, ph + 16, quint32(s.bytes.size()), 4);
        putLe(out, ph + 20, s.memsz ? s.memsz : quint32(s.bytes.size()), 4);
        // p_flags: read and execute.
        putLe(out, ph + 24, 5, 4);
        out.append(s.bytes);
    }
    return out;
}

// 0xFF is what the reader is expected to put into holes between pieces of data, as in erased
// flash.
QByteArray fill(int size)
{
    return QByteArray(size, char(0xFF));
}

// Runs a binutils program; binutils is a build dependency, so its absence is a failure.
void run(const QString &program, const QStringList &arguments, const QString &dir)
{
    // Output and errors are merged so that a failure message shows everything the tool printed.
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    // A 60-second wait. When it times out, errorString tells why the tool could not be run at all.
    QVERIFY2(p.waitForFinished(60000),
             qPrintable(program + QStringLiteral(" did not run: ") + p.errorString()));
    QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0,
             qPrintable(program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll())));
}

// A generated file that cannot be read stops the whole test run through qFatal, because every
// comparison would be meaningless without it.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return f.readAll();
}

} // namespace

// Each slot runs once per row of its _data function. dir_ and raw_ live as long as the test object
// and are filled by initTestCase.
class TestFirmwareImage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void binutilsFiles_data();
    void binutilsFiles();
    void compiledRefusals_data();
    void compiledRefusals();
    void fileReadings_data();
    void fileReadings();
    void reads_data();
    void reads();
    void refuses_data();
    void refuses();
    void recognises_data();
    void recognises();
    void formatNames();

private:
    // Holds every generated file. QTemporaryDir deletes it when the object is destroyed.
    QTemporaryDir dir_;
    // The 30,212-byte image that every binutils-made file and image.bin encode.
    QByteArray raw_;
};

void TestFirmwareImage::initTestCase()
{
    QVERIFY(dir_.isValid());
    // Neither a multiple of a record's 16 bytes nor of a flash chunk.
    raw_ = randomImage(30212);
    // text.bin and data.bin split the image 20000/10212. When the linker places the data right
    // after the code in flash, the two halves join back into raw_.
    writeFile(dir_.filePath("image.bin"), raw_);
    writeFile(dir_.filePath("text.bin"), raw_.left(20000));
    writeFile(dir_.filePath("data.bin"), raw_.mid(20000));
    // Lower-case hex with a 0x prefix, as objcopy and srec_cat take it.
    const QString load = QStringLiteral("0x%1").arg(kFlashLoadAddress, 0, 16);
    for (const char *format : { "ihex", "srec" })
        run("objcopy",
            { "-I", "binary", "-O", format, "--change-addresses", load, "image.bin",
              QStringLiteral("image.") + format },
            dir_.path());

    // srec_cat writes no end record after S5: its count proves the file whole.
    run("srec_cat", { "image.bin", "-binary", "-offset", load, "-o", "image-srec_cat.srec" }, dir_.path());
    run("srec_cat", { "image.bin", "-binary", "-offset", load, "-o", "image-srec_cat.hex", "-intel" },
        dir_.path());

    // The usual microcontroller layout: code in flash, initialised data run from RAM but stored
    // in flash right after the code, and zeroed data in RAM only.
    for (const char *part : { "text", "data" })
        run("arm-none-eabi-objcopy",
            { "-I", "binary", "-O", "elf32-littlearm", "-B", "arm", "--rename-section",
              QStringLiteral(".data=.%1,alloc,load,contents")
                  .arg(part == QLatin1String("text") ? "text" : "rodata"),
              QStringLiteral("%1.bin").arg(part), QStringLiteral("%1.o").arg(part) },
            dir_.path());
    // text goes to flash at the load address. .data runs from RAM but is stored in flash (AT >
    // FLASH), so its physical address follows the code. The NOLOAD .bss adds 4096 bytes of memory
    // with no file bytes. A reader that places segments by physical address and ignores the .bss
    // therefore yields exactly image.bin.
    writeFile(dir_.filePath("radio.ld"),
              QStringLiteral("MEMORY { FLASH (rx) : ORIGIN = %1, LENGTH = 1M\n"
                             "         RAM (rw) : ORIGIN = 0x20000000, LENGTH = 64K }\n"
                             "PHDRS { text PT_LOAD; data PT_LOAD; }\n"
                             "SECTIONS {\n"
                             "  .text : { text.o(.text) } > FLASH :text\n"
                             "  .data : { data.o(.rodata) } > RAM AT > FLASH :data\n"
                             "  .bss (NOLOAD) : { . = . + 4096; } > RAM :data\n"
                             "  /DISCARD/ : { *(.note*) *(.comment) }\n"
                             "}\n")
                  .arg(load)
                  .toUtf8());
    run("arm-none-eabi-ld", { "-nostdlib", "-T", "radio.ld", "text.o", "data.o", "-o", "image.elf" },
        dir_.path());

    // The fw-* rows further down read files from this folder, so they depend on this call
    // succeeding.
    QVERIFY(makeToolchainFiles(dir_.path()));
}

void TestFirmwareImage::binutilsFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<ImageFormat>("format");
    // Both the file and its reference are read from dir_, so the rows differ only in names.
    QTest::addColumn<QString>("reference"); // what the toolchain's own binary output holds
    QTest::newRow("objcopy ihex") << "image.ihex" << ImageFormat::IntelHex << "image.bin";
    QTest::newRow("objcopy srec") << "image.srec" << ImageFormat::SRecord << "image.bin";
    QTest::newRow("srec_cat srec: S0, S3, S5, no end record")
        << "image-srec_cat.srec" << ImageFormat::SRecord << "image.bin";
    QTest::newRow("srec_cat ihex") << "image-srec_cat.hex" << ImageFormat::IntelHex << "image.bin";
    QTest::newRow("ld elf, data stored after the code") << "image.elf" << ImageFormat::Elf << "image.bin";
    QTest::newRow("gcc, default link: headers below the load address")
        << "fw-default.elf" << ImageFormat::Elf << "fw-default.bin";
    QTest::newRow("gcc, .data AT> FLASH") << "fw-flash.elf" << ImageFormat::Elf << "fw-flash.bin";
    QTest::newRow("gcc, through objcopy -O ihex")
        << "fw-flash.hex" << ImageFormat::IntelHex << "fw-flash.bin";
    QTest::newRow("gcc, through srec_cat") << "fw-flash.srec" << ImageFormat::SRecord << "fw-flash.bin";
}

void TestFirmwareImage::binutilsFiles()
{
    QFETCH(QString, file);
    QFETCH(ImageFormat, format);
    QFETCH(QString, reference);
    const QByteArray expected = readAll(dir_.filePath(reference));
    const QByteArray bytes = readAll(dir_.filePath(file));
    // Read once from the path. The same result is checked in both passes of the outer loop.
    const ImageReading fromFile = readFirmwareFile(dir_.filePath(file));
    // Every file must give the same result whether the format is detected or forced, and whether
    // the reader gets the bytes or the path.
    for (ImageFormat forced : { ImageFormat::Auto, format }) {
        for (const ImageReading &r : { readFirmwareImage(bytes, forced), fromFile }) {
            QVERIFY(r.ok());
            QCOMPARE(r.format, format);
            QCOMPARE(r.address, kFlashLoadAddress);
            QCOMPARE(r.image.size(), expected.size());
            QVERIFY(r.image == expected);
            // fileSha256 covers the file as given, and imageSha256 covers the image decoded from
            // it. They differ for every format but raw.
            QCOMPARE(r.fileSha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
            QCOMPARE(r.imageSha256, QCryptographicHash::hash(expected, QCryptographicHash::Sha256));
        }
    }
    QCOMPARE(fromFile.path, dir_.filePath(file));
    QCOMPARE(fromFile.fileBytes, bytes.size());
}

void TestFirmwareImage::compiledRefusals_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");
    // The ELF message names the segment and its section and ends with the linker fix. The HEX row
    // checks only a substring, since a HEX file carries no segment or section to name.
    QTest::newRow(".data linked for RAM only")
        << "fw-ram.elf"
        << "Error. ELF segment 1 (.data): data at 0x20000000 lies outside the radio's flash (0x08007800 to "
           "0x0FFFFFFF): link .data with AT> FLASH";
    QTest::newRow("the same through objcopy -O ihex")
        << "fw-ram.hex"
        << "lies outside the radio's flash (0x08007800 to 0x0FFFFFFF)";
    QTest::newRow("the vector table below the load address")
        << "fw-below.elf"
        << "Error. ELF segment 0 (.isr_vector): data at 0x08007000 lies below the load address 0x08007800";
}

// Real data where the radio's flash cannot hold it is refused, with the place and the fix.
void TestFirmwareImage::compiledRefusals()
{
    QFETCH(QString, file);
    QFETCH(QString, error);
    const ImageReading r = readFirmwareFile(dir_.filePath(file));
    QVERIFY(!r.ok());
    // contains() rather than equality, so the first row may check the whole line while the others
    // check only its core. The full line is printed when the check fails.
    QVERIFY2(imageErrorLine(*r.error).contains(error), qPrintable(imageErrorLine(*r.error)));
    // A refused file yields no image bytes at all, so nothing partial can be flashed.
    QVERIFY(r.image.isEmpty());
}

void TestFirmwareImage::fileReadings_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("detail");
    // Empty error and detail mean a successful reading. A .bin file is taken as a raw image.
    QTest::newRow("a raw image") << "image.bin" << QString() << QString();
    QTest::newRow("missing") << "nothing-here.bin"
                             << "Error. Could not open file"
                             << "No such file: check its name and folder";
    QTest::newRow("a folder") << "."
                              << "Error. Could not open file"
                              << "A folder, not a file: choose the image inside it";
    // Opened without blocking: nobody writes to it, and nothing waits for a writer.
    QTest::newRow("a FIFO") << "fifo"
                            << "Error. Could not open file"
                            << "Not a regular file: a device, a pipe or a socket holds no image";
    // An absolute path, kept as is by fileReadings rather than joined to dir_.
    QTest::newRow("a device") << "/dev/zero"
                              << "Error. Could not open file"
                              << "Not a regular file: a device, a pipe or a socket holds no image";
}

void TestFirmwareImage::fileReadings()
{
    QFETCH(QString, file);
    QFETCH(QString, error);
    QFETCH(QString, detail);
    // The slot runs once per row, so the FIFO is made only when absent. Otherwise the second
    // mkfifo would fail because the file already exists.
    QVERIFY(QFile::exists(dir_.filePath("fifo")) || ::mkfifo(qPrintable(dir_.filePath("fifo")), 0600) == 0);
    const QString path = file.startsWith('/') ? file : dir_.filePath(file);
    const ImageReading r = readFirmwareFile(path);
    QCOMPARE(r.error ? imageErrorLine(*r.error) : QString(), error);
    QCOMPARE(r.error ? imageErrorDetail(*r.error) : QString(), detail);
    // Even a failed reading reports the absolute path it tried.
    QCOMPARE(r.path, QFileInfo(path).absoluteFilePath());
    if (!error.isEmpty())
        return;
    QVERIFY(r.image == raw_);
    QCOMPARE(r.fileBytes, raw_.size());
    const QByteArray digest = QCryptographicHash::hash(raw_, QCryptographicHash::Sha256);
    QCOMPARE(r.fileSha256, digest);
    QCOMPARE(r.imageSha256, digest);
    // The size is written with thousands separators, and the hash is cut to its first 12 hex
    // digits.
    QCOMPARE(firmwareFileLine(r), QStringLiteral("Firmware file: %1, raw image, 30,212 bytes, SHA-256 %2")
                                      .arg(path, QString::fromLatin1(digest.toHex().left(12))));
}

void TestFirmwareImage::reads_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ImageFormat>("forced");
    QTest::addColumn<ImageFormat>("format");
    QTest::addColumn<QByteArray>("image");

    // 4 and 3 bytes, so the placements below give small, easy-to-count holes.
    const QByteArray a = "\x01\x02\x03\x04";
    const QByteArray b = "\xA0\xB1\xC2";
    const QByteArray ab = a + b;
    const auto hexOf = [](QByteArray records) { return ihexAtLoad(records); };
    const auto Auto = ImageFormat::Auto;
    const auto Hex = ImageFormat::IntelHex;
    const auto Srec = ImageFormat::SRecord;
    const auto Elf = ImageFormat::Elf;

    // a covers 0x7800–0x7803 and b starts at 0x7810, leaving 12 bytes of 0xFF between them.
    QTest::newRow("ihex hole filled with 0xFF")
        << hexOf(ihexData(0x7800, a) + ihexData(0x7810, b)) << Auto << Hex << a + fill(12) + b;
    QTest::newRow("ihex records in any order")
        << hexOf(ihexData(0x7804, b) + ihexData(0x7800, a)) << Auto << Hex << ab;
    QByteArray crlf = hexOf(ihexData(0x7800, a) + ihexData(0x7804, b));
    crlf.replace("\n", "\r\n");
    QTest::newRow("ihex CRLF") << crlf << Auto << Hex << ab;
    QTest::newRow("ihex no final newline") << hexOf(ihexData(0x7800, ab)).chopped(1) << Auto << Hex << ab;
    QTest::newRow("ihex lower-case digits") << hexOf(ihexData(0x7800, ab)).toLower() << Auto << Hex << ab;
    // Start-address records (types 03 and 05) carry no image data and must not be placed as data.
    QTest::newRow("ihex types 03 and 05 ignored")
        << hexOf(ihex(0x03, 0, QByteArray("\x00\x00\x78\x00", 4)) + ihexData(0x7800, ab) +
                 ihex(0x05, 0, QByteArray("\x08\x00\x78\x01", 4)))
        << Auto << Hex << ab;
    // A second type 04 record moves to 0x08010000. The 16 'x' bytes end at 0x0800FFFF, so ab
    // follows them with no hole. The hole after the first ab is 0xFFF0 − 0x7800 − 7 = 34,793
    // bytes.
    QTest::newRow("ihex a new upper address")
        << ihexUpper(0x0800) + ihexData(0x7800, ab) + ihexData(0xFFF0, QByteArray(16, 'x')) +
               ihexUpper(0x0801) + ihexData(0x0000, ab) + kIhexEnd
        << Auto << Hex << ab + fill(0xFFF0 - 0x7800 - ab.size()) + QByteArray(16, 'x') + ab;
    // A zero-length record at 0x7000 would otherwise be refused as lying below the load address.
    QTest::newRow("ihex empty data record ignored")
        << hexOf(ihexData(0x7000, {}) + ihexData(0x7800, ab)) << Auto << Hex << ab;
    QTest::newRow("ihex blank lines after the end") << hexOf(ihexData(0x7800, ab)) + "\n\r\n"
                                                    << Auto << Hex << ab;

    const QByteArray hexFile = hexOf(ihexData(0x7800, ab));
    QTest::newRow("ihex after a byte-order mark") << "\xEF\xBB\xBF" + hexFile << Auto << Hex << ab;
    QTest::newRow("ihex after empty lines") << "\n\r\n  \n" + hexFile << Auto << Hex << ab;
    QTest::newRow("ihex empty lines between records")
        << hexOf(ihexData(0x7800, a) + "\n\r\n" + ihexData(0x7804, b)) << Auto << Hex << ab;
    QTest::newRow("ihex white space after the end") << hexFile + "  \n\t\n" << Auto << Hex << ab;

    QTest::newRow("srec S3 with S7, no header")
        << srec(3, kFlashLoadAddress, a) + srec(3, kFlashLoadAddress + 4, b) + kSrecEnd << Auto << Srec << ab;
    // The S5 count 2 matches the two S3 data records. The header S0 record is not counted.
    QTest::newRow("srec hole, S5 count, S9 end")
        << kSrecHeader + srec(3, kFlashLoadAddress, a) + srec(3, kFlashLoadAddress + 8, b) + srec(5, 2, {}) +
               srec(9, 0, {})
        << Auto << Srec << a + fill(4) + b;
    QTest::newRow("srec S5 count, no end record")
        << kSrecHeader + srec(3, kFlashLoadAddress, a) + srec(3, kFlashLoadAddress + 4, b) + srec(5, 2, {})
        << Auto << Srec << ab;
    QTest::newRow("srec S6 count, no end record")
        << srec(3, kFlashLoadAddress, ab) + srec(6, 1, {}) << Auto << Srec << ab;
    // Each count record states the total of data records so far, 1 and then 2, not the number
    // since the last count.
    QTest::newRow("srec counts along the way")
        << srec(3, kFlashLoadAddress, a) + srec(5, 1, {}) + srec(3, kFlashLoadAddress + 4, b) + srec(5, 2, {})
        << Auto << Srec << ab;
    QTest::newRow("srec after a byte-order mark and an empty line")
        << "\xEF\xBB\xBF\r\n" + kSrecHeader + srec(3, kFlashLoadAddress, ab) + kSrecEnd << Auto << Srec << ab;
    QByteArray srecCrlf = kSrecHeader + srec(3, kFlashLoadAddress, ab) + srec(8, 0, {});
    srecCrlf.replace("\n", "\r\n");
    QTest::newRow("srec CRLF, S8 end") << srecCrlf << Auto << Srec << ab;

    // Only file bytes are placed. The memsz of 64 on b and the all-memory RAM segment add nothing,
    // and the hole of 2 bytes between a and b is filled.
    QTest::newRow("elf two segments, a hole and .bss")
        << elf({ Segment { 1, kFlashLoadAddress, a }, Segment { 1, kFlashLoadAddress + 6, b, 64 },
                 Segment { 1, 0x20000000, {}, 256 } })
        << Auto << Elf << a + fill(2) + b;
    // Segments of any type other than 1 are skipped, even when they carry bytes or an address
    // below the load address.
    QTest::newRow("elf segments that do not load ignored")
        << elf({ Segment { 6, 0x1000, "header" }, Segment { 1, kFlashLoadAddress, ab },
                 Segment { 0x6474E551, 0, "stack" } })
        << Auto << Elf << ab;

    // Forcing raw takes the text byte for byte, with no decoding.
    QTest::newRow("raw forced on a HEX file: its text")
        << hexFile << ImageFormat::Raw << ImageFormat::Raw << hexFile;
    // The rare image that looks like something else is written as it is when asked.
    const QByteArray zipLike = QByteArray("PK\x03\x04", 4) + ab;
    QTest::newRow("raw forced on what looks like a ZIP archive")
        << zipLike << ImageFormat::Raw << ImageFormat::Raw << zipLike;
    QTest::newRow("raw forced on text")
        << QByteArray("hello\n") << ImageFormat::Raw << ImageFormat::Raw << QByteArray("hello\n");
    // A leading colon followed by non-hex bytes is not taken as Intel HEX.
    QTest::newRow("raw by content") << QByteArray(":\x01\x02\x03", 4) << Auto << ImageFormat::Raw
                                    << QByteArray(":\x01\x02\x03", 4);
    // An empty file is read as an empty raw image, without error.
    QTest::newRow("raw empty") << QByteArray() << Auto << ImageFormat::Raw << QByteArray();
}

void TestFirmwareImage::reads()
{
    QFETCH(QByteArray, file);
    QFETCH(ImageFormat, forced);
    QFETCH(ImageFormat, format);
    QFETCH(QByteArray, image);
    const ImageReading r = readFirmwareImage(file, forced);
    QVERIFY(r.ok());
    QCOMPARE(r.format, format);
    QCOMPARE(r.image.toHex(), image.toHex());
    QCOMPARE(r.address, kFlashLoadAddress);
    // A raw image gets no announcement text, unlike the decoded formats.
    if (format == ImageFormat::Raw)
        QCOMPARE(imageAnnouncement(r), QString());
}

void TestFirmwareImage::refuses_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ImageFormat>("forced");
    QTest::addColumn<qint64>("largest");
    QTest::addColumn<QString>("error");

    // 7 bytes, so each record is 12 bytes or 24 hex digits, which several expected messages count.
    const QByteArray ab = "\x01\x02\x03\x04\x05\x06\x07";
    const auto hexOf = [](QByteArray records) { return ihexAtLoad(records); };
    const auto Auto = ImageFormat::Auto;
    const qint64 limit = kLargestFirmwareImage;

    QByteArray badSum = hexOf(ihexData(0x7800, ab));
    // The first line, ":020000040800F2\n", is 16 characters, so searching from 16 finds the end of
    // the data record. Its last checksum digit becomes '0', and 0x65 turns into 0x60.
    badSum[badSum.indexOf('\n', 16) - 1] = '0';
    QTest::newRow("ihex bad checksum")
        << badSum << Auto << limit << "Error. Intel HEX line 2: bad checksum (0x60, expected 0x65)";
    QTest::newRow("ihex below the load address")
        << hexOf(ihexData(0x7800, ab) + ihexData(0x77F8, ab)) << Auto << limit
        << "Error. Intel HEX line 3: data at 0x080077F8 lies below the load address 0x08007800";
    QTest::newRow("ihex overlap") << hexOf(ihexData(0x7800, ab) + ihexData(0x7810, ab) + ihexData(0x7806, ab))
                                  << Auto << limit
                                  << "Error. Intel HEX line 4: data at 0x08007806 overlaps Intel HEX line 2";
    QTest::newRow("ihex overlap, later line lower")
        << hexOf(ihexData(0x7804, ab) + ihexData(0x7800, ab)) << Auto << limit
        << "Error. Intel HEX line 3: data at 0x08007804 overlaps Intel HEX line 2";
    // A type 02 segment address is multiplied by 16, so 0x8000 gives 0x80000, plus 0x7800 gives
    // 0x00087800.
    QTest::newRow("ihex segment address (type 02): below")
        << ihex(0x02, 0, QByteArray("\x80\x00", 2)) + ihexData(0x7800, ab) + kIhexEnd << Auto << limit
        << "Error. Intel HEX line 2: data at 0x00087800 lies below the load address 0x08007800";
    // The 30 characters are the 16-character first line plus ':' and 13 of the data record's 24
    // hex digits.
    QTest::newRow("ihex truncated mid-line")
        << hexOf(ihexData(0x7800, ab)).left(30) << Auto << limit
        << "Error. Intel HEX line 2: truncated record (13 of 24 hex digits)";
    QTest::newRow("ihex truncated at a line end")
        << ihexUpper(0x0800) + ihexData(0x7800, ab) << Auto << limit
        << "Error. Intel HEX file: truncated, no end-of-file record after line 2";
    QTest::newRow("ihex tiny file, far address")
        << hexOf(ihexData(0x7800, ab) + ihexUpper(0xF000) + ihexData(0, ab)) << Auto << limit
        << "Error. Intel HEX line 4: data at 0xF0000000 lies outside the radio's flash (0x08007800 to "
           "0x0FFFFFFF)";
    // The image would span from 0x08007800 through the last byte at 0x08007906, which is 0x100 + 7
    // = 263 bytes, over the limit of 256 given in this row.
    QTest::newRow("ihex too large for a given limit")
        << hexOf(ihexData(0x7800, ab) + ihexData(0x7900, ab)) << Auto << qint64(256)
        << "Error. Intel HEX file: data up to 0x08007906 makes the image 263 bytes, more than the 256 "
           "accepted";
    QTest::newRow("ihex starts above the load address")
        << hexOf(ihexData(0x7810, ab)) << Auto << limit
        << "Error. Intel HEX file: the image starts at 0x08007810, not at the load address 0x08007800";
    QTest::newRow("ihex no data") << hexOf({}) << Auto << limit << "Error. Intel HEX file: no data";
    QTest::newRow("ihex unknown type") << hexOf(ihex(0x06, 0, "\x01")) << Auto << limit
                                       << "Error. Intel HEX line 2: unknown record type 0x06";
    QTest::newRow("ihex end record with data")
        << ihexUpper(0x0800) + ihexData(0x7800, ab) + ihex(0x01, 0, QByteArray(1, '\0')) << Auto << limit
        << "Error. Intel HEX line 3: an end-of-file record with 1 data bytes";
    QTest::newRow("ihex not a hex digit") << hexOf(":0G\n") << Auto << limit
                                          << "Error. Intel HEX line 2: not a record ('G' is not a hex digit)";
    // The newline is replaced by two extra digits, making 26 hex digits where the count allows 24.
    QTest::newRow("ihex longer than its count")
        << hexOf(ihexData(0x7800, ab).chopped(1) + "00\n") << Auto << limit
        << "Error. Intel HEX line 2: longer than its byte count says (26 hex digits, not 24)";
    // Trailing spaces inside a record line are refused, unlike white-space-only lines, which
    // reads_data accepts.
    QTest::newRow("ihex spaces after a record")
        << hexOf(ihexData(0x7800, ab).chopped(1) + "  \n") << Auto << limit
        << "Error. Intel HEX line 2: not a record (0x20 is not a hex digit)";
    QTest::newRow("ihex data in RAM")
        << hexOf(ihexData(0x7800, ab) + ihexUpper(0x2000) + ihexData(0, ab)) << Auto << limit
        << "Error. Intel HEX line 4: data at 0x20000000 lies outside the radio's "
           "flash (0x08007800 to 0x0FFFFFFF)";
    QTest::newRow("ihex data past the end of the flash")
        << hexOf(ihexData(0x7800, ab) + ihexUpper(0x0FFF) + ihexData(0xFFFC, ab)) << Auto << limit
        << "Error. Intel HEX line 4: data at 0x10000000 lies outside the radio's flash (0x08007800 to "
           "0x0FFFFFFF)";
    QTest::newRow("ihex a line longer than any record")
        << hexOf(":" + QByteArray(5000, '0') + "\n") << Auto << limit
        << "Error. Intel HEX line 2: not a record (longer than 4096 characters)";
    QTest::newRow("ihex overlap within a run of records")
        << hexOf(ihexData(0x7800, ab) + ihexData(0x7807, ab) + ihexData(0x7808, ab)) << Auto << limit
        << "Error. Intel HEX line 4: data at 0x08007808 overlaps Intel HEX lines 2 to 3";
    QTest::newRow("ihex a line without its colon")
        << hexOf(ihexData(0x7800, ab).mid(1)) << Auto << limit
        << "Error. Intel HEX line 2: not a record (it does not begin with ':')";
    QTest::newRow("ihex a record after the end")
        << hexOf({}) + ihexData(0x7800, ab) << Auto << limit
        << "Error. Intel HEX line 3: a record after the end-of-file record";

    QByteArray srecBadSum = kSrecHeader + srec(3, kFlashLoadAddress, ab) + kSrecEnd;
    // The 17-character header line ends before index 20, so the search finds the end of the data
    // line. Its last checksum digit becomes 'F', and 0x57 turns into 0x5F.
    srecBadSum[srecBadSum.indexOf('\n', 20) - 1] = 'F';
    QTest::newRow("srec bad checksum")
        << srecBadSum << Auto << limit
        << "Error. Motorola S-record line 2: bad checksum (0x5F, expected 0x57)";
    QTest::newRow("srec S1 data below the load address")
        << kSrecHeader + srec(1, 0x7800, ab) + srec(9, 0, {}) << Auto << limit
        << "Error. Motorola S-record line 2: data at 0x00007800 lies below the load address 0x08007800";
    QTest::newRow("srec S2 data below the load address")
        << srec(2, 0xFF7800, ab) + srec(8, 0, {}) << Auto << limit
        << "Error. Motorola S-record line 1: data at 0x00FF7800 lies below the load address 0x08007800";
    QTest::newRow("srec overlap")
        << srec(3, kFlashLoadAddress, ab) + srec(3, kFlashLoadAddress + 6, ab) + kSrecEnd << Auto << limit
        << "Error. Motorola S-record line 2: data at 0x08007806 overlaps Motorola S-record line 1";
    // The S3 line holds 13 bytes, or 26 hex digits. chopped(5) drops the newline and four digits,
    // leaving 22.
    QTest::newRow("srec truncated mid-line")
        << (kSrecHeader + srec(3, kFlashLoadAddress, ab)).chopped(5) << Auto << limit
        << "Error. Motorola S-record line 2: truncated record (22 of 26 hex digits)";
    QTest::newRow("srec truncated at a line end")
        << kSrecHeader + srec(3, kFlashLoadAddress, ab) << Auto << limit
        << "Error. Motorola S-record file: truncated, no end record (S7, S8 or S9) after line 2";
    QTest::newRow("srec far address")
        << srec(3, kFlashLoadAddress, ab) + srec(3, 0xFFFFFFF0, ab) + kSrecEnd << Auto << limit
        << "Error. Motorola S-record line 2: data at 0xFFFFFFF0 lies outside the "
           "radio's flash (0x08007800 to 0x0FFFFFFF)";
    // The hole at +7 to +13 is not the error. The count record of 3 against the two data records
    // before it is.
    QTest::newRow("srec a lost record, its count tells")
        << kSrecHeader + srec(3, kFlashLoadAddress, ab) + srec(3, kFlashLoadAddress + 14, ab) +
               srec(5, 3, {}) + kSrecEnd
        << Auto << limit
        << "Error. Motorola S-record line 4: the count record says 3 data records, but 2 came before it";
    // A count record only closes the file when nothing follows it. Here data comes after it, so an
    // end record is required.
    QTest::newRow("srec data after the count, no end record")
        << srec(3, kFlashLoadAddress, ab) + srec(5, 1, {}) + srec(3, kFlashLoadAddress + 7, ab) << Auto
        << limit << "Error. Motorola S-record file: truncated, no end record (S7, S8 or S9) after line 3";
    QTest::newRow("srec S4") << kSrecHeader + "S4030000FC\n"
                             << Auto << limit << "Error. Motorola S-record line 2: unknown record type 'S4'";
    // An S3 record needs at least 4 address bytes plus the checksum, so a count of 3 is too small.
    QTest::newRow("srec count too small for its type")
        << kSrecHeader + "S3030000FC\n"
        << Auto << limit
        << "Error. Motorola S-record line 2: a byte count of 3, too "
           "small for an S3 record";

    const QByteArray seg = "\x10\x20\x30\x40";
    QTest::newRow("elf 64-bit") << elf({ Segment { 1, kFlashLoadAddress, seg } }, 2) << Auto << limit
                                << "Error. ELF file: not a 32-bit ELF file (class 2)";
    QTest::newRow("elf big-endian") << elf({ Segment { 1, kFlashLoadAddress, seg } }, 1, 2) << Auto << limit
                                    << "Error. ELF file: not little-endian (data encoding 2)";
    // 40 bytes of a file whose header is 52 bytes long.
    QTest::newRow("elf truncated header")
        << elf({}).left(40) << Auto << limit << "Error. ELF file: truncated header (40 of 52 bytes)";
    // Two program headers end at 52 + 64 = 116, past the 100 bytes kept.
    QTest::newRow("elf truncated program headers")
        << elf({ Segment { 1, kFlashLoadAddress, seg }, Segment { 1, kFlashLoadAddress + 4, seg } }).left(100)
        << Auto << limit
        << "Error. ELF file: truncated, the program headers end at offset 116 of a 100-byte file";
    // The second segment's contents run from 120 to 124, and the file is cut to 123 bytes.
    QTest::newRow("elf truncated contents")
        << elf({ Segment { 1, kFlashLoadAddress, seg }, Segment { 1, kFlashLoadAddress + 4, seg } })
               .chopped(1)
        << Auto << limit
        << "Error. ELF segment 1: truncated, its contents end at offset 124 of a 123-byte file";
    QTest::newRow("elf below the load address")
        << elf({ Segment { 1, kFlashLoadAddress, seg }, Segment { 1, kFlashLoadAddress - 0x800, seg } })
        << Auto << limit << "Error. ELF segment 1: data at 0x08007000 lies below the load address 0x08007800";
    QTest::newRow("elf overlap") << elf({ Segment { 1, kFlashLoadAddress, seg },
                                          Segment { 1, kFlashLoadAddress + 3, seg } })
                                 << Auto << limit
                                 << "Error. ELF segment 1: data at 0x08007803 overlaps ELF segment 0";
    QTest::newRow("elf far address") << elf({ Segment { 1, kFlashLoadAddress, seg },
                                              Segment { 1, 0xC0000000, seg } })
                                     << Auto << limit
                                     << "Error. ELF segment 1: data at 0xC0000000 lies outside the radio's "
                                        "flash (0x08007800 to 0x0FFFFFFF)";
    // Without section headers, the hint names no section, unlike the linked fw-ram.elf in
    // compiledRefusals.
    QTest::newRow("elf data in RAM, no sections")
        << elf({ Segment { 1, kFlashLoadAddress, seg }, Segment { 1, 0x20000000, seg } }) << Auto << limit
        << "Error. ELF segment 1: data at 0x20000000 lies outside the radio's flash (0x08007800 to "
           "0x0FFFFFFF): "
           "link its sections with AT> FLASH";
    QByteArray x86 = elf({ Segment { 1, kFlashLoadAddress, seg } });
    // Overwrites e_machine at offset 18 and leaves the rest of the header as it was.
    putLe(x86, 18, 62, 2);
    QTest::newRow("elf for another machine") << x86 << Auto << limit
                                             << "Error. This is an ELF file for x86-64 (machine 62), not for "
                                                "the radio's ARM processor: choose the "
                                                "firmware built for the radio";
    // The only segment has memory but no file bytes, so nothing is placed.
    QTest::newRow("elf nothing to load")
        << elf({ Segment { 1, 0x20000000, {}, 64 } }) << Auto << limit << "Error. ELF file: no data";

    // Plainly not firmware: refused by what its start shows, the rest never read.
    const QByteArray rest = randomImage(600);
    // Each entry pairs a file start with the error text that follows "Error. ".
    const struct {
        const char *name;
        QByteArray start;
        const char *error;
    } notFirmware[] = {
        { "zip", QByteArray("PK\x03\x04\x14\x00", 6),
          "This is a ZIP archive: extract the firmware file from it first" },
        { "gzip", QByteArray("\x1F\x8B\x08\x00", 4),
          "This is a gzip-compressed file: decompress it first (gunzip)" },
        { "xz",
          QByteArray("\xFD"
                     "7zXZ\x00\x00",
                     7),
          "This is an xz-compressed file: decompress it first (unxz)" },
        { "bzip2", QByteArray("BZh91AY&SY"),
          "This is a bzip2-compressed file: decompress it first (bunzip2)" },
        { "zstd", QByteArray("\x28\xB5\x2F\xFD", 4),
          "This is a zstd-compressed file: decompress it first (unzstd)" },
        { "7z", QByteArray("7z\xBC\xAF\x27\x1C", 6),
          "This is a 7z archive: extract the firmware file from it first" },
        { "tar",
          QByteArray(257, '\0') + "ustar\x00"
                                  "00",
          "This is a tar archive: extract the firmware file from it first" },
        { "pdf", QByteArray("%PDF-1.7\n"), "This is a PDF document, not a firmware image" },
        { "png", QByteArray("\x89PNG\r\n\x1A\n", 8), "This is a PNG image, not a firmware image" },
        { "jpeg", QByteArray("\xFF\xD8\xFF\xE0", 4), "This is a JPEG image, not a firmware image" },
    };
    for (const auto &n : notFirmware)
        QTest::newRow(n.name) << n.start + rest << Auto << limit << QStringLiteral("Error. ") + n.error;
    // Plain ASCII, UTF-8 and HTML all get this same message.
    const QString text =
        "Error. This is a text file, not a firmware image (nor an Intel HEX or S-record file: its "
        "first line is no record)";
    QTest::newRow("text") << QByteArray("# Release notes\nFirmware 2.4 fixes the link budget.\n") << Auto
                          << limit << text;
    QTest::newRow("UTF-8 text") << QByteArray("Firmware f\xC3\xBCr das Funkger\xC3\xA4t\n") << Auto << limit
                                << text;
    QTest::newRow("an HTML page") << QByteArray("<!DOCTYPE html>\n<html><body>Not found</body></html>\n")
                                  << Auto << limit << text;

    const QByteArray hexFile = hexOf(ihexData(0x7800, ab));
    // The prepended zero byte makes 65 bytes, and guarantees the first line does not begin with
    // ':'.
    const QByteArray binary = randomImage(64).prepend('\0');
    QTest::newRow("ihex forced on a raw image")
        << binary << ImageFormat::IntelHex << limit
        << "Error. Intel HEX line 1: not a record (it does not begin with ':')";
    QTest::newRow("srec forced on a HEX file")
        << hexFile << ImageFormat::SRecord << limit
        << "Error. Motorola S-record line 1: not a record (it does not begin with 'S')";
    QTest::newRow("ihex forced on an S-record file")
        << srec(3, kFlashLoadAddress, ab) + kSrecEnd << ImageFormat::IntelHex << limit
        << "Error. Intel HEX line 1: not a record (it does not begin with ':')";
    QTest::newRow("elf forced on a HEX file")
        << hexFile << ImageFormat::Elf << limit
        << "Error. ELF file: no ELF header (it does not begin with 0x7F 'ELF')";
    // Forced raw is still held to the limit passed in.
    QTest::newRow("raw too large for a given limit")
        << binary << ImageFormat::Raw << qint64(64)
        << "Error. The image is 65 bytes, more than the 64 accepted";
}

void TestFirmwareImage::refuses()
{
    QFETCH(QByteArray, file);
    QFETCH(ImageFormat, forced);
    QFETCH(qint64, largest);
    QFETCH(QString, error);
    // `largest` is passed through, so rows can give a limit smaller than kLargestFirmwareImage.
    const ImageReading r = readFirmwareImage(file, forced, largest);
    QVERIFY(!r.ok());
    QCOMPARE(imageErrorLine(*r.error), error);
    // Every refusal in these rows has an empty detail. Only file-open failures carry one, as
    // fileReadings checks.
    QCOMPARE(imageErrorDetail(*r.error), QString());
    QVERIFY(r.image.isEmpty());
}

void TestFirmwareImage::recognises_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<ImageFormat>("format");
    QTest::newRow("HEX") << ihexAtLoad({}) << ImageFormat::IntelHex;
    // Detection goes by the start only: a colon and hex digits are enough, even though the record
    // itself is broken.
    QTest::newRow("HEX with a bad first record") << QByteArray(":10G\n\x01\x02", 7) << ImageFormat::IntelHex;
    QTest::newRow("S-record") << kSrecHeader << ImageFormat::SRecord;
    QTest::newRow("ELF") << elf({}) << ImageFormat::Elf;
    QTest::newRow("ELF, 64-bit") << elf({}, 2) << ImageFormat::Elf;
    // A colon followed by non-text bytes falls back to raw.
    QTest::newRow("colon then binary") << QByteArray(":\x00\x50\x00\x20", 5) << ImageFormat::Raw;
    QTest::newRow("S then a letter") << QByteArray("SX0000\n") << ImageFormat::Raw;
    QTest::newRow("S then a digit then binary") << QByteArray("S1\x00\x50\x00\x20", 6) << ImageFormat::Raw;
    QTest::newRow("HEX after a blank first line") << QByteArray("\n:00000001FF\n") << ImageFormat::IntelHex;
    QTest::newRow("HEX after a byte-order mark")
        << QByteArray("\xEF\xBB\xBF:00000001FF\n") << ImageFormat::IntelHex;
    QTest::newRow("S-record after a byte-order mark and CRLF")
        << QByteArray("\xEF\xBB\xBF\r\nS00600004844521B\r\n") << ImageFormat::SRecord;
    QTest::newRow("empty") << QByteArray() << ImageFormat::Raw;
    // A typical image starts with binary words like these and must not be mistaken for text or any
    // other format.
    QTest::newRow("ARM vector table")
        << QByteArray("\x00\x50\x00\x20\x01\x78\x00\x08", 8) << ImageFormat::Raw;
}

void TestFirmwareImage::recognises()
{
    QFETCH(QByteArray, file);
    QFETCH(ImageFormat, format);
    QCOMPARE(detectImageFormat(file), format);
    // A raw reading succeeds exactly when no not-firmware signature matches. Anything detected as
    // a record or ELF format must never be read as raw.
    if (format == ImageFormat::Raw)
        QCOMPARE(readFirmwareImage(file).ok(), plainlyNotFirmware(file) == NotFirmware::None);
    else
        QCOMPARE(readFirmwareImage(file).format == ImageFormat::Raw, false);
}

void TestFirmwareImage::formatNames()
{
    // The order here is the order callers list the names in.
    QCOMPARE(imageFormatNames(), QStringList({ "auto", "raw", "ihex", "srec", "elf" }));
    // Each name must convert to a format and back to itself.
    for (const QString &name : imageFormatNames()) {
        const std::optional<ImageFormat> format = imageFormatFromName(name);
        QVERIFY2(format.has_value(), qPrintable(name));
        QCOMPARE(imageFormatName(*format), name);
    }
    // Names match exactly: no other case, no surrounding space and no other spelling.
    for (const char *bad : { "", "HEX", "hex", "Raw", "elf32", " raw" })
        QVERIFY2(!imageFormatFromName(QString::fromLatin1(bad)), bad);
}

// Runs without a GUI application object. No slot here needs a display.
QTEST_GUILESS_MAIN(TestFirmwareImage)
#include "test_firmwareimage.moc"
