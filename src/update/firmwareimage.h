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

// What a file that detectImageFormat takes for raw plainly is instead, by its start.
enum class NotFirmware {
    None, // it may well be an image
    ZipArchive,
    EmptyZipArchive,
    Gzip,
    Xz,
    Bzip2,
    Zstd,
    SevenZip,
    Tar,
    Pdf,
    Png,
    Jpeg,
    Text, // text, but no Intel HEX or S-record file: its first line is no record
};
NotFirmware plainlyNotFirmware(const QByteArray &start);

// Where in a file a piece of its data comes from: for Intel HEX and S-record, its records' lines
// (from 1); for ELF, its segment, and the section within it.
struct ImageOrigin {
    int first = 0;       // the first line, or the segment's number
    int last = 0;        // the last line (the first for one record), or the segment's number
    int section = -1;    // ELF: the section's number; -1 for the segment whole
    QString sectionName; // ELF: the section's name from the file; empty when it has none
};

// Why a file gives no image, as values: what was wrong, where (the line, from 1, or the address),
// and what was found there. `found` and `expected` are the kind's two numbers (see each kind).
// The front ends word it.
struct ImageError {
    enum class Kind {
        // The file could not be read at all: these come first (see unreadable()).
        OpenFailed,       // osError
        Folder,           // a folder, not a file
        NotRegularFile,   // a device, a pipe or a socket
        ReadFailed,       // osError
        ChangedWhileRead, // written, grown, shrunk or replaced while it was read
        // A raw image.
        NotFirmware, // what it plainly is: `notFirmware`
        RawTooLarge, // found: its bytes, expected: the most accepted
        // A record of a text format, at `at.first`.
        LineTooLong,       // expected: the longest line accepted
        RecordAfterEnd,    // a record after the end record
        NoRecordMark,      // the line does not begin with ':' or 'S'
        NotHexDigit,       // found: the character
        NoByteCount,       // too short for its byte count
        RecordTruncated,   // found: its hex digits, expected: those its count asks for
        RecordTooLong,     // found: its hex digits, expected: those its count asks for
        BadChecksum,       // found: the checksum, expected: the one its bytes ask for
        EndRecordWithData, // Intel HEX: found: the data bytes of the end-of-file record
        AddressRecordSize, // Intel HEX: found: the data bytes of an address record
        UnknownRecordType, // found: the type (Intel HEX) or the character after 'S'
        NoRecordType,      // S-record: nothing after the 'S'
        ByteCountTooSmall, // S-record: found: the count, expected: the record's type (S1 to S9)
        CountMismatch,     // S-record: found: the count record's, expected: the data records before it
        NoEndRecord,       // the file ends without an end record after line `at.first`
        // Where the data goes.
        BelowLoadAddress, // `at`'s data at `address`, below `loadAddress`
        OutsideFlash,     // `at`'s data at `address`, outside `loadAddress` to `flashEnd`
        Overlap,          // `at`'s data at `address` overlaps `other`'s
        NoData,           // the file holds no data for the flash
        NotAtLoadAddress, // the image starts at `address`, not at `loadAddress`
        ImageTooLarge,    // data up to `address`: found: the image's bytes, expected: the most accepted
        // ELF headers.
        NoElfHeader,
        ElfHeaderTruncated,      // found: the file's bytes, expected: the header's
        ElfMachine,              // found: the machine (e_machine), not ARM
        ElfClass,                // found: the class, not 32-bit
        ElfEncoding,             // found: the data encoding, not little-endian
        ProgramHeadersSmall,     // found: a program header's bytes, expected: the fewest accepted
        ProgramHeadersTruncated, // found: the offset where they end, expected: the file's bytes
        SectionHeadersSmall,     // found: a section header's bytes, expected: the fewest accepted
        SectionHeadersTruncated, // found: the offset where they end, expected: the file's bytes
        TooManyHeaders,          // found: the program headers, expected: the section headers
        SegmentTruncated,        // segment `at.first`: found: the offset its contents end at,
                                 // expected: the file's bytes
    };
    Kind kind = Kind::OpenFailed;
    ImageFormat format = ImageFormat::Raw; // the format read or tried, never Auto
    ImageOrigin at;                        // the record or the piece concerned
    ImageOrigin other;                     // Overlap: the piece overlapped
    quint64 address = 0;
    quint64 loadAddress = 0; // where the radio's flash takes an image from
    quint64 flashEnd = 0;    // the end (exclusive) of the radio's flash
    // OutsideFlash in ELF, with data for RAM: the linker was not told to store `at`'s section in
    // flash.
    bool storeInFlash = false;
    qint64 found = 0;
    qint64 expected = 0;
    int osError = 0; // errno
    NotFirmware notFirmware = NotFirmware::None;

    // Whether the file could not be read at all, rather than read and refused.
    bool unreadable() const { return kind <= Kind::ChangedWhileRead; }
};

// One reading of a firmware file: what every radio of a run is written and verified against.
struct ImageReading {
    // Nothing when the file was read; otherwise what was wrong. Only `format`, `path` and
    // `fileBytes` are meaningful then.
    std::optional<ImageError> error;
    ImageFormat format = ImageFormat::Raw; // the format read or tried, never Auto
    QByteArray image;                      // from `address` on, holes filled with 0xFF
    quint32 address = 0;                   // the image's lowest address: always the load address
    QString path;                          // the file's absolute path; empty for a reading of bytes in memory
    qint64 fileBytes = -1;                 // the file's length
    QByteArray fileSha256;                 // of the file's bytes, as sha256sum gives it (32 bytes)
    QByteArray imageSha256;                // of `image` (32 bytes)

    bool ok() const { return !error; }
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
