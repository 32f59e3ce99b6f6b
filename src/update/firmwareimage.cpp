#include "firmwareimage.h"

#include "platform/osname.h"
#include "platform/uniquefd.h"
#include "radio/bootloader.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QVector>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Kind = ImageError::Kind;

ImageError problem(Kind kind, ImageFormat format, qint64 found = 0, qint64 expected = 0)
{
    ImageError error;
    error.kind = kind;
    error.format = format;
    error.found = found;
    error.expected = expected;
    return error;
}

ImageOrigin origin(int first, int last, int section = -1, const QString &sectionName = {})
{
    ImageOrigin o;
    o.first = first;
    o.last = last;
    o.section = section;
    o.sectionName = sectionName;
    return o;
}

ImageReading failure(const ImageError &error)
{
    ImageReading reading;
    reading.error = error;
    return reading;
}

// The value of a hex digit, or -1: a table, since every character of a record passes through it.
int hexDigit(char c)
{
    static const auto table = [] {
        std::array<qint8, 256> t {};
        t.fill(-1);
        for (size_t i = 0; i < 10; ++i)
            t['0' + i] = qint8(i);
        for (size_t i = 0; i < 6; ++i)
            t['A' + i] = t['a' + i] = qint8(10 + i);
        return t;
    }();
    return table[quint8(c)];
}

const QByteArray kByteOrderMark("\xEF\xBB\xBF");

// The bytes a reader reads, wherever they are: a file is read a block at a time, never whole.
class Source {
public:
    virtual ~Source() = default;
    virtual qint64 size() const = 0;
    // Exactly `n` bytes from `offset` on; false when they cannot be had (an I/O error, a file
    // that shrank meanwhile).
    virtual bool readAt(qint64 offset, char *into, qint64 n) = 0;
    // Whether a second look may find other bytes than the first: a file on disk may change.
    virtual bool mayChange() const = 0;
};

class MemorySource : public Source {
public:
    explicit MemorySource(const QByteArray &bytes) : bytes_(bytes) {}
    qint64 size() const override { return bytes_.size(); }
    bool readAt(qint64 offset, char *into, qint64 n) override
    {
        if (offset < 0 || n < 0 || offset + n > bytes_.size())
            return false;
        std::memcpy(into, bytes_.constData() + offset, size_t(n));
        return true;
    }
    bool mayChange() const override { return false; }

private:
    const QByteArray &bytes_;
};

class FileSource : public Source {
public:
    FileSource(int fd, qint64 size) : fd_(fd), size_(size) {}
    qint64 size() const override { return size_; }
    bool readAt(qint64 offset, char *into, qint64 n) override
    {
        while (n > 0) {
            const ssize_t got = ::pread(fd_, into, size_t(n), offset);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                osError_ = errno;
                return false;
            }
            if (got == 0) {
                shrank_ = true;
                return false;
            }
            into += got;
            offset += got;
            n -= got;
        }
        return true;
    }
    bool mayChange() const override { return true; }
    // Why a read failed: the system's error, or 0 when the file ended early.
    int osError() const { return osError_; }
    bool failed() const { return osError_ != 0 || shrank_; }

private:
    int fd_;
    qint64 size_;
    int osError_ = 0;
    bool shrank_ = false;
};

// Reads a source front to back, a block at a time, adding every byte to `digest` (when given)
// as it goes. Text comes out a line at a time.
class LineReader {
public:
    static constexpr int kBlock = 64 * 1024;
    // Longer than any record of either format, with room for a line end and stray spaces.
    static constexpr int kLongestLine = 4096;

    LineReader(Source &source, QCryptographicHash *digest) : source_(source), digest_(digest)
    {
        buffer_.reserve(kBlock + kLongestLine);
    }

    // The next line without its LF or CRLF, valid until the next call; false at the end or when
    // the source failed (see failed()). A line longer than kLongestLine comes cut to that length,
    // with tooLong() set.
    bool next(QByteArray &line)
    {
        tooLong_ = false;
        for (;;) {
            const int newline = buffer_.indexOf('\n', begin_);
            if (newline >= 0 || (atEnd_ && begin_ < buffer_.size())) {
                const int end = newline >= 0 ? newline : buffer_.size();
                take(line, end);
                begin_ = newline >= 0 ? newline + 1 : buffer_.size();
                tooLong_ = line.size() > kLongestLine;
                return true;
            }
            if (buffer_.size() - begin_ > kLongestLine) {
                tooLong_ = true;
                line = QByteArray::fromRawData(buffer_.constData() + begin_, kLongestLine);
                return true;
            }
            if (atEnd_ || !fill())
                return false;
        }
    }

    bool tooLong() const { return tooLong_; }
    bool failed() const { return failed_; }
    // Whether every byte of the source has been read.
    bool whole() const { return atEnd_ && !failed_; }

private:
    void take(QByteArray &line, int end)
    {
        int stop = end;
        if (stop > begin_ && buffer_.at(stop - 1) == '\r')
            --stop;
        line = QByteArray::fromRawData(buffer_.constData() + begin_, stop - begin_);
    }

    // Keeps what is left of the buffer and appends the next block.
    bool fill()
    {
        buffer_.remove(0, begin_);
        begin_ = 0;
        const qint64 n = std::min<qint64>(kBlock, source_.size() - offset_);
        if (n <= 0) {
            atEnd_ = true;
            return true;
        }
        const int old = buffer_.size();
        buffer_.resize(old + int(n));
        if (!source_.readAt(offset_, buffer_.data() + old, n)) {
            failed_ = true;
            atEnd_ = true;
            buffer_.resize(old);
            return false;
        }
        if (digest_)
            digest_->addData(buffer_.constData() + old, int(n));
        // Editors on other systems start a text file with a byte-order mark; it is no record.
        if (offset_ == 0 && buffer_.startsWith(kByteOrderMark))
            begin_ = kByteOrderMark.size();
        offset_ += n;
        return true;
    }

    Source &source_;
    QCryptographicHash *digest_;
    QByteArray buffer_;
    int begin_ = 0;
    qint64 offset_ = 0;
    bool atEnd_ = false;
    bool failed_ = false;
    bool tooLong_ = false;
};

// Digests a source front to back, a block at a time; false when it could not be read.
bool digestWhole(Source &source, QCryptographicHash &digest)
{
    QByteArray block(LineReader::kBlock, Qt::Uninitialized);
    for (qint64 at = 0; at < source.size(); at += block.size()) {
        const qint64 n = std::min<qint64>(block.size(), source.size() - at);
        if (!source.readAt(at, block.data(), n))
            return false;
        digest.addData(block.constData(), int(n));
    }
    return true;
}

bool onlyWhiteSpace(const QByteArray &line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Why the radio's flash cannot hold data at `address`, `length` bytes from there, if it cannot.
std::optional<ImageError> outsideFlash(ImageFormat format, qint64 address, qint64 length)
{
    const bool below = address < qint64(kFlashLoadAddress);
    if (!below && address + length <= qint64(kFlashRegionEnd))
        return std::nullopt;
    ImageError error = problem(below ? Kind::BelowLoadAddress : Kind::OutsideFlash, format);
    error.address = quint64(below ? address : std::max<qint64>(address, qint64(kFlashRegionEnd)));
    error.loadAddress = kFlashLoadAddress;
    error.flashEnd = kFlashRegionEnd;
    return error;
}

// Where the pieces of an image go, checked before anything as large as the image is made: a
// tiny file may name any address. Consecutive records that continue one another are one run, so
// that a large image costs a few runs rather than an entry a record.
class ImageBuilder {
public:
    // `where` gives the origin of a run from its first to its last record (Intel HEX lines 7 to
    // 90), each named by a number of the format's.
    ImageBuilder(ImageFormat format, std::function<ImageOrigin(int, int)> where)
        : format_(format), where_(std::move(where))
    {
    }

    // Nothing, or why the piece cannot be part of the image. `offset` is where a piece's bytes lie
    // in the file, for a format whose pieces are copied from there; -1 for records, whose bytes
    // are decoded again.
    std::optional<ImageError> add(qint64 address, qint64 length, int origin, qint64 offset = -1)
    {
        if (length <= 0)
            return std::nullopt;
        if (std::optional<ImageError> outside = outsideFlash(format_, address, length)) {
            outside->at = where_(origin, origin);
            return outside;
        }
        if (offset < 0 && !pieces_.isEmpty()) {
            Piece &last = pieces_.last();
            if (last.offset < 0 && last.address + last.length == address) {
                last.length += length;
                last.last = origin;
                return std::nullopt;
            }
        }
        pieces_.append(Piece { address, length, offset, origin, origin });
        return std::nullopt;
    }

    // The image laid out, every byte 0xFF; or why it cannot be. The pieces come sorted.
    ImageReading finish(qint64 largest)
    {
        if (pieces_.isEmpty())
            return failure(problem(Kind::NoData, format_));
        std::stable_sort(pieces_.begin(), pieces_.end(),
                         [](const Piece &a, const Piece &b) { return a.address < b.address; });
        const Piece *reach = &pieces_.first(); // the piece that ends highest so far
        for (int i = 1; i < pieces_.size(); ++i) {
            const Piece &p = pieces_.at(i);
            if (p.address < reach->address + reach->length) {
                const bool laterFirst = p.first > reach->first;
                const Piece &a = laterFirst ? p : *reach;
                const Piece &b = laterFirst ? *reach : p;
                ImageError overlap = problem(Kind::Overlap, format_);
                overlap.at = where_(a.first, a.last);
                overlap.other = where_(b.first, b.last);
                overlap.address = quint64(p.address);
                return failure(overlap);
            }
            reach = &p;
        }
        const qint64 lowest = pieces_.first().address;
        const qint64 end = reach->address + reach->length;
        if (lowest != qint64(kFlashLoadAddress)) {
            ImageError error = problem(Kind::NotAtLoadAddress, format_);
            error.address = quint64(lowest);
            error.loadAddress = kFlashLoadAddress;
            return failure(error);
        }
        const qint64 size = end - lowest;
        if (size > largest) {
            ImageError error = problem(Kind::ImageTooLarge, format_, size, largest);
            error.address = quint64(end - 1);
            return failure(error);
        }
        ImageReading reading;
        reading.format = format_;
        reading.address = quint32(lowest);
        reading.image = QByteArray(int(size), char(0xFF));
        return reading;
    }

    struct Piece {
        qint64 address;
        qint64 length;
        qint64 offset; // in the file; -1 for records
        int first;     // origins, from the first record of a run to its last
        int last;
    };
    const QVector<Piece> &pieces() const { return pieces_; }

private:
    ImageFormat format_;
    std::function<ImageOrigin(int, int)> where_;
    QVector<Piece> pieces_;
};

// One record of a text format, decoded: its byte count, what follows it, and its checksum.
struct TextRecord {
    std::array<quint8, 260> bytes; // a count byte and up to 259 more, as many as `count` says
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

// What is wrong with a record's digits, with the kind's two numbers.
struct RecordFault {
    Kind kind;
    qint64 found = 0;
    qint64 expected = 0;
};

// Decodes the hex digits of `digits` (after a record's mark) into `record`; `totalOf` gives the
// number of bytes the record must have once its first byte (the count) is known.
template <typename TotalOf>
std::optional<RecordFault> decodeRecord(const QByteArray &digits, TotalOf totalOf, TextRecord &record)
{
    for (char c : digits)
        if (hexDigit(c) < 0)
            return RecordFault { Kind::NotHexDigit, quint8(c) };
    if (digits.size() < 2)
        return RecordFault { Kind::NoByteCount };
    const int count = hexDigit(digits.at(0)) * 16 + hexDigit(digits.at(1));
    const int total = totalOf(count);
    const int wanted = total * 2; // at most 520 digits
    if (digits.size() < wanted)
        return RecordFault { Kind::RecordTruncated, digits.size(), wanted };
    if (digits.size() > wanted)
        return RecordFault { Kind::RecordTooLong, digits.size(), wanted };
    for (int i = 0; i < total; ++i)
        record.bytes[size_t(i)] = quint8(hexDigit(digits.at(2 * i)) * 16 + hexDigit(digits.at(2 * i + 1)));
    record.count = total;
    return std::nullopt;
}

// A text format's data records, each handed over with its address and line: pieces to place in
// the first pass, bytes to copy in the second. An error stops the scan.
using DataSink =
    std::function<std::optional<ImageError>(qint64 address, const quint8 *bytes, int count, int line)>;

// A fault of line `line` of a text file.
ImageError lineFault(ImageFormat format, int line, Kind kind, qint64 found = 0, qint64 expected = 0)
{
    ImageError error = problem(kind, format, found, expected);
    error.at = origin(line, line);
    return error;
}

std::optional<ImageError> scanIntelHex(LineReader &lines, const DataSink &data)
{
    qint64 base = 0;
    bool ended = false;
    int number = 0;
    QByteArray line;
    while (lines.next(line)) {
        ++number;
        auto at = [&](Kind kind, qint64 found = 0, qint64 expected = 0) {
            return lineFault(ImageFormat::IntelHex, number, kind, found, expected);
        };
        if (lines.tooLong())
            return at(Kind::LineTooLong, 0, LineReader::kLongestLine);
        // Empty lines before, between and after the records hold nothing, as binutils reads them.
        if (onlyWhiteSpace(line))
            continue;
        if (ended)
            return at(Kind::RecordAfterEnd);
        if (line.at(0) != ':')
            return at(Kind::NoRecordMark);
        TextRecord record;
        if (const std::optional<RecordFault> bad = decodeRecord(
                QByteArray::fromRawData(line.constData() + 1, line.size() - 1),
                [](int count) { return count + 5; }, record))
            return at(bad->kind, bad->found, bad->expected);
        const quint8 *b = record.bytes.data();
        const int expected = (0x100 - (record.sumBeforeChecksum() & 0xFF)) & 0xFF;
        if (b[record.count - 1] != expected)
            return at(Kind::BadChecksum, b[record.count - 1], expected);
        const int count = b[0];
        const int offset = b[1] * 256 + b[2];
        const int type = b[3];
        const quint8 *payload = b + 4;
        switch (type) {
        case 0x00:
            if (std::optional<ImageError> bad = data(base + offset, payload, count, number))
                return bad;
            break;
        case 0x01:
            if (count != 0)
                return at(Kind::EndRecordWithData, count);
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2)
                return at(Kind::AddressRecordSize, count, 2);
            // A segment (02) reaches 1 MiB only, far below the load address; it is read to say so.
            base = qint64(payload[0] * 256 + payload[1]) << (type == 0x02 ? 4 : 16);
            break;
        case 0x03:
        case 0x05:
            break; // start addresses: the radio's bootloader starts the image itself
        default:
            return at(Kind::UnknownRecordType, type);
        }
    }
    if (!ended && !lines.failed())
        return lineFault(ImageFormat::IntelHex, number, Kind::NoEndRecord);
    return std::nullopt;
}

std::optional<ImageError> scanSRecord(LineReader &lines, const DataSink &data)
{
    // Address bytes of S0 to S9; S4 is not defined.
    static constexpr int kAddressBytes[10] = { 2, 2, 3, 4, -1, 2, 3, 4, 3, 2 };
    bool ended = false;
    int number = 0;
    qint64 dataRecords = 0;
    // Whether a count record that matched came after the last data record: then a file without
    // an end record is whole all the same, as srec_cat writes it.
    bool counted = false;
    QByteArray line;
    while (lines.next(line)) {
        ++number;
        auto at = [&](Kind kind, qint64 found = 0, qint64 expected = 0) {
            return lineFault(ImageFormat::SRecord, number, kind, found, expected);
        };
        if (lines.tooLong())
            return at(Kind::LineTooLong, 0, LineReader::kLongestLine);
        if (onlyWhiteSpace(line))
            continue;
        if (ended)
            return at(Kind::RecordAfterEnd);
        if (line.at(0) != 'S')
            return at(Kind::NoRecordMark);
        if (line.size() < 2)
            return at(Kind::NoRecordType);
        const char typeChar = line.at(1);
        const int type = typeChar >= '0' && typeChar <= '9' ? typeChar - '0' : -1;
        if (type < 0 || kAddressBytes[type] < 0)
            return at(Kind::UnknownRecordType, quint8(typeChar));
        TextRecord record;
        if (const std::optional<RecordFault> bad = decodeRecord(
                QByteArray::fromRawData(line.constData() + 2, line.size() - 2),
                [](int count) { return count + 1; }, record))
            return at(bad->kind, bad->found, bad->expected);
        const quint8 *b = record.bytes.data();
        const int expected = ~record.sumBeforeChecksum() & 0xFF;
        if (b[record.count - 1] != expected)
            return at(Kind::BadChecksum, b[record.count - 1], expected);
        const int addressBytes = kAddressBytes[type];
        const int count = b[0];
        if (count < addressBytes + 1)
            return at(Kind::ByteCountTooSmall, count, type);
        qint64 address = 0;
        for (int i = 0; i < addressBytes; ++i)
            address = address << 8 | b[1 + i];
        const int length = count - addressBytes - 1;
        switch (type) {
        case 1:
        case 2:
        case 3:
            ++dataRecords;
            counted = false;
            if (std::optional<ImageError> bad = data(address, b + 1 + addressBytes, length, number))
                return bad;
            break;
        case 5:
        case 6: {
            // The number of data records before it, in 16 or 24 bits: a record lost on the way
            // would otherwise leave a hole of 0xFF where it was.
            const qint64 mask = type == 5 ? 0xFFFF : 0xFFFFFF;
            if (address != (dataRecords & mask))
                return at(Kind::CountMismatch, address, dataRecords);
            counted = true;
            break;
        }
        case 7:
        case 8:
        case 9:
            ended = true;
            break;
        default:
            break; // S0: the header
        }
    }
    if (!ended && !counted && !lines.failed())
        return lineFault(ImageFormat::SRecord, number, Kind::NoEndRecord);
    return std::nullopt;
}

// A reading that stopped because the source failed or changed under it: the caller says which.
using Outcome = std::optional<ImageReading>;

// Both passes over a text file: the records are placed, then decoded again into the image made
// for them; in between, nothing but the runs is kept.
Outcome readText(Source &source, ImageFormat format, qint64 largest, QCryptographicHash &digest)
{
    const auto scan = format == ImageFormat::IntelHex ? scanIntelHex : scanSRecord;
    ImageBuilder builder(format, [](int first, int last) { return origin(first, last); });
    LineReader first(source, &digest);
    const std::optional<ImageError> error =
        scan(first, [&](qint64 address, const quint8 *, int count, int line) {
            return builder.add(address, count, line);
        });
    if (first.failed())
        return std::nullopt;
    if (error)
        return failure(*error);
    // The lines after the end were read too: the digest is the whole file's.
    ImageReading reading = builder.finish(largest);
    if (!reading.ok())
        return reading;
    QCryptographicHash again(QCryptographicHash::Sha256);
    LineReader second(source, source.mayChange() ? &again : nullptr);
    char *out = reading.image.data();
    const qint64 lowest = reading.address;
    const qint64 end = lowest + reading.image.size();
    bool strayed = false;
    scan(second, [&](qint64 address, const quint8 *bytes, int count, int) -> std::optional<ImageError> {
        if (count == 0)
            return std::nullopt;
        // Only a file that changed meanwhile does this.
        if (address < lowest || address + count > end) {
            strayed = true;
            return problem(Kind::ChangedWhileRead, format);
        }
        std::memcpy(out + (address - lowest), bytes, size_t(count));
        return std::nullopt;
    });
    if (second.failed() || strayed || (source.mayChange() && again.result() != digest.result()))
        return std::nullopt;
    return reading;
}

quint32 le32(const char *p)
{
    const auto *u = reinterpret_cast<const quint8 *>(p);
    return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
}

quint16 le16(const char *p)
{
    const auto *u = reinterpret_cast<const quint8 *>(p);
    return quint16(u[0] | u[1] << 8);
}

struct ElfSection {
    qint64 offset;
    qint64 size;
    int number;   // in the section headers
    QString name; // empty when the file gives none
};

// The name of a section from the section-name table, printable and short; empty without one.
QString sectionName(Source &source, qint64 tableOffset, qint64 tableSize, quint32 index)
{
    if (tableOffset < 0 || index >= tableSize)
        return {};
    char name[64] = {};
    const qint64 n = std::min<qint64>(sizeof(name) - 1, tableSize - index);
    if (!source.readAt(tableOffset + index, name, n))
        return {};
    QString text = QString::fromLatin1(name, int(std::strlen(name)));
    for (QChar c : text)
        if (c < QLatin1Char(' ') || c > QLatin1Char('~'))
            return {};
    return text;
}

// An ELF file's loadable contents at their load (physical) addresses, as objcopy -O binary takes
// them: the allocated sections with contents, each where the segment that holds it puts it. What
// a segment holds beyond its sections (the headers the linker maps in front of the first one)
// is left out. A file without section headers gives its segments whole.
Outcome readElf(Source &source, qint64 largest)
{
    constexpr int kHeaderSize = 52;
    constexpr int kProgramHeaderSize = 32;
    constexpr int kSectionHeaderSize = 40;
    constexpr quint32 kLoad = 1;        // PT_LOAD
    constexpr quint32 kNoBits = 8;      // SHT_NOBITS: .bss, no contents in the file
    constexpr quint32 kStringTable = 3; // SHT_STRTAB
    constexpr quint32 kAlloc = 2;       // SHF_ALLOC
    constexpr int kArm = 40;            // EM_ARM
    // Far beyond any firmware file, and small enough that matching them up stays quick.
    constexpr qint64 kLargestTables = qint64(1) << 20;
    const auto refuse = [](Kind kind, qint64 found = 0, qint64 expected = 0) {
        return failure(problem(kind, ImageFormat::Elf, found, expected));
    };

    const qint64 size = source.size();
    char header[kHeaderSize] = {};
    if (!source.readAt(0, header, std::min<qint64>(size, kHeaderSize)))
        return std::nullopt;
    if (size < 4 || std::memcmp(header,
                                "\x7F"
                                "ELF",
                                4) != 0)
        return refuse(Kind::NoElfHeader);
    if (size < kHeaderSize)
        return refuse(Kind::ElfHeaderTruncated, size, kHeaderSize);
    if (header[5] == 1 && le16(header + 18) != kArm)
        return refuse(Kind::ElfMachine, le16(header + 18), kArm);
    if (header[4] != 1)
        return refuse(Kind::ElfClass, quint8(header[4]), 1);
    if (header[5] != 1)
        return refuse(Kind::ElfEncoding, quint8(header[5]), 1);
    const qint64 phoff = le32(header + 28);
    const int phentsize = le16(header + 42);
    const int phnum = le16(header + 44);
    if (phnum > 0 && phentsize < kProgramHeaderSize)
        return refuse(Kind::ProgramHeadersSmall, phentsize, kProgramHeaderSize);
    const qint64 tableEnd = phoff + qint64(phnum) * phentsize;
    if (tableEnd > size)
        return refuse(Kind::ProgramHeadersTruncated, tableEnd, size);

    const qint64 shoff = le32(header + 32);
    const int shentsize = le16(header + 46);
    const int shnum = shoff > 0 ? le16(header + 48) : 0;
    const int shstrndx = le16(header + 50);
    if (shnum > 0 && shentsize < kSectionHeaderSize)
        return refuse(Kind::SectionHeadersSmall, shentsize, kSectionHeaderSize);
    const qint64 sectionsEnd = shoff + qint64(shnum) * shentsize;
    if (shnum > 0 && sectionsEnd > size)
        return refuse(Kind::SectionHeadersTruncated, sectionsEnd, size);
    if (qint64(phnum) * shnum > kLargestTables)
        return refuse(Kind::TooManyHeaders, phnum, shnum);

    QVector<ElfSection> sections;
    if (shnum > 0) {
        char sh[kSectionHeaderSize];
        qint64 namesOffset = -1;
        qint64 namesSize = 0;
        if (shstrndx < shnum) {
            if (!source.readAt(shoff + qint64(shstrndx) * shentsize, sh, kSectionHeaderSize))
                return std::nullopt;
            if (le32(sh + 4) == kStringTable && qint64(le32(sh + 16)) + le32(sh + 20) <= size) {
                namesOffset = le32(sh + 16);
                namesSize = le32(sh + 20);
            }
        }
        for (int k = 0; k < shnum; ++k) {
            if (!source.readAt(shoff + qint64(k) * shentsize, sh, kSectionHeaderSize))
                return std::nullopt;
            const quint32 type = le32(sh + 4);
            const qint64 offset = le32(sh + 16);
            const qint64 length = le32(sh + 20);
            if (type == 0 || type == kNoBits || !(le32(sh + 8) & kAlloc) || length == 0)
                continue;
            sections.append({ offset, length, k, sectionName(source, namesOffset, namesSize, le32(sh)) });
        }
    }

    QVector<ImageOrigin> origins; // a piece's origin: an index into it
    ImageBuilder builder(ImageFormat::Elf, [&origins](int first, int) { return origins.at(first); });
    // Data for RAM that the linker was not told to store in flash: the usual fix goes with it.
    auto refused = [](ImageError why, qint64 address) {
        why.storeInFlash = address >= 0x20000000 && address < 0x40000000;
        return failure(why);
    };
    QVector<bool> placed(sections.size(), false);
    for (int i = 0; i < phnum; ++i) {
        char ph[kProgramHeaderSize];
        if (!source.readAt(phoff + qint64(i) * phentsize, ph, kProgramHeaderSize))
            return std::nullopt;
        if (le32(ph) != kLoad)
            continue;
        const qint64 offset = le32(ph + 4);
        const qint64 paddr = le32(ph + 12);
        const qint64 filesz = le32(ph + 16);
        if (filesz == 0)
            continue; // memory only (.bss): nothing for the flash
        if (offset + filesz > size) {
            ImageError error = problem(Kind::SegmentTruncated, ImageFormat::Elf, offset + filesz, size);
            error.at = origin(i, i);
            return failure(error);
        }
        if (sections.isEmpty() && shnum == 0) {
            origins.append(origin(i, i));
            if (std::optional<ImageError> bad = builder.add(paddr, filesz, origins.size() - 1, offset))
                return refused(*bad, paddr);
            continue;
        }
        // Each section in the first segment that holds it, as the linker assigned them.
        for (int k = 0; k < sections.size(); ++k) {
            const ElfSection &s = sections.at(k);
            if (placed[k] || s.offset < offset || s.offset + s.size > offset + filesz)
                continue;
            placed[k] = true;
            origins.append(origin(i, i, s.number, s.name));
            const qint64 address = paddr + (s.offset - offset);
            if (std::optional<ImageError> bad = builder.add(address, s.size, origins.size() - 1, s.offset))
                return refused(*bad, address);
        }
    }
    ImageReading reading = builder.finish(largest);
    if (!reading.ok())
        return reading;
    char *out = reading.image.data();
    for (const ImageBuilder::Piece &p : builder.pieces())
        if (!source.readAt(p.offset, out + (p.address - reading.address), p.length))
            return std::nullopt;
    return reading;
}

// The first line is printable text, as every line of a HEX or S-record file is.
bool lineIsText(const char *begin, const char *end)
{
    for (const char *c = begin; c != end; ++c) {
        if (*c == '\n')
            return true;
        if (*c != '\r' && *c != '\t' && (*c < 0x20 || *c > 0x7E))
            return false;
    }
    return true;
}

// Whether `bytes` is UTF-8 text without control characters other than white space; a sequence
// cut off by the end of `bytes` counts as text.
bool looksLikeText(const QByteArray &bytes)
{
    const auto *p = reinterpret_cast<const quint8 *>(bytes.constData());
    const auto *end = p + bytes.size();
    while (p < end) {
        const quint8 c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f')
                return false;
            if (c == 0x7F)
                return false;
            ++p;
            continue;
        }
        const int more = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : -1;
        if (more < 0 || c > 0xF4)
            return false;
        for (int k = 1; k <= more; ++k) {
            if (p + k >= end)
                return true;
            if ((p[k] & 0xC0) != 0x80)
                return false;
        }
        p += more + 1;
    }
    return true;
}

// Where a text file's first record would begin: after a byte-order mark and empty lines.
int firstRecord(const QByteArray &start)
{
    int i = start.startsWith(kByteOrderMark) ? kByteOrderMark.size() : 0;
    while (i < start.size() &&
           (start.at(i) == '\n' || start.at(i) == '\r' || start.at(i) == ' ' || start.at(i) == '\t'))
        ++i;
    return i;
}

// Stat fields that change when a file is written, grown, shrunk or replaced in place.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};

    explicit FileIdentity(const struct stat &s)
        : device(s.st_dev), inode(s.st_ino), size(s.st_size), modified(s.st_mtim), changed(s.st_ctim)
    {
    }
    bool operator==(const FileIdentity &o) const
    {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

ImageReading couldNotOpen(Kind kind, int osError = 0)
{
    ImageError error = problem(kind, ImageFormat::Raw);
    error.osError = osError;
    return failure(error);
}

// Every format from one source: the first pass digests the file as it reads it, and a source that
// may change is read a second time and must give the same digest. Nothing when the source
// failed or changed.
Outcome readSource(Source &source, ImageFormat forced, qint64 largest, const QByteArray *memory)
{
    QByteArray start(int(std::min<qint64>(source.size(), kRecognitionBytes)), Qt::Uninitialized);
    if (!source.readAt(0, start.data(), start.size()))
        return std::nullopt;
    const ImageFormat format = forced == ImageFormat::Auto ? detectImageFormat(start) : forced;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    Outcome reading;
    switch (format) {
    case ImageFormat::IntelHex:
    case ImageFormat::SRecord:
        reading = readText(source, format, largest, digest);
        break;
    case ImageFormat::Elf:
        if (!digestWhole(source, digest))
            return std::nullopt;
        reading = readElf(source, largest);
        break;
    case ImageFormat::Auto:
    case ImageFormat::Raw: {
        const NotFirmware what = forced == ImageFormat::Auto ? plainlyNotFirmware(start) : NotFirmware::None;
        if (what != NotFirmware::None) {
            ImageError error = problem(Kind::NotFirmware, ImageFormat::Raw);
            error.notFirmware = what;
            reading = failure(error);
            break;
        }
        if (source.size() > largest) {
            reading = failure(problem(Kind::RawTooLarge, ImageFormat::Raw, source.size(), largest));
            break;
        }
        reading = ImageReading {};
        reading->address = kFlashLoadAddress;
        if (memory) {
            reading->image = *memory;
        } else {
            reading->image = QByteArray(int(source.size()), Qt::Uninitialized);
            if (!source.readAt(0, reading->image.data(), source.size()))
                return std::nullopt;
        }
        digest.addData(reading->image);
        break;
    }
    }
    if (!reading)
        return std::nullopt;
    reading->format = format == ImageFormat::Auto ? ImageFormat::Raw : format;
    reading->fileBytes = source.size();
    if (!reading->ok())
        return reading;
    reading->fileSha256 = digest.result();
    if (source.mayChange() && format != ImageFormat::IntelHex && format != ImageFormat::SRecord) {
        QCryptographicHash again(QCryptographicHash::Sha256);
        if (!digestWhole(source, again) || again.result() != reading->fileSha256)
            return std::nullopt;
    }
    reading->imageSha256 = reading->format == ImageFormat::Raw
                               ? reading->fileSha256
                               : QCryptographicHash::hash(reading->image, QCryptographicHash::Sha256);
    return reading;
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

ImageFormat detectImageFormat(const QByteArray &start)
{
    if (start.startsWith("\x7F"
                         "ELF"))
        return ImageFormat::Elf;
    const int i = firstRecord(start);
    const char *line = start.constData() + i;
    const char *end = start.constData() + start.size();
    if (i < start.size() && start.at(i) == ':' && lineIsText(line, end))
        return ImageFormat::IntelHex;
    if (i + 1 < start.size() && start.at(i) == 'S' && start.at(i + 1) >= '0' && start.at(i + 1) <= '9' &&
        lineIsText(line, end))
        return ImageFormat::SRecord;
    return ImageFormat::Raw;
}

NotFirmware plainlyNotFirmware(const QByteArray &start)
{
    struct Mark {
        int offset;
        const char *magic;
        int length;
        NotFirmware what;
    };
    static const Mark marks[] = {
        { 0, "PK\x03\x04", 4, NotFirmware::ZipArchive },
        { 0, "PK\x05\x06", 4, NotFirmware::EmptyZipArchive },
        { 0, "\x1F\x8B", 2, NotFirmware::Gzip },
        { 0,
          "\xFD"
          "7zXZ\x00",
          6, NotFirmware::Xz },
        { 0, "BZh", 3, NotFirmware::Bzip2 },
        { 0, "\x28\xB5\x2F\xFD", 4, NotFirmware::Zstd },
        { 0, "7z\xBC\xAF\x27\x1C", 6, NotFirmware::SevenZip },
        { 257, "ustar", 5, NotFirmware::Tar },
        { 0, "%PDF-", 5, NotFirmware::Pdf },
        { 0, "\x89PNG\r\n\x1A\n", 8, NotFirmware::Png },
        { 0, "\xFF\xD8\xFF", 3, NotFirmware::Jpeg },
    };
    for (const Mark &m : marks)
        if (start.size() >= m.offset + m.length &&
            std::memcmp(start.constData() + m.offset, m.magic, size_t(m.length)) == 0) {
            // bzip2's mark is short: its block header's digit must follow.
            if (m.what == NotFirmware::Bzip2 && (start.size() < 4 || start.at(3) < '1' || start.at(3) > '9'))
                continue;
            return m.what;
        }
    if (!start.isEmpty() && looksLikeText(start))
        return NotFirmware::Text;
    return NotFirmware::None;
}

ImageReading readFirmwareImage(const QByteArray &file, ImageFormat forced, qint64 largest)
{
    MemorySource source(file);
    // Bytes in memory neither fail nor change: nothing here makes a reading give up.
    Outcome reading = readSource(source, forced, largest, &file);
    return reading ? *reading : couldNotOpen(Kind::ChangedWhileRead);
}

ImageReading readFirmwareFile(const QString &path, ImageFormat forced, qint64 largest)
{
    const UniqueFd fd(::open(encodeOsName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const QString absolute = QFileInfo(path).absoluteFilePath();
    auto named = [&](ImageReading reading) {
        reading.path = absolute;
        if (reading.format == ImageFormat::Auto)
            reading.format = ImageFormat::Raw;
        return reading;
    };
    if (!fd.valid())
        return named(couldNotOpen(Kind::OpenFailed, errno));
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0)
        return named(couldNotOpen(Kind::OpenFailed, errno));
    if (S_ISDIR(before.st_mode))
        return named(couldNotOpen(Kind::Folder));
    if (!S_ISREG(before.st_mode))
        return named(couldNotOpen(Kind::NotRegularFile));
    FileSource source(fd.get(), before.st_size);
    Outcome reading = readSource(source, forced, largest, nullptr);
    struct stat after {};
    const bool same = ::fstat(fd.get(), &after) == 0 && FileIdentity(after) == FileIdentity(before);
    if (source.osError() != 0)
        return named(couldNotOpen(Kind::ReadFailed, source.osError()));
    if (!reading || !same)
        return named(couldNotOpen(Kind::ChangedWhileRead));
    return named(*reading);
}
