/*
 * Turns the outcomes of reading a firmware image and of writing a flash copy into one-line English
 * messages, formatted the same way on every machine. imageErrorLine prefixes "Error. " to
 * imageErrorWords, which picks a helper by the error's kind. That helper is notFirmwareWords for
 * files of another type, placement for data the radio's flash cannot hold, elfFault for broken ELF
 * headers, or recordFault for a bad Intel HEX or S-record line, written after where() has named
 * the line. imageErrorDetail supplies a second line only for open and read failures.
 * firmwareFileLine and imageAnnouncement describe a file that was read, and copyProblemText words
 * a failure to write a flash copy.
 */
#include "imagewords.h"

#include "platform/errortext.h"

#include <cerrno>

namespace {

using Kind = ImageError::Kind;

// Pads to at least eight hex digits and uppercases only the digits, so the prefix stays "0x":
// 0x1F00 becomes "0x00001F00". A value wider than 32 bits prints with more digits, since the width
// is a minimum.
QString hex32(quint64 address)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(address, 8, 16, QLatin1Char('0')).toUpper();
}

QString hexByte(qint64 value)
{
    // Masking to the low byte keeps the result at two digits whatever the caller passes: 0x1AB
    // gives "0xAB" and -1 gives "0xFF".
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
}

// 30212 as "30,212": the same on every machine, whatever its locale.
QString withCommas(qint64 n)
{
    // Commas go in from the right, every three digits. For "30212" (size 5) the first i is 2,
    // giving "30,212", and the next i is -1, which ends the loop. For "1000000" i runs 4 and then
    // 1, giving "1,000,000".
    QString digits = QString::number(n);
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

// A character of a record as it reads, when it is printable: 'G'; otherwise its code: 0x20.
QString character(qint64 c, const QString &before = {})
{
    // Only visible ASCII counts as printable, so a space (0x20) comes out as its code. `before`
    // goes inside the quotes: a type character 'X' with before "S" reads "'SX'".
    if (c >= 0x21 && c <= 0x7E)
        return QStringLiteral("'%1%2'").arg(before, QChar(char16_t(c)));
    return hexByte(c);
}

QString displayName(ImageFormat format)
{
    // Auto, Raw and any value not listed all fall through to "raw".
    switch (format) {
    case ImageFormat::IntelHex:
        return QStringLiteral("Intel HEX");
    case ImageFormat::SRecord:
        return QStringLiteral("Motorola S-record");
    case ImageFormat::Elf:
        return QStringLiteral("ELF");
    case ImageFormat::Auto:
    case ImageFormat::Raw:
        break;
    }
    return QStringLiteral("raw");
}

QString fileWord(ImageFormat format)
{
    return displayName(format) + QStringLiteral(" file");
}

QString sectionLabel(const ImageOrigin &origin)
{
    // A section without a name is known only by its index: "section 3".
    return origin.sectionName.isEmpty() ? QStringLiteral("section %1").arg(origin.section)
                                        : origin.sectionName;
}

// "Intel HEX line 7", "Intel HEX lines 7 to 90", "ELF segment 1", "ELF segment 1 (.data)".
QString where(ImageFormat format, const ImageOrigin &origin)
{
    // For ELF, origin.first is the segment number, and a negative origin.section means no section
    // is known, so none is shown. For text formats, equal first and last lines give the singular
    // form.
    if (format == ImageFormat::Elf)
        return origin.section < 0
                   ? QStringLiteral("ELF segment %1").arg(origin.first)
                   : QStringLiteral("ELF segment %1 (%2)").arg(origin.first).arg(sectionLabel(origin));
    const QString name = displayName(format);
    return origin.first == origin.last
               ? QStringLiteral("%1 line %2").arg(name).arg(origin.first)
               : QStringLiteral("%1 lines %2 to %3").arg(name).arg(origin.first).arg(origin.last);
}

QString machineName(qint64 machine)
{
    // The cases are ELF machine codes. Any code not listed here reads "another processor", and the
    // caller prints the number beside it.
    switch (machine) {
    case 2:
        return QStringLiteral("SPARC");
    case 3:
        return QStringLiteral("x86 (i386)");
    case 8:
        return QStringLiteral("MIPS");
    case 20:
        return QStringLiteral("PowerPC");
    case 62:
        return QStringLiteral("x86-64");
    case 83:
        return QStringLiteral("AVR");
    case 94:
        return QStringLiteral("Xtensa (ESP32)");
    case 183:
        return QStringLiteral("AArch64");
    case 243:
        return QStringLiteral("RISC-V");
    default:
        return QStringLiteral("another processor");
    }
}

QString notFirmwareWords(NotFirmware what)
{
    // None, and any value not listed, falls through to the general sentence after the switch.
    switch (what) {
    case NotFirmware::ZipArchive:
        return QStringLiteral("This is a ZIP archive: extract the firmware file from it first");
    case NotFirmware::EmptyZipArchive:
        return QStringLiteral("This is an empty ZIP archive: it holds no firmware");
    case NotFirmware::Gzip:
        return QStringLiteral("This is a gzip-compressed file: decompress it first (gunzip)");
    case NotFirmware::Xz:
        return QStringLiteral("This is an xz-compressed file: decompress it first (unxz)");
    case NotFirmware::Bzip2:
        return QStringLiteral("This is a bzip2-compressed file: decompress it first (bunzip2)");
    case NotFirmware::Zstd:
        return QStringLiteral("This is a zstd-compressed file: decompress it first (unzstd)");
    case NotFirmware::SevenZip:
        return QStringLiteral("This is a 7z archive: extract the firmware file from it first");
    case NotFirmware::Tar:
        return QStringLiteral("This is a tar archive: extract the firmware file from it first");
    case NotFirmware::Pdf:
        return QStringLiteral("This is a PDF document, not a firmware image");
    case NotFirmware::Png:
        return QStringLiteral("This is a PNG image, not a firmware image");
    case NotFirmware::Jpeg:
        return QStringLiteral("This is a JPEG image, not a firmware image");
    case NotFirmware::Text:
        return QStringLiteral("This is a text file, not a firmware image (nor an Intel HEX or S-record "
                              "file: its first line is no record)");
    case NotFirmware::None:
        break;
    }
    return QStringLiteral("This is not a firmware image");
}

// What is wrong with one record of a text file, after "Intel HEX line 7: ".
QString recordFault(const ImageError &e)
{
    // Only Intel HEX gets the ':' and end-of-file wording; every other format is worded as
    // S-record.
    const bool hex = e.format == ImageFormat::IntelHex;
    switch (e.kind) {
    case Kind::LineTooLong:
        return QStringLiteral("not a record (longer than %1 characters)").arg(e.expected);
    case Kind::RecordAfterEnd:
        return hex ? QStringLiteral("a record after the end-of-file record")
                   : QStringLiteral("a record after the end record");
    case Kind::NoRecordMark:
        return hex ? QStringLiteral("not a record (it does not begin with ':')")
                   : QStringLiteral("not a record (it does not begin with 'S')");
    case Kind::NotHexDigit:
        return QStringLiteral("not a record (%1 is not a hex digit)").arg(character(e.found));
    case Kind::NoByteCount:
        return QStringLiteral("truncated record (no byte count)");
    case Kind::RecordTruncated:
        return QStringLiteral("truncated record (%1 of %2 hex digits)").arg(e.found).arg(e.expected);
    case Kind::RecordTooLong:
        return QStringLiteral("longer than its byte count says (%1 hex digits, not %2)")
            .arg(e.found)
            .arg(e.expected);
    case Kind::BadChecksum:
        return QStringLiteral("bad checksum (%1, expected %2)").arg(hexByte(e.found), hexByte(e.expected));
    case Kind::EndRecordWithData:
        return QStringLiteral("an end-of-file record with %1 data bytes").arg(e.found);
    case Kind::AddressRecordSize:
        return QStringLiteral("an address record with %1 data bytes, not 2").arg(e.found);
    case Kind::UnknownRecordType:
        // Intel HEX shows the type byte in hex. An S-record shows its type character after 'S'
        // when printable ('SX'), or its code alone when not.
        return QStringLiteral("unknown record type %1")
            .arg(hex ? hexByte(e.found) : character(e.found, QStringLiteral("S")));
    case Kind::NoRecordType:
        return QStringLiteral("truncated record (no type)");
    case Kind::ByteCountTooSmall:
        return QStringLiteral("a byte count of %1, too small for an S%2 record").arg(e.found).arg(e.expected);
    case Kind::CountMismatch:
        return QStringLiteral("the count record says %1 data records, but %2 came before it")
            .arg(e.found)
            .arg(e.expected);
    // Kinds not listed give an empty fault, so imageErrorWords would print the location followed
    // by ": " and nothing else.
    default:
        return {};
    }
}

// Where the data goes, and why the radio's flash cannot take it there.
QString placement(const ImageError &e)
{
    // Only NoData, NotAtLoadAddress and ImageTooLarge use the whole-file word; the others name the
    // exact line or segment instead.
    const QString file = fileWord(e.format);
    switch (e.kind) {
    case Kind::BelowLoadAddress:
        return QStringLiteral("%1: data at %2 lies below the load address %3")
            .arg(where(e.format, e.at), hex32(e.address), hex32(e.loadAddress));
    case Kind::OutsideFlash: {
        // flashEnd is one past the flash's last byte, hence the minus one. With loadAddress 0x1000
        // and flashEnd 0x9000 the range reads "0x00001000 to 0x00008FFF".
        QString text =
            QStringLiteral("%1: data at %2 lies outside the radio's flash (%3 to %4)")
                .arg(where(e.format, e.at), hex32(e.address), hex32(e.loadAddress), hex32(e.flashEnd - 1));
        // Data for RAM that the linker was not told to store in flash: the usual fix.
        if (e.storeInFlash)
            text += QStringLiteral(": link %1 with AT> FLASH")
                        .arg(e.at.section < 0 ? QStringLiteral("its sections") : sectionLabel(e.at));
        return text;
    }
    case Kind::Overlap:
        return QStringLiteral("%1: data at %2 overlaps %3")
            .arg(where(e.format, e.at), hex32(e.address), where(e.format, e.other));
    case Kind::NoData:
        return QStringLiteral("%1: no data").arg(file);
    case Kind::NotAtLoadAddress:
        return QStringLiteral("%1: the image starts at %2, not at the load address %3")
            .arg(file, hex32(e.address), hex32(e.loadAddress));
    case Kind::ImageTooLarge:
        // e.found is the size the image would have, and e.expected is the limit. Both are printed
        // with commas.
        return QStringLiteral("%1: data up to %2 makes the image %3 bytes, more than the %4 accepted")
            .arg(file, hex32(e.address), withCommas(e.found), withCommas(e.expected));
    default:
        return {};
    }
}

QString elfFault(const ImageError &e)
{
    switch (e.kind) {
    case Kind::NoElfHeader:
        return QStringLiteral("ELF file: no ELF header (it does not begin with 0x7F 'ELF')");
    case Kind::ElfHeaderTruncated:
        return QStringLiteral("ELF file: truncated header (%1 of %2 bytes)").arg(e.found).arg(e.expected);
    case Kind::ElfMachine:
        // The same e.found is given both as a processor name and as the raw machine number, so a
        // code missing from machineName still shows its value.
        return QStringLiteral("This is an ELF file for %1 (machine %2), not for the radio's ARM processor: "
                              "choose the firmware built for the radio")
            .arg(machineName(e.found))
            .arg(e.found);
    case Kind::ElfClass:
        return QStringLiteral("ELF file: not a 32-bit ELF file (class %1)").arg(e.found);
    case Kind::ElfEncoding:
        return QStringLiteral("ELF file: not little-endian (data encoding %1)").arg(e.found);
    case Kind::ProgramHeadersSmall:
        return QStringLiteral("ELF file: program headers of %1 bytes, fewer than %2")
            .arg(e.found)
            .arg(e.expected);
    case Kind::ProgramHeadersTruncated:
        return QStringLiteral("ELF file: truncated, the program headers end at offset %1 of a %2-byte file")
            .arg(e.found)
            .arg(e.expected);
    case Kind::SectionHeadersSmall:
        return QStringLiteral("ELF file: section headers of %1 bytes, fewer than %2")
            .arg(e.found)
            .arg(e.expected);
    case Kind::SectionHeadersTruncated:
        return QStringLiteral("ELF file: truncated, the section headers end at offset %1 of a %2-byte file")
            .arg(e.found)
            .arg(e.expected);
    case Kind::TooManyHeaders:
        return QStringLiteral("ELF file: %1 program headers and %2 section headers, more than a firmware "
                              "file has")
            .arg(e.found)
            .arg(e.expected);
    case Kind::SegmentTruncated:
        return QStringLiteral("%1: truncated, its contents end at offset %2 of a %3-byte file")
            .arg(where(ImageFormat::Elf, e.at))
            .arg(e.found)
            .arg(e.expected);
    default:
        return {};
    }
}

// Why a file could not be opened, in the words of Connect's advice: what, then what to do.
QString openFailure(int osError)
{
    // The common errors get a cause and a next step. Any other errno falls back to the system's
    // text, capitalized to start the line; an empty text stays empty.
    switch (osError) {
    case ENOENT:
        return QStringLiteral("No such file: check its name and folder");
    case ENOTDIR:
        return QStringLiteral("No such file: a part of its path is not a folder");
    case EACCES:
    case EPERM:
        return QStringLiteral("Permission denied: this user may not read the file");
    default: {
        QString reason = systemErrorText(osError);
        if (!reason.isEmpty())
            reason[0] = reason[0].toUpper();
        return reason;
    }
    }
}

QString imageErrorWords(const ImageError &e)
{
    // The kind alone decides the helper, and each helper handles only the kinds routed to it here.
    // Everything not listed is taken to be a fault of one record.
    switch (e.kind) {
    case Kind::OpenFailed:
    case Kind::Folder:
    case Kind::NotRegularFile:
    case Kind::ReadFailed:
    case Kind::ChangedWhileRead:
        // These five share one headline. Their causes come on the second line, from
        // imageErrorDetail.
        return QStringLiteral("Could not open file");
    case Kind::NotFirmware:
        return notFirmwareWords(e.notFirmware);
    case Kind::RawTooLarge:
        return QStringLiteral("The image is %1 bytes, more than the %2 accepted")
            .arg(withCommas(e.found), withCommas(e.expected));
    case Kind::NoEndRecord:
        // e.at.first gives the line after which the end record was expected but never came.
        return e.format == ImageFormat::IntelHex
                   ? QStringLiteral("Intel HEX file: truncated, no end-of-file record after line %1")
                         .arg(e.at.first)
                   : QStringLiteral("Motorola S-record file: truncated, no end record (S7, S8 or S9) after "
                                    "line %1")
                         .arg(e.at.first);
    case Kind::BelowLoadAddress:
    case Kind::OutsideFlash:
    case Kind::Overlap:
    case Kind::NoData:
    case Kind::NotAtLoadAddress:
    case Kind::ImageTooLarge:
        return placement(e);
    case Kind::NoElfHeader:
    case Kind::ElfHeaderTruncated:
    case Kind::ElfMachine:
    case Kind::ElfClass:
    case Kind::ElfEncoding:
    case Kind::ProgramHeadersSmall:
    case Kind::ProgramHeadersTruncated:
    case Kind::SectionHeadersSmall:
    case Kind::SectionHeadersTruncated:
    case Kind::TooManyHeaders:
    case Kind::SegmentTruncated:
        return elfFault(e);
    default:
        return QStringLiteral("%1: %2").arg(where(e.format, e.at), recordFault(e));
    }
}

// The system's words for an error, as a clause: "no space left on device".
QString osReason(int err)
{
    // Lowercasing the first letter lets the text follow a colon: "No space left on device" becomes
    // "no space left on device".
    QString text = systemErrorText(err);
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

QString fileTypeWords(CopyProblem::FileType type)
{
    using Type = CopyProblem::FileType;
    switch (type) {
    case Type::Folder:
        return QStringLiteral("a folder");
    case Type::CharacterDevice:
        return QStringLiteral("a character device");
    case Type::BlockDevice:
        return QStringLiteral("a block device");
    case Type::Fifo:
        return QStringLiteral("a FIFO");
    case Type::Socket:
        return QStringLiteral("a socket");
    case Type::Other:
        break;
    }
    // Other, and any value not listed, reads as "no regular file".
    return QStringLiteral("no regular file");
}

} // namespace

QString firmwareFileLine(const QString &path, ImageFormat format, qint64 fileBytes,
                         const QByteArray &fileSha256)
{
    // Raw gets its own noun; every other format uses its display name.
    const QString what = format == ImageFormat::Raw ? QStringLiteral("raw image") : displayName(format);
    // Keeps the first 12 hex characters of the digest, which is its first six bytes.
    const QString digest = QString::fromLatin1(fileSha256.toHex().left(12));
    // An empty path drops its ", " too: "Firmware file: Intel HEX, 30,212 bytes, SHA-256 …".
    return QStringLiteral("Firmware file: %1%2, %3 bytes, SHA-256 %4")
        .arg(path.isEmpty() ? QString() : path + QStringLiteral(", "), what, withCommas(fileBytes), digest);
}

QString firmwareFileLine(const ImageReading &reading)
{
    return firmwareFileLine(reading.path, reading.format, reading.fileBytes, reading.fileSha256);
}

QString imageAnnouncement(ImageFormat format, qint64 imageBytes, quint64 address)
{
    // Raw and Auto produce no announcement at all, so callers must be ready for an empty string.
    if (format == ImageFormat::Raw || format == ImageFormat::Auto)
        return {};
    return QStringLiteral("%1: %2 bytes from %3")
        .arg(fileWord(format), withCommas(imageBytes), hex32(address));
}

QString imageAnnouncement(const ImageReading &reading)
{
    // Counts the bytes of the image taken from the file, not of the file itself.
    return imageAnnouncement(reading.format, reading.image.size(), reading.address);
}

QString imageErrorLine(const ImageError &error)
{
    return QStringLiteral("Error. ") + imageErrorWords(error);
}

QString imageErrorDetail(const ImageError &error)
{
    // Only the open and read kinds have a detail line; every other kind returns empty.
    switch (error.kind) {
    case Kind::OpenFailed:
        return openFailure(error.osError);
    case Kind::Folder:
        return QStringLiteral("A folder, not a file: choose the image inside it");
    case Kind::NotRegularFile:
        return QStringLiteral("Not a regular file: a device, a pipe or a socket holds no image");
    case Kind::ReadFailed:
        // Reuses openFailure's wording for the errno of the failed read.
        return QStringLiteral("Read failed: %1").arg(openFailure(error.osError));
    case Kind::ChangedWhileRead:
        return QStringLiteral(
            "The file changed while it was read: let it be written in full, then try again");
    default:
        return {};
    }
}

QString copyProblemText(const CopyProblem &p)
{
    using K = CopyProblem::Kind;
    const QString &file = p.path;
    // The reason is built before the switch, though NoFileName, LinkToNothing and the other kinds
    // without an OS error never print it.
    const QString why = osReason(p.osError);
    switch (p.kind) {
    case K::NoFileName:
        return QStringLiteral("no file name given");
    case K::CannotLookAt:
        return QStringLiteral("cannot look at %1: %2").arg(file, why);
    case K::LinkToNothing:
        return QStringLiteral("%1 is a link to nothing").arg(file);
    case K::CannotFollowLink:
        return QStringLiteral("cannot follow the link %1: %2").arg(file, why);
    case K::NotAFile:
        return QStringLiteral("%1 is %2, not a file").arg(file, fileTypeWords(p.what));
    case K::LinkToNotAFile:
        // When p.other is non-empty it is shown in parentheses after the file type.
        return p.other.isEmpty()
                   ? QStringLiteral("%1 is a link to %2, not a file").arg(file, fileTypeWords(p.what))
                   : QStringLiteral("%1 is a link to %2 (%3), not a file")
                         .arg(file, fileTypeWords(p.what), p.other);
    case K::StandardOutput:
        return QStringLiteral("%1 is where this program's standard output goes").arg(file);
    case K::StandardError:
        return QStringLiteral("%1 is where this program's standard error goes").arg(file);
    case K::CannotReplace:
        return QStringLiteral("cannot replace %1: %2").arg(file, why);
    case K::FolderUnreachable:
        return QStringLiteral("cannot write %1: the folder %2: %3").arg(file, p.other, why);
    case K::FolderNotFolder:
        return QStringLiteral("cannot write %1: %2 is no folder").arg(file, p.other);
    case K::FolderNotWritable:
        return QStringLiteral("cannot write in the folder %1: %2").arg(p.other, why);
    case K::StickyFolder:
        return QStringLiteral("cannot replace %1: it is another user's, in a sticky folder").arg(file);
    case K::CannotWriteBeside:
        return QStringLiteral("cannot write beside %1: %2").arg(file, why);
    case K::AttributesNotKept:
        return QStringLiteral("cannot write %1: the mode and owner of the file replaced: %2").arg(file, why);
    case K::WriteFailed:
        return QStringLiteral("cannot write %1: write: %2").arg(file, why);
    case K::FsyncFailed:
        return QStringLiteral("cannot write %1: fsync: %2").arg(file, why);
    case K::CloseFailed:
        return QStringLiteral("cannot write %1: close: %2").arg(file, why);
    case K::RenameFailed:
        return QStringLiteral("cannot write %1: rename: %2").arg(file, why);
    }
    // A kind outside the switch yields an empty text.
    return {};
}
