#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <limits>
#include <optional>

// Firmware files as vendors ship them: Intel HEX, Motorola S-record and ELF, turned into the
// image that the radio's flash holds from the load address on. Anything else is a raw image.
// Pure functions of their arguments: safe from any thread.

// QByteArray holds at most INT_MAX bytes less its own header; a little below that is safe.
constexpr qint64 kLargestFirmwareImage = std::numeric_limits<int>::max() - 1024;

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

// What the file's content looks like; never Auto. Only the start of the file is looked at, so a
// malformed HEX, S-record or ELF file is still recognised as one and refused by the reader.
ImageFormat detectImageFormat(const QByteArray &file);

struct ImageReading {
    // Empty when the file was read; otherwise the "Error. " line that says what was wrong and
    // where (the line, from 1, or the address). Only `format` is meaningful then.
    QString error;
    ImageFormat format = ImageFormat::Raw; // the format read or tried, never Auto
    QByteArray image;                      // from `address` on, holes filled with 0xFF
    quint32 address = 0;                   // the image's lowest address: always the load address
    // The line to print before the file size line, e.g. "Intel HEX file: 30,212 bytes from
    // 0x08007800"; empty for a raw image, which prints what it always has.
    QString announcement;

    bool ok() const { return error.isEmpty(); }
};

// Reads `file` in the `forced` format, or in the one its content shows for Auto. A raw image is
// the file itself. An image larger than `largest` bytes is refused before it is made, however
// far apart its addresses; besides the image, a reading needs a small multiple of the file's
// size.
// An empty raw file reads as an empty image (the caller refuses it); a formatted file without
// data is an error.
ImageReading readFirmwareImage(const QByteArray &file, ImageFormat forced = ImageFormat::Auto,
                               qint64 largest = kLargestFirmwareImage);
