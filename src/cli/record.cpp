/*
 * Appends run records to a shared record file as one compact JSON line each, and builds those
 * records from a finished UpdateSession. RecordFile opens its file on the first append and keeps
 * the descriptor. Each append takes an exclusive flock with bounded waiting, writes the whole
 * line, syncs it to disk and unlocks. runRecord gathers the port, mode, digests, outcome and
 * timing into the object to append, using sha256Hex and isoUtc for their text forms.
 */
#include "record.h"

#include "exitcodes.h"

#include "platform/osname.h"
#include "serial/portScanner.h"
#include "update/updatesession.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSysInfo>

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
    // The first letter is lowercased so the message reads on after a colon: "No such file or
    // directory" becomes "no such file or directory".
    QString text = QString::fromLocal8Bit(std::strerror(err));
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

// Waits for the exclusive lock without blocking past `patience`: a writer that hangs while
// holding it (a stalled network file system) must not stall a station for good.
int lockWithin(int fd, std::chrono::milliseconds patience)
{
    // Returns 0 once locked, the errno of any other failure, or EWOULDBLOCK when the deadline has
    // passed. A busy lock is tried again every 5 ms, and an interrupted call is retried at once.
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

QString modeName(UpdateMode mode)
{
    switch (mode) {
    case UpdateMode::Update:
        return QStringLiteral("update");
    case UpdateMode::VerifyOnly:
        return QStringLiteral("verify-only");
    case UpdateMode::SkipIdentical:
        return QStringLiteral("skip-identical");
    case UpdateMode::Read:
        return QStringLiteral("read");
    }
    // Reached only for a value outside the enumerators; the record then carries an empty mode.
    return {};
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

} // namespace

RecordFile::RecordFile(QString path) : path_(std::move(path)) {}

QString RecordFile::open()
{
    // Already open, so there is nothing to do; an empty string means success here, as on every
    // return.
    if (fd_.valid())
        return {};
    if (path_.isEmpty())
        return QStringLiteral("cannot open the record file: no file name given");
    // Without blocking, so that a FIFO without a reader is refused rather than waited on.
    UniqueFd fd(::open(encodeOsName(path_).constData(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd.valid())
        return QStringLiteral("cannot open the record file %1: %2").arg(path_, reason(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return QStringLiteral("cannot open the record file %1: %2").arg(path_, reason(errno));
    // Directories, devices and FIFOs are refused. fd_ stays unset, so the next append tries the
    // open again.
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("cannot open the record file %1: not a regular file").arg(path_);
    fd_ = std::move(fd);
    return {};
}

QString RecordFile::append(const QJsonObject &record)
{
    QString error = open();
    if (!error.isEmpty())
        return error;
    // Compact JSON puts no newline inside a record, so each record is exactly one line.
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';

    const int fd = fd_.get();
    if (const int err = lockWithin(fd, kLockPatience))
        return err == EWOULDBLOCK
                   ? QStringLiteral("cannot lock the record file %1: another writer has held it for %2 s")
                         .arg(path_)
                         .arg(kLockPatience.count())
                   : QStringLiteral("cannot lock the record file %1: %2").arg(path_, reason(err));

    ssize_t written;
    do
        written = ::write(fd, line.constData(), size_t(line.size()));
    while (written < 0 && errno == EINTR);
    // Saved now, because the calls below may change errno before the message is built.
    const int writeErr = errno;
    if (written != line.size()) {
        if (written < 0) {
            error = QStringLiteral("cannot write a record to %1: %2").arg(path_, reason(writeErr));
        } else {
            // A full disk or a quota: take the part back so that readers never meet half a line.
            // Only lock holders append, so the part is still the file's end.
            const off_t end = ::lseek(fd, 0, SEEK_END);
            // Example: a 300-byte line of which 120 bytes went out, leaving the end at 10120, is
            // cut back to 10000. An end below the count written, such as a failed lseek's -1,
            // leaves the file as it is.
            if (end >= written && ::ftruncate(fd, end - written) != 0)
                error = QStringLiteral("cannot write a record to %1: %2 of %3 bytes written, and not cut off "
                                       "again: %4")
                            .arg(path_)
                            .arg(written)
                            .arg(line.size())
                            .arg(reason(errno));
            else
                error = QStringLiteral("cannot write a record to %1: %2 of %3 bytes written")
                            .arg(path_)
                            .arg(written)
                            .arg(line.size());
        }
    } else if (::fsync(fd) != 0) {
        error = QStringLiteral("cannot write a record to %1: fsync: %2").arg(path_, reason(errno));
    }
    ::flock(fd, LOCK_UN);
    return error;
}

QString appendRecord(const QString &path, const QJsonObject &record)
{
    // The file object serves this one record: it is opened, written and dropped within the call.
    RecordFile file(path);
    return file.append(record);
}

QString sha256Hex(const QByteArray &image)
{
    // 64 lowercase hex digits.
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
    // A negative imageBytes means the image was never read; imageBytes is then null in the record.
    const bool read = outcome.imageBytes >= 0;
    const ImageReading *reading = session.reading();
    // The digest of what the run wrote, or, for a read, of what it read from the flash.
    QJsonValue digest;
    QJsonValue fileDigest;
    // A read run hashes the bytes it took from the flash, and that one hash fills both fields.
    // Other modes take the image's and the file's digests from the reading; without a reading,
    // both stay null.
    if (options.mode == UpdateMode::Read) {
        if (read)
            digest = fileDigest = sha256Hex(session.bytes());
    } else if (read && reading) {
        digest = QString::fromLatin1(reading->imageSha256.toHex());
        fileDigest = QString::fromLatin1(reading->fileSha256.toHex());
    }
    QString usb;
    // Formatted as in the port list, four zero-padded hex digits each; null when the port is
    // unknown or gives no ids.
    if (port && port->hasIds)
        usb = QStringLiteral("%1:%2")
                  .arg(port->vendorId, 4, 16, QLatin1Char('0'))
                  .arg(port->productId, 4, 16, QLatin1Char('0'));
    return {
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
    };
}
