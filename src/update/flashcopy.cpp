#include "flashcopy.h"

#include "platform/errortext.h"
#include "platform/osname.h"
#include "radio/bootloader.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray hexRecord(quint8 type, quint16 offset, const char *data, int count)
{
    QByteArray record;
    record.reserve(2 * count + 11);
    record.append(char(count));
    record.append(char(offset >> 8));
    record.append(char(offset & 0xFF));
    record.append(char(type));
    record.append(data, count);
    quint8 sum = 0;
    for (char c : record)
        sum = quint8(sum + quint8(c));
    record.append(char(quint8(-sum)));
    return ':' + record.toHex().toUpper() + '\n';
}

QString osReason(int err)
{
    return systemErrorText(err);
}

} // namespace

QByteArray intelHex(const QByteArray &bytes, quint32 address)
{
    QByteArray out;
    qint64 upper = -1;
    for (qint64 at = 0; at < bytes.size();) {
        const quint32 here = address + quint32(at);
        if (qint64(here >> 16) != upper) {
            upper = here >> 16;
            const char segment[2] = { char(upper >> 8), char(upper & 0xFF) };
            out += hexRecord(0x04, 0, segment, 2);
        }
        // A record stays within its 64 KiB segment.
        const qint64 room = 0x10000 - (here & 0xFFFF);
        const int count = int(std::min<qint64>({ 16, bytes.size() - at, room }));
        out += hexRecord(0x00, quint16(here & 0xFFFF), bytes.constData() + at, count);
        at += count;
    }
    out += hexRecord(0x01, 0, nullptr, 0);
    return out;
}

QByteArray flashCopyFileBytes(const QString &fileName, const QByteArray &flash)
{
    if (fileName.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive))
        return intelHex(flash, kFlashLoadAddress);
    return flash;
}

QString writeWholeFile(const QString &fileName, const QByteArray &bytes)
{
    const QFileInfo info(fileName);
    if (info.isDir())
        return QStringLiteral("%1 is a folder").arg(fileName);
    QByteArray temporary = encodeOsName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                        QStringLiteral(".partial-XXXXXX"));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot write beside %1: %2").arg(fileName, osReason(errno));
    // What the umask gives a new file, as for any file the user makes.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    const auto fail = [&](const char *what, int err) {
        ::close(fd);
        ::unlink(temporary.constData());
        return QStringLiteral("cannot write %1: %2: %3").arg(fileName, QLatin1String(what), osReason(err));
    };
    for (qint64 done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("write", n < 0 ? errno : EIO);
        done += n;
    }
    if (::fsync(fd) != 0)
        return fail("fsync", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.constData());
        return QStringLiteral("cannot write %1: close: %2").arg(fileName, osReason(err));
    }
    if (::rename(temporary.constData(), encodeOsName(fileName).constData()) != 0) {
        const int err = errno;
        ::unlink(temporary.constData());
        return QStringLiteral("cannot write %1: rename: %2").arg(fileName, osReason(err));
    }
    return {};
}

FlashReading readFlash(RadioLink &link, qint64 length, const std::atomic_bool &stop,
                       const LineCallback &lines, const ProgressCallback &progress)
{
    FlashReading reading;
    const auto say = [&](LineKind kind, const QString &text) { lines({ kind, text }); };
    if (stop.load()) {
        reading.ending = FlashReading::Ending::Stopped;
        return reading;
    }
    if (!link.loadAddress()) {
        say(LineKind::Error, QStringLiteral("Error while setting memory address"));
        reading.failedAt = 0;
        return reading;
    }
    reading.bytes.reserve(int(length));
    progress(0);
    while (reading.bytes.size() < length) {
        if (stop.load()) {
            reading.ending = FlashReading::Ending::Stopped;
            reading.bytes.clear();
            return reading;
        }
        const qint64 at = reading.bytes.size();
        const int size = int(std::min<qint64>(length - at, PROTO_PROG_MULTI_MAX));
        const std::optional<QByteArray> chunk = link.readFlash_exact(size);
        if (!chunk) {
            say(LineKind::Error,
                QStringLiteral("Error. Could not read the radio's flash at byte %1").arg(at));
            reading.failedAt = at;
            reading.bytes.clear();
            return reading;
        }
        reading.bytes.append(*chunk);
        progress(int(qint64(reading.bytes.size()) * 100 / length));
    }
    reading.ending = FlashReading::Ending::Read;
    return reading;
}
