#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <limits>
#include <optional>

// Firmware files as vendors ship them: Intel HEX, Motorola S-record and ELF, turned into the
// image that the radio's flash holds from the load address on. Anything else is a raw image,
// unless it is plainly something else (an archive, a document, a picture, text). Pure functions
// of their arguments, or of the file they read: safe from any thread.

// QByteArray holds at most INT_MAX bytes less its own header; a little below that is safe.
constexpr qint64 kLargestFirmwareImage = std::numeric_limits<int>::max() - 1024;

// The end (exclusive) of the address block that the radio's processor maps its flash into, from
// 0x08000000 on. RAM (0x20000000), the peripherals and the system memory lie beyond it: data
// there is no part of the image. Raw images carry no addresses and are not held to it.
constexpr quint64 kFlashRegionEnd = 0x10000000;

// How much of a file's start recognising its format looks at.
constexpr int kRecognitionBytes = 4096;

enum class ImageFormat {
    Auto, // as a reader input only: recognise the file by its content
    Raw,
    IntelHex,
    SRecord,
    Elf,
};

// "auto", "raw", "ihex", "srec", "elf": for --format and for records.
QString imageFormatName(ImageFormat format);
// The format of one of those names (exact, lower case), or nothing.
std::optional<ImageFormat> imageFormatFromName(const QString &name);
// Every name, "auto" first, for usage texts.
QStringList imageFormatNames();

// What the content of a file that starts with `start` looks like; never Auto. Only the start is
// looked at, so a malformed HEX, S-record or ELF file is still recognised as one and refused by
// the reader. A byte-order mark and empty lines before the first record do not hide one.
ImageFormat detectImageFormat(const QByteArray &start);

// What a file that starts with `start`, and that detectImageFormat takes for raw, plainly is
// instead ("This is a ZIP archive: extract the firmware file from it first"); empty when it may
// well be an image.
QString notFirmware(const QByteArray &start);

// One reading of a firmware file: what every radio of a run is written and verified against.
struct ImageReading {
    // Empty when the file was read; otherwise the "Error. " line that says what was wrong and
    // where (the line, from 1, or the address), and for a file that could not be read at all a
    // second line that says why and what to do. Only `format` and `path` are meaningful then.
    QString error;
    QString detail;
    ImageFormat format = ImageFormat::Raw; // the format read or tried, never Auto
    QByteArray image;                      // from `address` on, holes filled with 0xFF
    quint32 address = 0;                   // the image's lowest address: always the load address
    // The line to print before the file size line, e.g. "Intel HEX file: 30,212 bytes from
    // 0x08007800"; empty for a raw image, which prints what it always has.
    QString announcement;
    QString path;           // the file's absolute path; empty for a reading of bytes in memory
    qint64 fileBytes = -1;  // the file's length
    QByteArray fileSha256;  // of the file's bytes, as sha256sum gives it (32 bytes)
    QByteArray imageSha256; // of `image` (32 bytes)

    bool ok() const { return error.isEmpty(); }
    // Which file this is, for the console: "Firmware file: /srv/fw.hex, Intel HEX, 84,123 bytes,
    // SHA-256 9f2c1a3b4c5d" (the digest's first 12 hex digits).
    QString fileLine() const;
};

// Reads `file` in the `forced` format, or in the one its content shows for Auto. A raw image is
// the file itself. An image larger than `largest` bytes is refused before it is made, however
// far apart its addresses; besides the image, a reading needs a few bytes per run of records.
// An empty raw file reads as an empty image (the caller refuses it); a formatted file without
// data is an error.
ImageReading readFirmwareImage(const QByteArray &file, ImageFormat forced = ImageFormat::Auto,
                               qint64 largest = kLargestFirmwareImage);

// The same for the file at `path`, read without ever holding more of it than a block at a time
// besides the image. Only a regular file is read (a device or a pipe would never end), opened
// without blocking, so that a FIFO is refused rather than waited on. A file that changes while
// it is read (written in place, grown, shrunk) is refused.
ImageReading readFirmwareFile(const QString &path, ImageFormat forced = ImageFormat::Auto,
                              qint64 largest = kLargestFirmwareImage);
