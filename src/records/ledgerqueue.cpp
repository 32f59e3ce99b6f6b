/*
 * Keeps, per database ledger, a file of records waiting to be sent, which several processes may
 * share under a flock on a lock file beside it. The constructor derives the ledger's key and the
 * file's name. append adds lines, load reads back the records of this key, and remove rewrites the
 * file without the records sent. Each write goes through writeAll, which fsyncs. A file created,
 * replaced or removed is followed by a sync of its folder, so that the change of the folder's
 * entry lasts too.
 */
#include "ledgerqueue.h"

#include "platform/errortext.h"
#include "platform/osname.h"
#include "platform/uniquefd.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString why(int err)
{
    // The first letter is lowered because the text ends a sentence after a colon.
    QString text = systemErrorText(err);
    if (!text.isEmpty())
        text[0] = text.at(0).toLower();
    return text;
}

// Makes `path` and the folders above it that are missing, each for the user alone.
int makeFolders(const QString &path)
{
    QString done;
    // Builds each prefix from the root: "/home/u/.local" tries "/home", then "/home/u", then
    // "/home/u/.local". EEXIST lets existing folders pass, and mode 0700 applies only to those
    // made here.
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        done += QLatin1Char('/') + part;
        if (::mkdir(encodeOsName(done).constData(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

// The queue's lock, held while this object lives; waits for another holder at most `patience`.
class QueueLock {
public:
    QueueLock(const QString &path, std::chrono::milliseconds patience)
    {
        // O_CREAT makes the lock file on first use; it is never removed.
        fd_ = UniqueFd(::open(encodeOsName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd_.valid()) {
            error_ = errno;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + patience;
        // Non-blocking attempts are retried every 5 ms until the deadline, so the wait is bounded.
        // EINTR just retries, and running out of time reports EWOULDBLOCK.
        while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error_ = errno;
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                error_ = EWOULDBLOCK;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~QueueLock()
    {
        // Unlocks only when the lock was taken; a failed constructor holds nothing.
        if (fd_.valid() && error_ == 0)
            ::flock(fd_.get(), LOCK_UN);
    }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;
    int error() const { return error_; }

private:
    UniqueFd fd_;
    int error_ = 0;
};

int writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked or be interrupted, so it loops. A write of zero
        // bytes is reported as ENOSPC rather than looping forever. The fsync means success only
        // once the data is on disk.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += n;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

int syncFolder(const QString &folder)
{
    // Syncing the folder makes a created, renamed or removed entry in it durable.
    UniqueFd fd(::open(encodeOsName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Every line of the file, without its newline; a missing file has none.
int readLines(const QString &path, QList<QByteArray> *lines)
{
    lines->clear();
    QFile file(path);
    if (!file.exists())
        return 0;
    // Any failure to open is reported as EACCES.
    if (!file.open(QIODevice::ReadOnly))
        return EACCES;
    const QByteArray bytes = file.readAll();
    // Blank lines are dropped, and a last line without a newline still counts.
    for (const QByteArray &line : bytes.split('\n'))
        if (!line.trimmed().isEmpty())
            lines->append(line);
    return 0;
}

} // namespace

QString stateFolder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // XDG_STATE_HOME counts only as an absolute path, as the other XDG folders do.
    if (base.isEmpty() || !base.startsWith(QLatin1Char('/')))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/orvik-programmer");
}

LedgerQueue::LedgerQueue(const LedgerAddress &address) : key_(address.target), ledger_(address.target)
{
    QString kind = QStringLiteral("postgresql");
    if (address.kind != LedgerAddress::Kind::Postgres) {
        kind = QStringLiteral("sqlite");
        // Any spelling of the same file's path finds the same queue.
        const QFileInfo file(address.target);
        // canonicalFilePath resolves links and ".." in the folder; it is empty when the folder
        // does not exist, and then the absolute path is used. The file name itself is kept as
        // given. A PostgreSQL key is the URI as given.
        const QString folder = QFileInfo(file.absolutePath()).canonicalFilePath();
        key_ = (folder.isEmpty() ? file.absolutePath() : folder) + QLatin1Char('/') + file.fileName();
    }
    // The first 16 hex digits of the key's SHA-256 name the file, for example "sqlite-<16
    // hex>.jsonl".
    const QByteArray digest = QCryptographicHash::hash(key_.toUtf8(), QCryptographicHash::Sha256).toHex();
    folder_ = stateFolder() + QStringLiteral("/ledger-queue");
    path_ = QStringLiteral("%1/%2-%3.jsonl").arg(folder_, kind, QString::fromLatin1(digest.left(16)));
}

QString LedgerQueue::lineFor(const QJsonObject &record) const
{
    // Each line carries the key, so load and remove skip lines written for another ledger.
    return QString::fromUtf8(QJsonDocument(QJsonObject { { "ledger", key_ }, { "record", record } })
                                 .toJson(QJsonDocument::Compact));
}

QString LedgerQueue::append(const QList<QJsonObject> &records)
{
    const auto failed = [this](int err) {
        return QStringLiteral("cannot hold records back in %1: %2").arg(path_, why(err));
    };
    // The folder must exist before the lock file inside it can be opened.
    if (const int err = makeFolders(folder_))
        return failed(err);
    const QueueLock lock(path_ + QStringLiteral(".lock"), kLockPatience);
    if (lock.error())
        return failed(lock.error());
    QByteArray bytes;
    for (const QJsonObject &record : records)
        bytes += lineFor(record).toUtf8() + '\n';
    // Checked before open creates the file, so a new file gets its folder synced.
    const bool existed = QFileInfo::exists(path_);
    UniqueFd fd(::open(encodeOsName(path_).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid())
        return failed(errno);
    // The end before writing; under the lock no other user of this queue moves it, so truncating
    // back to it removes exactly this call's bytes.
    const off_t start = ::lseek(fd.get(), 0, SEEK_END);
    if (const int err = writeAll(fd.get(), bytes)) {
        // Whole lines or none: a part written is taken back.
        if (start >= 0 && ::ftruncate(fd.get(), start) == 0)
            ::fsync(fd.get());
        return failed(err);
    }
    if (!existed)
        if (const int err = syncFolder(folder_))
            return failed(err);
    return {};
}

QString LedgerQueue::load(QList<QJsonObject> *records)
{
    // A missing file gives no records, and neither the lock file nor the folder is made.
    records->clear();
    if (!QFileInfo::exists(path_))
        return {};
    const QueueLock lock(path_ + QStringLiteral(".lock"), kLockPatience);
    QList<QByteArray> lines;
    // A lock that could not be taken is reported the same way as a failed read.
    const int err = lock.error() ? lock.error() : readLines(path_, &lines);
    if (err)
        return QStringLiteral("cannot read the records held back in %1: %2").arg(path_, why(err));
    for (const QByteArray &line : qAsConst(lines)) {
        // A line that does not parse yields an empty object, whose ledger never equals the key, so
        // it is skipped.
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(QLatin1String("ledger")).toString() == key_)
            records->append(entry.value(QLatin1String("record")).toObject());
    }
    return {};
}

QString LedgerQueue::remove(const QSet<QString> &ids, int *left)
{
    const auto failed = [this](int err) {
        return QStringLiteral("cannot take the records sent out of %1: %2").arg(path_, why(err));
    };
    *left = 0;
    const QueueLock lock(path_ + QStringLiteral(".lock"), kLockPatience);
    if (lock.error())
        return failed(lock.error());
    QList<QByteArray> lines;
    if (const int err = readLines(path_, &lines))
        return failed(err);
    QByteArray kept;
    // Lines are kept byte for byte as read, and `left` counts them, lines of other ledgers
    // included.
    for (const QByteArray &line : qAsConst(lines)) {
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        const QString id =
            entry.value(QLatin1String("record")).toObject().value(QLatin1String("id")).toString();
        // A line of another ledger, or one that is no record, stays as it is.
        if (entry.value(QLatin1String("ledger")).toString() == key_ && ids.contains(id))
            continue;
        kept += line + '\n';
        ++*left;
    }
    // A missing or blank file has nothing to rewrite, and its folder is not synced.
    if (lines.isEmpty())
        return {};
    const QByteArray name = encodeOsName(path_);
    if (kept.isEmpty()) {
        // Nothing left: the file is removed; one already gone is not an error.
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            return failed(errno);
    } else {
        // The lines kept are written and fsynced to a ".new" file, which rename then puts over the
        // old one in one step; if the write fails, the ".new" file is removed.
        const QByteArray fresh = name + ".new";
        UniqueFd fd(::open(fresh.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd.valid())
            return failed(errno);
        if (const int err = writeAll(fd.get(), kept)) {
            ::unlink(fresh.constData());
            return failed(err);
        }
        if (::rename(fresh.constData(), name.constData()) != 0)
            return failed(errno);
    }
    // Makes the rename or unlink survive a crash.
    if (const int err = syncFolder(folder_))
        return failed(err);
    return {};
}
