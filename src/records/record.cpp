#include "record.h"

#include "exitcodes.h"
#include "validunicode.h"

#include "platform/osname.h"
#include "serial/portScanner.h"
#include "update/updatesession.h"
#include "words/words.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSysInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString reason(int err)
{
    // Records are written on a thread of their own, beside threads that describe port errors.
    char buffer[256];
    QString text = QString::fromLocal8Bit(::strerror_r(err, buffer, sizeof buffer));
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

// Waits for the exclusive lock without blocking past `patience`: a writer that hangs while
// holding it (a stalled network file system) must not stall a station for good.
int lockWithin(int fd, std::chrono::milliseconds patience)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        if (std::chrono::steady_clock::now() >= deadline)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

} // namespace

RecordFile::RecordFile(QString path) : path_(std::move(path)) {}

QString RecordFile::open()
{
    if (fd_.valid())
        return {};
    if (path_.isEmpty())
        return QStringLiteral("cannot open the record file: no file name given");
    const auto failed = [this](const QString &why) {
        return QStringLiteral("cannot open the record file %1: %2").arg(path_, why);
    };
    const QByteArray name = encodeOsName(path_);
    // Looked at before it is opened: opening a FIFO, a socket or a device may block, fail with
    // an unrelated reason or disturb what is behind it.
    struct stat info {};
    if (::stat(name.constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return failed(S_ISDIR(info.st_mode) ? reason(EISDIR) : QStringLiteral("not a regular file"));
    // Without blocking all the same, for a FIFO put there since.
    UniqueFd fd(::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.valid())
        return failed(errno == ENXIO ? QStringLiteral("not a regular file") : reason(errno));
    if (::fstat(fd.get(), &info) != 0)
        return failed(reason(errno));
    if (!S_ISREG(info.st_mode))
        return failed(QStringLiteral("not a regular file"));
    fd_ = std::move(fd);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return {};
}

// Whether the path still leads to the file held open; if not, the one now there is opened.
QString RecordFile::openedAgain()
{
    struct stat info {};
    const bool there = ::stat(encodeOsName(path_).constData(), &info) == 0;
    if (there && info.st_dev == device_ && info.st_ino == inode_)
        return {};
    fd_.reset();
    QString error = open();
    if (error.isEmpty())
        notice_ = there ? QStringLiteral("the record file %1 was replaced during the run: the records "
                                         "from now on go to the file now at that path")
                              .arg(path_)
                        : QStringLiteral("the record file %1 was deleted during the run: it is made "
                                         "again, with the records from now on")
                              .arg(path_);
    return error;
}

QString RecordFile::append(const QJsonObject &record)
{
    return append(record, std::chrono::steady_clock::now());
}

QString RecordFile::append(const QJsonObject &record, std::chrono::steady_clock::time_point handedOver)
{
    const auto lockDeadline = handedOver + waited_;
    notice_.clear();
    QString error = open();
    if (!error.isEmpty())
        return error;
    const QByteArray line = QJsonDocument(validUnicode(record)).toJson(QJsonDocument::Compact) + '\n';

    // The identity is checked again once the lock is held: a rotation while this writer waited
    // for it must not send the record to the file that was moved away.
    for (int attempt = 0;; ++attempt) {
        error = openedAgain();
        if (!error.isEmpty())
            return error;
        const int fd = fd_.get();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            lockDeadline - std::chrono::steady_clock::now());
        if (const int err = lockWithin(fd, std::max(left, std::chrono::milliseconds(0))))
            return err == EWOULDBLOCK
                       ? QStringLiteral("cannot lock the record file %1: another writer has held it for %2 s")
                             .arg(path_)
                             .arg(double(patience_.count()) / 1000)
                       : QStringLiteral("cannot lock the record file %1: %2").arg(path_, reason(err));
        struct stat info {};
        if (attempt < 3 && (::stat(encodeOsName(path_).constData(), &info) != 0 || info.st_dev != device_ ||
                            info.st_ino != inode_)) {
            ::flock(fd, LOCK_UN);
            continue;
        }
        error = writeLocked(line);
        ::flock(fd, LOCK_UN);
        return error;
    }
}

// Under the lock: the whole line, or nothing of it.
QString RecordFile::writeLocked(const QByteArray &line)
{
    const int fd = fd_.get();
    // Only lock holders append, so the end found here is where this record begins.
    const off_t start = ::lseek(fd, 0, SEEK_END);
    qint64 done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + done, size_t(line.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A full disk or a quota: take the part back so that readers never meet half a line.
            const int err = n < 0 ? errno : ENOSPC;
            QString error = QStringLiteral("cannot write a record to %1: %2").arg(path_, reason(err));
            if (done > 0 && (start < 0 || ::ftruncate(fd, start) != 0))
                error += QStringLiteral(", and the part written (%1 of %2 bytes) is not cut off again: %3")
                             .arg(done)
                             .arg(line.size())
                             .arg(reason(errno));
            return error;
        }
        done += n;
    }
    if (::fsync(fd) != 0)
        return QStringLiteral("cannot write a record to %1: fsync: %2").arg(path_, reason(errno));
    return {};
}

QStringList RecordFile::write(const std::vector<Entry> &entries)
{
    QStringList errors;
    for (const Entry &entry : entries) {
        errors.append(append(entry.record, entry.handedOver));
        if (!notice_.isEmpty())
            notices_.append(notice_);
    }
    return errors;
}

QStringList RecordFile::takeNotices()
{
    QStringList taken;
    taken.swap(notices_);
    return taken;
}

QString appendRecord(const QString &path, const QJsonObject &record)
{
    RecordFile file(path);
    return file.append(record);
}

QString sha256Hex(const QByteArray &image)
{
    return QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex());
}

QString isoUtc(const QDateTime &time)
{
    return time.toUTC().toString(Qt::ISODate);
}

QString isoUtcNow()
{
    return isoUtc(QDateTime::currentDateTimeUtc());
}

QJsonObject runRecord(const UpdateSession &session, const PortDescription *port, int exitCode)
{
    const UpdateOutcome &outcome = session.outcome();
    const UpdateSession::Options &options = session.options();
    const bool read = outcome.imageBytes >= 0;
    const ImageReading *reading = session.reading();
    // The digest of what the run wrote, or, for a read, of what it read from the flash; beside it
    // the digest of the file's bytes: the one read, or the one a read wrote.
    QJsonValue digest;
    QJsonValue fileDigest;
    if (options.mode == UpdateMode::Read) {
        if (read) {
            digest = sha256Hex(session.copiedBytes());
            fileDigest = QString::fromLatin1(session.copyFileSha256().toHex());
        }
    } else if (read && reading) {
        digest = QString::fromLatin1(reading->imageSha256.toHex());
        fileDigest = QString::fromLatin1(reading->fileSha256.toHex());
    }
    QString usb;
    if (port && port->hasIds)
        usb = QStringLiteral("%1:%2")
                  .arg(port->vendorId, 4, 16, QLatin1Char('0'))
                  .arg(port->productId, 4, 16, QLatin1Char('0'));
    return withFields(
        {
            // Unique across every station, so that a ledger that is sent a record twice keeps one.
            { "id", QUuid::createUuid().toString(QUuid::WithoutBraces) },
            { "time", isoUtcNow() },
            { "host", QSysInfo::machineHostName() },
            { "version", QCoreApplication::applicationVersion() },
            { "port", session.portName() },
            { "serial", textOrNull(port ? port->serialNumber : QString()) },
            { "usb", textOrNull(usb) },
            { "firmware", options.firmware },
            // The format read, or the one asked for when the file was never read.
            { "format", imageFormatName(read ? outcome.format : options.format) },
            { "mode", modeName(options.mode) },
            { "imageBytes", read ? QJsonValue(double(outcome.imageBytes)) : QJsonValue() },
            { "sha256", digest },
            { "fileSha256", fileDigest },
            { "outcome", outcomeText(outcome) },
            { "stage", stageName(outcome.stage) },
            { "radio", radioStateName(outcome) },
            { "seconds", session.seconds() },
            { "exit", exitCode },
            { "attempts", outcome.attempts },
        },
        outcomeFields(outcome));
}
