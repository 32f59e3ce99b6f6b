// The firmware file readers on arbitrary bytes, in every format. Beyond not crashing: a reading
// that succeeds gives an image within the size limit whose announcement states its length; a
// file that is not recognised always reads as raw; a refusal is worded as an "Error. " line, with
// a second line only for a file that could not be read at all.
//
// The limit is far below the product's so that an image built from a tiny file with distant
// addresses, if it were ever allocated, shows: run it with -malloc_limit_mb=64.
#include "radio/bootloader.h"
#include "update/firmwareimage.h"
#include "words/imagewords.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr qint64 kLargest = 1 << 20;

void require(bool condition, const char *what, ImageFormat forced, const ImageReading &reading)
{
    if (condition)
        return;
    std::fprintf(stderr, "property broken: %s (forced %s, read as %s, error \"%s\", %d bytes)\n", what,
                 qPrintable(imageFormatName(forced)), qPrintable(imageFormatName(reading.format)),
                 qPrintable(reading.error ? imageErrorLine(*reading.error) : QString()),
                 reading.image.size());
    std::abort();
}

// "Intel HEX file: 30,212 bytes from 0x08007800" -> 30212, or -1.
qint64 announcedBytes(const QString &announcement)
{
    const int colon = announcement.indexOf(QLatin1String(" file: "));
    const int bytes = announcement.indexOf(QLatin1String(" bytes from 0x08007800"));
    if (colon < 0 || bytes < colon || !announcement.endsWith(QLatin1String(" bytes from 0x08007800")))
        return -1;
    QString digits = announcement.mid(colon + 7, bytes - colon - 7);
    digits.remove(QLatin1Char(','));
    bool ok = false;
    const qint64 n = digits.toLongLong(&ok);
    return ok ? n : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(kLargest))
        return 0;
    const QByteArray file = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const ImageFormat detected = detectImageFormat(file);
    for (ImageFormat forced : { ImageFormat::Auto, ImageFormat::Raw, ImageFormat::IntelHex,
                                ImageFormat::SRecord, ImageFormat::Elf }) {
        const ImageReading r = readFirmwareImage(file, forced, kLargest);
        const ImageFormat expected = forced == ImageFormat::Auto ? detected : forced;
        require(r.format == expected, "the format read is the one forced or recognised", forced, r);
        if (!r.ok()) {
            const QString line = imageErrorLine(*r.error);
            require(line.startsWith(QLatin1String("Error. ")) && line.size() > 7 && !line.contains('\n'),
                    "a refusal is an \"Error. \" line", forced, r);
            // Bytes in memory are always read: nothing but the image is wrong.
            require(!r.error->unreadable() && imageErrorDetail(*r.error).isEmpty(),
                    "bytes in memory are read whole", forced, r);
            // Raw is refused only when it was not asked for and the file is plainly something else.
            require(expected != ImageFormat::Raw ||
                        (forced == ImageFormat::Auto && plainlyNotFirmware(file) != NotFirmware::None),
                    "raw is accepted for any file within the limit", forced, r);
            continue;
        }
        require(r.image.size() <= kLargest, "the image is within the limit", forced, r);
        require(r.address == kFlashLoadAddress, "the image starts at the load address", forced, r);
        require(expected == ImageFormat::Raw || r.address + quint64(r.image.size()) <= kFlashRegionEnd,
                "a formatted image lies in the radio's flash", forced, r);
        if (expected == ImageFormat::Raw) {
            require(r.image == file, "a raw image is the file itself", forced, r);
            require(imageAnnouncement(r).isEmpty(), "a raw image is not announced", forced, r);
        } else {
            require(!r.image.isEmpty(), "a formatted file holds data", forced, r);
            require(announcedBytes(imageAnnouncement(r)) == r.image.size(),
                    "the announcement states the image's length", forced, r);
        }
    }
    return 0;
}
