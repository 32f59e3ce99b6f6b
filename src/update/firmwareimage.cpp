#include "firmwareimage.h"

#include "radio/bootloader.h"

#include <QVector>

#include <algorithm>
#include <array>
#include <functional>

namespace {

QString hex32(quint64 address)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(address, 8, 16, QLatin1Char('0')).toUpper();
}

QString hexByte(int value)
{
    return QStringLiteral("0x") + QStringLiteral("%1").arg(value & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
}

// 30212 as "30,212": the same on every machine, whatever its locale.
QString withCommas(qint64 n)
{
    QString digits = QString::number(n);
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return digits;
}

QString displayName(ImageFormat format)
{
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

ImageReading failure(const QString &text)
{
    ImageReading reading;
    reading.error = QStringLiteral("Error. ") + text;
    return reading;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The bytes of an image, each piece where its record or segment puts it. Nothing as large as
// the image is made until every piece has been checked: a tiny file may name any address.
class ImageBuilder {
public:
    // `source` holds every piece's bytes; `where` names a piece's origin ("Intel HEX line 7").
    ImageBuilder(ImageFormat format, const QByteArray &source, std::function<QString(int)> where)
        : format_(format), source_(source), where_(std::move(where))
    {
    }

    // An empty string, or the reason why the piece cannot be part of the image.
    QString add(qint64 address, qint64 offset, qint64 length, int origin)
    {
        if (length <= 0)
            return {};
        if (address < qint64(kFlashLoadAddress))
            return QStringLiteral("%1: data at %2 lies below the load address %3")
                .arg(where_(origin), hex32(address), hex32(kFlashLoadAddress));
        pieces_.append(Piece { address, offset, length, origin });
        return {};
    }

    ImageReading finish(qint64 largest) const
    {
        const QString file = displayName(format_) + QStringLiteral(" file");
        if (pieces_.isEmpty())
            return failure(QStringLiteral("%1: no data").arg(file));
        QVector<Piece> sorted = pieces_;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Piece &a, const Piece &b) { return a.address < b.address; });
        qint64 end = sorted.first().address + sorted.first().length;
        int endOrigin = sorted.first().origin;
        for (int i = 1; i < sorted.size(); ++i) {
            const Piece &p = sorted.at(i);
            if (p.address < end) {
                const bool laterFirst = p.origin > endOrigin;
                return failure(QStringLiteral("%1: data at %2 overlaps %3")
                                   .arg(where_(laterFirst ? p.origin : endOrigin), hex32(p.address),
                                        where_(laterFirst ? endOrigin : p.origin)));
            }
            end = p.address + p.length;
            endOrigin = p.origin;
        }
        const qint64 lowest = sorted.first().address;
        if (lowest != qint64(kFlashLoadAddress))
            return failure(QStringLiteral("%1: the image starts at %2, not at the load address %3")
                               .arg(file, hex32(lowest), hex32(kFlashLoadAddress)));
        const qint64 size = end - lowest;
        if (size > largest)
            return failure(
                QStringLiteral("%1: data up to %2 makes the image %3 bytes, more than the %4 accepted")
                    .arg(file, hex32(end - 1), withCommas(size), withCommas(largest)));

        ImageReading reading;
        reading.format = format_;
        reading.address = quint32(lowest);
        reading.image = QByteArray(int(size), char(0xFF));
        char *out = reading.image.data();
        for (const Piece &p : sorted)
            std::copy_n(source_.constData() + p.offset, p.length, out + (p.address - lowest));
        reading.announcement =
            QStringLiteral("%1: %2 bytes from %3").arg(file, withCommas(size), hex32(reading.address));
        return reading;
    }

private:
    struct Piece {
        qint64 address;
        qint64 offset; // into source_
        qint64 length;
        int origin;
    };
    ImageFormat format_;
    const QByteArray &source_;
    std::function<QString(int)> where_;
    QVector<Piece> pieces_;
};

// One record of a text format, decoded: its byte count, what follows it, and its checksum.
struct TextRecord {
    std::array<quint8, 260> bytes {}; // a count byte and up to 259 more
    int count = 0;

    // The sum of every byte but the last, which is the checksum.
    int sumBeforeChecksum() const
    {
        int sum = 0;
        for (int i = 0; i < count - 1; ++i)
            sum += bytes[i];
        return sum;
    }
};

// Splits a text file into lines (LF or CRLF) and hands each to `parse` with its number from 1;
// stops at the first error that `parse` returns.
template <typename Parse> QString forEachLine(const QByteArray &file, int &lastLine, Parse parse)
{
    int number = 0;
    int start = 0;
    while (start < file.size()) {
        int end = file.indexOf('\n', start);
        if (end < 0)
            end = file.size();
        int stop = end;
        if (stop > start && file.at(stop - 1) == '\r')
            --stop;
        ++number;
        lastLine = number;
        const QString error =
            parse(QByteArray::fromRawData(file.constData() + start, int(stop - start)), number);
        if (!error.isEmpty())
            return error;
        start = end + 1;
    }
    return {};
}

// Decodes the hex digits of `digits` (after a record's mark) into `record`; `totalOf` gives the
// number of bytes the record must have once its first byte (the count) is known.
template <typename TotalOf>
QString decodeRecord(const QByteArray &digits, TotalOf totalOf, TextRecord &record)
{
    for (char c : digits)
        if (hexDigit(c) < 0)
            return QStringLiteral("not a record (%1 is not a hex digit)")
                .arg(c >= 0x21 && c <= 0x7E ? QStringLiteral("'%1'").arg(QLatin1Char(c))
                                            : hexByte(quint8(c)));
    if (digits.size() < 2)
        return QStringLiteral("truncated record (no byte count)");
    const int count = hexDigit(digits.at(0)) * 16 + hexDigit(digits.at(1));
    const int total = totalOf(count);
    if (digits.size() < total * 2)
        return QStringLiteral("truncated record (%1 of %2 hex digits)").arg(digits.size()).arg(total * 2);
    if (digits.size() > total * 2)
        return QStringLiteral("longer than its byte count says (%1 hex digits, not %2)")
            .arg(digits.size())
            .arg(total * 2);
    for (int i = 0; i < total; ++i)
        record.bytes[size_t(i)] = quint8(hexDigit(digits.at(2 * i)) * 16 + hexDigit(digits.at(2 * i + 1)));
    record.count = total;
    return {};
}

ImageReading readIntelHex(const QByteArray &file, qint64 largest)
{
    auto where = [](int line) { return QStringLiteral("Intel HEX line %1").arg(line); };
    QByteArray data;
    data.reserve(file.size() / 2);
    ImageBuilder builder(ImageFormat::IntelHex, data, where);
    qint64 base = 0;
    bool ended = false;
    int lastLine = 0;
    const QString error = forEachLine(file, lastLine, [&](const QByteArray &line, int number) -> QString {
        auto at = [&](const QString &what) { return QStringLiteral("%1: %2").arg(where(number), what); };
        if (ended)
            return line.trimmed().isEmpty() ? QString()
                                            : at(QStringLiteral("a record after the end-of-file record"));
        if (line.isEmpty())
            return at(QStringLiteral("not a record (an empty line)"));
        if (line.at(0) != ':')
            return at(QStringLiteral("not a record (it does not begin with ':')"));
        TextRecord record;
        QString bad = decodeRecord(
            line.mid(1), [](int count) { return count + 5; }, record);
        if (!bad.isEmpty())
            return at(bad);
        const quint8 *b = record.bytes.data();
        const int expected = (0x100 - (record.sumBeforeChecksum() & 0xFF)) & 0xFF;
        if (b[record.count - 1] != expected)
            return at(QStringLiteral("bad checksum (%1, expected %2)")
                          .arg(hexByte(b[record.count - 1]), hexByte(expected)));
        const int count = b[0];
        const int offset = b[1] * 256 + b[2];
        const int type = b[3];
        const quint8 *payload = b + 4;
        switch (type) {
        case 0x00: {
            const qint64 first = data.size();
            data.append(reinterpret_cast<const char *>(payload), count);
            return builder.add(base + offset, first, count, number);
        }
        case 0x01:
            if (count != 0)
                return at(QStringLiteral("an end-of-file record with %1 data bytes").arg(count));
            ended = true;
            return {};
        case 0x02:
        case 0x04:
            if (count != 2)
                return at(QStringLiteral("an address record with %1 data bytes, not 2").arg(count));
            // A segment (02) reaches 1 MiB only, far below the load address; it is read to say so.
            base = qint64(payload[0] * 256 + payload[1]) << (type == 0x02 ? 4 : 16);
            return {};
        case 0x03:
        case 0x05:
            return {}; // start addresses: the radio's bootloader starts the image itself
        default:
            return at(QStringLiteral("unknown record type %1").arg(hexByte(type)));
        }
    });
    if (!error.isEmpty())
        return failure(error);
    if (!ended)
        return failure(
            QStringLiteral("Intel HEX file: truncated, no end-of-file record after line %1").arg(lastLine));
    return builder.finish(largest);
}

ImageReading readSRecord(const QByteArray &file, qint64 largest)
{
    auto where = [](int line) { return QStringLiteral("Motorola S-record line %1").arg(line); };
    QByteArray data;
    data.reserve(file.size() / 2);
    ImageBuilder builder(ImageFormat::SRecord, data, where);
    bool ended = false;
    int lastLine = 0;
    const QString error = forEachLine(file, lastLine, [&](const QByteArray &line, int number) -> QString {
        auto at = [&](const QString &what) { return QStringLiteral("%1: %2").arg(where(number), what); };
        if (ended)
            return line.trimmed().isEmpty() ? QString() : at(QStringLiteral("a record after the end record"));
        if (line.isEmpty())
            return at(QStringLiteral("not a record (an empty line)"));
        if (line.at(0) != 'S')
            return at(QStringLiteral("not a record (it does not begin with 'S')"));
        if (line.size() < 2)
            return at(QStringLiteral("truncated record (no type)"));
        // Address bytes of S0 to S9; S4 is not defined.
        static constexpr int kAddressBytes[10] = { 2, 2, 3, 4, -1, 2, 3, 4, 3, 2 };
        const char typeChar = line.at(1);
        const int type = typeChar >= '0' && typeChar <= '9' ? typeChar - '0' : -1;
        if (type < 0 || kAddressBytes[type] < 0)
            return at(QStringLiteral("unknown record type %1")
                          .arg(typeChar >= 0x21 && typeChar <= 0x7E
                                   ? QStringLiteral("'S%1'").arg(QLatin1Char(typeChar))
                                   : hexByte(quint8(typeChar))));
        TextRecord record;
        QString bad = decodeRecord(
            line.mid(2), [](int count) { return count + 1; }, record);
        if (!bad.isEmpty())
            return at(bad);
        const quint8 *b = record.bytes.data();
        const int expected = ~record.sumBeforeChecksum() & 0xFF;
        if (b[record.count - 1] != expected)
            return at(QStringLiteral("bad checksum (%1, expected %2)")
                          .arg(hexByte(b[record.count - 1]), hexByte(expected)));
        const int addressBytes = kAddressBytes[type];
        const int count = b[0];
        if (count < addressBytes + 1)
            return at(QStringLiteral("a byte count of %1, too small for an S%2 record").arg(count).arg(type));
        qint64 address = 0;
        for (int i = 0; i < addressBytes; ++i)
            address = address << 8 | b[1 + i];
        const int length = count - addressBytes - 1;
        switch (type) {
        case 1:
        case 2:
        case 3: {
            const qint64 first = data.size();
            data.append(reinterpret_cast<const char *>(b + 1 + addressBytes), length);
            return builder.add(address, first, length, number);
        }
        case 7:
        case 8:
        case 9:
            ended = true;
            return {};
        default:
            return {}; // S0 header, S5/S6 record counts
        }
    });
    if (!error.isEmpty())
        return failure(error);
    if (!ended)
        return failure(
            QStringLiteral("Motorola S-record file: truncated, no end record (S7, S8 or S9) after line %1")
                .arg(lastLine));
    return builder.finish(largest);
}

quint32 le32(const QByteArray &file, qint64 at)
{
    const auto *p = reinterpret_cast<const quint8 *>(file.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

quint16 le16(const QByteArray &file, qint64 at)
{
    const auto *p = reinterpret_cast<const quint8 *>(file.constData() + at);
    return quint16(p[0] | p[1] << 8);
}

ImageReading readElf(const QByteArray &file, qint64 largest)
{
    constexpr int kHeaderSize = 52;
    constexpr int kProgramHeaderSize = 32;
    constexpr quint32 kLoad = 1; // PT_LOAD
    if (!file.startsWith("\x7F"
                         "ELF"))
        return failure(QStringLiteral("ELF file: no ELF header (it does not begin with 0x7F 'ELF')"));
    if (file.size() < kHeaderSize)
        return failure(
            QStringLiteral("ELF file: truncated header (%1 of %2 bytes)").arg(file.size()).arg(kHeaderSize));
    if (file.at(4) != 1)
        return failure(
            QStringLiteral("ELF file: not a 32-bit ELF file (class %1)").arg(int(quint8(file.at(4)))));
    if (file.at(5) != 1)
        return failure(
            QStringLiteral("ELF file: not little-endian (data encoding %1)").arg(int(quint8(file.at(5)))));
    const qint64 phoff = le32(file, 28);
    const int phentsize = le16(file, 42);
    const int phnum = le16(file, 44);
    if (phnum > 0 && phentsize < kProgramHeaderSize)
        return failure(QStringLiteral("ELF file: program headers of %1 bytes, fewer than %2")
                           .arg(phentsize)
                           .arg(kProgramHeaderSize));
    const qint64 tableEnd = phoff + qint64(phnum) * phentsize;
    if (tableEnd > file.size())
        return failure(
            QStringLiteral("ELF file: truncated, the program headers end at offset %1 of a %2-byte file")
                .arg(tableEnd)
                .arg(file.size()));

    // Numbered from 0, as readelf lists them.
    auto where = [](int index) { return QStringLiteral("ELF segment %1").arg(index); };
    ImageBuilder builder(ImageFormat::Elf, file, where);
    for (int i = 0; i < phnum; ++i) {
        const qint64 ph = phoff + qint64(i) * phentsize;
        if (le32(file, ph) != kLoad)
            continue;
        const qint64 offset = le32(file, ph + 4);
        const qint64 paddr = le32(file, ph + 12);
        const qint64 filesz = le32(file, ph + 16);
        if (filesz == 0)
            continue; // memory only (.bss): nothing for the flash
        if (offset + filesz > file.size())
            return failure(QStringLiteral("%1: truncated, its contents end at offset %2 of a %3-byte file")
                               .arg(where(i))
                               .arg(offset + filesz)
                               .arg(file.size()));
        const QString bad = builder.add(paddr, offset, filesz, i);
        if (!bad.isEmpty())
            return failure(bad);
    }
    return builder.finish(largest);
}

// The first line is printable text, as every line of a HEX or S-record file is.
bool firstLineIsText(const QByteArray &file)
{
    for (char c : file) {
        if (c == '\n')
            return true;
        if (c != '\r' && c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

} // namespace

QString imageFormatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Auto:
        return QStringLiteral("auto");
    case ImageFormat::Raw:
        return QStringLiteral("raw");
    case ImageFormat::IntelHex:
        return QStringLiteral("ihex");
    case ImageFormat::SRecord:
        return QStringLiteral("srec");
    case ImageFormat::Elf:
        return QStringLiteral("elf");
    }
    return {};
}

std::optional<ImageFormat> imageFormatFromName(const QString &name)
{
    for (ImageFormat f : { ImageFormat::Auto, ImageFormat::Raw, ImageFormat::IntelHex, ImageFormat::SRecord,
                           ImageFormat::Elf })
        if (imageFormatName(f) == name)
            return f;
    return std::nullopt;
}

QStringList imageFormatNames()
{
    return { QStringLiteral("auto"), QStringLiteral("raw"), QStringLiteral("ihex"), QStringLiteral("srec"),
             QStringLiteral("elf") };
}

ImageFormat detectImageFormat(const QByteArray &file)
{
    if (file.startsWith("\x7F"
                        "ELF"))
        return ImageFormat::Elf;
    if (file.startsWith(':') && firstLineIsText(file))
        return ImageFormat::IntelHex;
    if (file.size() >= 2 && file.at(0) == 'S' && file.at(1) >= '0' && file.at(1) <= '9' &&
        firstLineIsText(file))
        return ImageFormat::SRecord;
    return ImageFormat::Raw;
}

ImageReading readFirmwareImage(const QByteArray &file, ImageFormat forced, qint64 largest)
{
    const ImageFormat format = forced == ImageFormat::Auto ? detectImageFormat(file) : forced;
    ImageReading formatted;
    switch (format) {
    case ImageFormat::IntelHex:
        formatted = readIntelHex(file, largest);
        break;
    case ImageFormat::SRecord:
        formatted = readSRecord(file, largest);
        break;
    case ImageFormat::Elf:
        formatted = readElf(file, largest);
        break;
    case ImageFormat::Auto:
    case ImageFormat::Raw:
        break;
    }
    if (format != ImageFormat::Raw && format != ImageFormat::Auto) {
        formatted.format = format;
        return formatted;
    }
    if (file.size() > largest)
        return failure(QStringLiteral("The image is %1 bytes, more than the %2 accepted")
                           .arg(withCommas(file.size()), withCommas(largest)));
    ImageReading reading;
    reading.format = ImageFormat::Raw;
    reading.image = file;
    reading.address = kFlashLoadAddress;
    return reading;
}
