/*
 * Keeps a private folder of symbolic links, one per simulator process and named by its process id,
 * each leading to that simulator's pseudo-terminal. add makes the folder and its entry, remove
 * deletes an entry, and list reads the entries back, following only links that judge finds valid
 * and deleting those whose terminal is gone. Each use first checks that the folder is a real
 * directory owned by this user.
 */
#include "simulatorregistry.h"

#include "platform/errortext.h"
#include "platform/osname.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace SimulatorRegistry {

namespace {

constexpr char kPrefix[] = "simulated-radio-";

// A folder is usable only when it is a real directory of ours that nobody else can enter.
bool ownPrivateFolder(const QByteArray &path)
{
    struct stat info {};
    // lstat does not follow links, so a symbolic link standing where the folder should be fails
    // the directory test.
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    // A looser mode is tightened to 0700 rather than refused; only a failed chmod rejects the
    // folder.
    if ((info.st_mode & 0777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}

// The device behind an entry, or nothing when the entry must not be followed. Only a link to
// /dev/pts/<number> counts, and only when that device exists and belongs to this user.
enum class Verdict { Valid, Stale, Foreign };

Verdict judge(const QByteArray &entry, QByteArray *target)
{
    struct stat link {};
    if (::lstat(entry.constData(), &link) != 0 || !S_ISLNK(link.st_mode))
        return Verdict::Foreign;
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(entry.constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return Verdict::Foreign;
    *target = QByteArray(buffer, int(n));
    const QByteArray number = target->mid(int(std::strlen("/dev/pts/")));
    // For example, "/dev/pts/12" passes, while "/dev/pts/", "/dev/pts/1a" and "/dev/ptmx" are
    // Foreign.
    if (!target->startsWith("/dev/pts/") || number.isEmpty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return Verdict::Foreign;
    struct stat device {};
    if (::stat(target->constData(), &device) != 0)
        return errno == ENOENT ? Verdict::Stale : Verdict::Foreign;
    if (!S_ISCHR(device.st_mode))
        return Verdict::Foreign;
    // A number taken over by another user's terminal: our simulator is gone.
    return device.st_uid == ::geteuid() ? Verdict::Valid : Verdict::Stale;
}

} // namespace

QString folder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return decodeOsName(runtime) + QStringLiteral("/orvik-radio-sim");
    return QDir::tempPath() + QStringLiteral("/orvik-radio-sim-%1").arg(::geteuid());
}

QString add(const QString &ptsPath)
{
    const QByteArray dir = encodeOsName(folder());
    // An existing folder is accepted here and then checked by ownPrivateFolder, which also covers
    // a folder made by another user.
    if (::mkdir(dir.constData(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(std::string("cannot make ") + dir.constData() + ": " +
                                 systemErrorText(errno).toStdString());
    if (!ownPrivateFolder(dir))
        throw std::runtime_error(std::string(dir.constData()) + " is not a private folder of this user");
    QString entry = folder() + QLatin1Char('/') + QLatin1String(kPrefix) + QString::number(::getpid());
    const QByteArray path = encodeOsName(entry);
    ::unlink(path.constData()); // a stale entry of an earlier process with our number
    if (::symlink(encodeOsName(ptsPath).constData(), path.constData()) != 0)
        throw std::runtime_error(std::string("cannot register ") + path.constData() + ": " +
                                 systemErrorText(errno).toStdString());
    return entry;
}

void remove(const QString &entry)
{
    ::unlink(encodeOsName(entry).constData());
}

QList<Entry> list()
{
    QList<Entry> entries;
    const QByteArray dir = encodeOsName(folder());
    if (!ownPrivateFolder(dir))
        return entries;
    // QDir::System keeps links whose target is gone in the list, so stale entries still reach
    // judge and get removed.
    const QStringList names = QDir(folder()).entryList({ QLatin1String(kPrefix) + QLatin1Char('*') },
                                                       QDir::System | QDir::AllEntries, QDir::Name);
    for (const QString &name : names) {
        const QString entry = folder() + QLatin1Char('/') + name;
        const QByteArray path = encodeOsName(entry);
        QByteArray target;
        switch (judge(path, &target)) {
        case Verdict::Valid:
            entries.append({ entry, decodeOsName(target) });
            break;
        case Verdict::Stale:
            ::unlink(path.constData());
            break;
        case Verdict::Foreign:
            break;
        }
    }
    return entries;
}

} // namespace SimulatorRegistry
