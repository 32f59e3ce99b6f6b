#include "flashcopy.h"

#include "platform/osname.h"
#include "radio/bootloader.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

using Kind = CopyProblem::Kind;

CopyProblem problem(Kind kind, const QString &path, int osError = 0, const QString &other = {})
{
    CopyProblem p;
    p.kind = kind;
    p.path = path;
    p.osError = osError;
    p.other = other;
    return p;
}

CopyProblem::FileType fileType(mode_t mode)
{
    using Type = CopyProblem::FileType;
    if (S_ISDIR(mode))
        return Type::Folder;
    if (S_ISCHR(mode))
        return Type::CharacterDevice;
    if (S_ISBLK(mode))
        return Type::BlockDevice;
    if (S_ISFIFO(mode))
        return Type::Fifo;
    if (S_ISSOCK(mode))
        return Type::Socket;
    return Type::Other;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name that `name` comes to with every link followed, or an empty text.
QString realPath(const QString &name)
{
    char *real = ::realpath(encodeOsName(name).constData(), nullptr);
    if (!real)
        return {};
    QString path = decodeOsName(QByteArray(real));
    std::free(real);
    return path;
}

// What a copy into `fileName` writes to, and whether it may: nothing is opened to find out.
struct CopyTarget {
    QString path; // the name written: `fileName`, or the file a link leads to
    bool exists = false;
    struct stat info {};                // the file replaced, when it exists
    std::optional<CopyProblem> problem; // why nothing may be written there
};

// Why the existing file that `fileName` names, or leads to, may not be replaced.
std::optional<CopyProblem> replacementProblem(const QString &fileName, bool linked, const CopyTarget &target)
{
    if (!S_ISREG(target.info.st_mode)) {
        CopyProblem p = linked ? problem(Kind::LinkToNotAFile, fileName, 0, realPath(fileName))
                               : problem(Kind::NotAFile, fileName);
        p.what = fileType(target.info.st_mode);
        return p;
    }
    // The file this program's lines go to would be replaced under them.
    for (const int fd : { STDOUT_FILENO, STDERR_FILENO }) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && sameFile(stream, target.info))
            return problem(fd == STDOUT_FILENO ? Kind::StandardOutput : Kind::StandardError, fileName);
    }
    if (::faccessat(AT_FDCWD, encodeOsName(target.path).constData(), W_OK, AT_EACCESS) != 0)
        return problem(Kind::CannotReplace, fileName, errno);
    return std::nullopt;
}

// Why the copy cannot be made beside the file and renamed onto it.
std::optional<CopyProblem> folderProblem(const QString &fileName, const CopyTarget &target)
{
    const QString folder = QFileInfo(target.path).absolutePath();
    const QByteArray folderName = encodeOsName(folder);
    struct stat dir {};
    if (::stat(folderName.constData(), &dir) != 0)
        return problem(Kind::FolderUnreachable, fileName, errno, folder);
    if (!S_ISDIR(dir.st_mode))
        return problem(Kind::FolderNotFolder, fileName, 0, folder);
    if (::faccessat(AT_FDCWD, folderName.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return problem(Kind::FolderNotWritable, fileName, errno, folder);
    // In a sticky folder (/tmp) only the file's owner, the folder's or root may replace it.
    const uid_t user = ::geteuid();
    if (target.exists && (dir.st_mode & S_ISVTX) && user != 0 && target.info.st_uid != user &&
        dir.st_uid != user)
        return problem(Kind::StickyFolder, fileName, 0, folder);
    return std::nullopt;
}

CopyTarget copyTarget(const QString &fileName)
{
    CopyTarget target;
    target.path = fileName;
    if (fileName.isEmpty()) {
        target.problem = problem(Kind::NoFileName, fileName);
        return target;
    }
    const QByteArray name = encodeOsName(fileName);
    struct stat link {};
    if (::lstat(name.constData(), &link) != 0) {
        if (errno != ENOENT)
            target.problem = problem(Kind::CannotLookAt, fileName, errno);
    } else if (::stat(name.constData(), &target.info) != 0) {
        target.problem = S_ISLNK(link.st_mode) && errno == ENOENT
                             ? problem(Kind::LinkToNothing, fileName)
                             : problem(Kind::CannotLookAt, fileName, errno);
    } else {
        target.exists = true;
        // Through a link, the file it leads to is replaced and the link stays as it was.
        const bool linked = S_ISLNK(link.st_mode);
        if (linked && S_ISREG(target.info.st_mode))
            target.path = realPath(fileName);
        target.problem = target.path.isEmpty() ? problem(Kind::CannotFollowLink, fileName, errno)
                                               : replacementProblem(fileName, linked, target);
    }
    if (!target.problem)
        target.problem = folderProblem(fileName, target);
    return target;
}

// Gives the temporary file the replaced file's mode, and as root its owner and group (anyone else
// keeps the group only as a member of it). False when they could not be given.
bool keepAttributes(int fd, const struct stat &replaced)
{
    const bool root = ::geteuid() == 0;
    const bool owned = ::fchown(fd, root ? replaced.st_uid : uid_t(-1), replaced.st_gid) == 0 || !root;
    // After the owner: a change of owner clears the set-user-ID and set-group-ID bits.
    return ::fchmod(fd, replaced.st_mode & 07777) == 0 && owned;
}

// The rename is on the disk only once the folder is.
void syncFolder(const QString &path)
{
    const int fd =
        ::open(encodeOsName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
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

ImageFormat flashCopyFormat(const QString &fileName)
{
    return fileName.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive) ? ImageFormat::IntelHex
                                                                         : ImageFormat::Raw;
}

QByteArray flashCopyFileBytes(const QString &fileName, const QByteArray &flash)
{
    if (flashCopyFormat(fileName) == ImageFormat::IntelHex)
        return intelHex(flash, kFlashLoadAddress);
    return flash;
}

std::optional<CopyProblem> flashCopyTargetProblem(const QString &fileName)
{
    return copyTarget(fileName).problem;
}

std::optional<CopyProblem> writeWholeFile(const QString &fileName, const QByteArray &bytes)
{
    // Looked at again: what was there when the run began may have changed while the flash was read.
    const CopyTarget target = copyTarget(fileName);
    if (target.problem)
        return target.problem;
    const QFileInfo info(target.path);
    QByteArray temporary = encodeOsName(info.absolutePath() + QStringLiteral("/.") + info.fileName() +
                                        QStringLiteral(".partial-XXXXXX"));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return problem(Kind::CannotWriteBeside, fileName, errno);
    const auto fail = [&](Kind kind, int err) {
        ::close(fd);
        ::unlink(temporary.constData());
        return problem(kind, fileName, err);
    };
    if (target.exists) {
        if (!keepAttributes(fd, target.info))
            return fail(Kind::AttributesNotKept, errno);
    } else {
        // What the umask gives a new file, as for any file the user makes.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    for (qint64 done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(Kind::WriteFailed, n < 0 ? errno : EIO);
        done += n;
    }
    if (::fsync(fd) != 0)
        return fail(Kind::FsyncFailed, errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.constData());
        return problem(Kind::CloseFailed, fileName, err);
    }
    if (::rename(temporary.constData(), encodeOsName(target.path).constData()) != 0) {
        const int err = errno;
        ::unlink(temporary.constData());
        return problem(Kind::RenameFailed, fileName, err);
    }
    syncFolder(target.path);
    return std::nullopt;
}
