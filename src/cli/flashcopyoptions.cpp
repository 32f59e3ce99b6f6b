/*
 * Checks and resolves --read and --backup. flashCopyChoice validates the options together and
 * parses the length, flashCopyFileFor expands the file pattern for one port, and
 * flashCopyOutputsProblem, run before any port opens, rejects outputs that would collide with each
 * other or with the firmware or record file. Collisions are found through FileKey, which compares
 * an existing file by device and inode and a new name by its resolved path.
 */
#include "flashcopyoptions.h"

#include "platform/osname.h"
#include "update/flashcopy.h"
#include "words/imagewords.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

// One file however it is named: an existing one by its device and inode, where links and hard
// links meet; a new name by its folder's real path and its own name.
struct FileKey {
    // `exists` chooses which members count: device and inode for a file that stat finds, `path`
    // for one that does not exist yet.
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    QString path;

    bool operator==(const FileKey &o) const
    {
        // An existing file never equals a new name, even when both came from the same text.
        return exists == o.exists && (exists ? device == o.device && inode == o.inode : path == o.path);
    }
};

FileKey fileKey(const QString &name)
{
    FileKey key;
    struct stat info {};
    // stat follows symbolic links, so a link and its target get one key, and hard links share
    // device and inode. A failing stat, for whatever reason, makes the name count as new.
    if (::stat(encodeOsName(name).constData(), &info) == 0) {
        key.exists = true;
        key.device = info.st_dev;
        key.inode = info.st_ino;
        return key;
    }
    const QFileInfo file(name);
    // canonicalPath resolves links in the folder but is empty when the folder does not exist; the
    // unresolved absolute path is used then. Example: out/a.bin, with out a link to /data, gives
    // /data/a.bin.
    const QString folder = QDir(file.absolutePath()).canonicalPath();
    key.path = (folder.isEmpty() ? file.absolutePath() : folder) + QLatin1Char('/') + file.fileName();
    return key;
}

} // namespace

qint64 parseLength(const QString &text)
{
    // One to ten digits and an optional K or M, with no sign, spaces or fraction. Ten digits times
    // 1024 * 1024 stays well inside qint64. Examples: "64K" gives 65536, "2m" gives 2097152,
    // "1.5M" gives -1.
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,10})([KkMm]?)$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return -1;
    const qint64 unit = m.captured(2).isEmpty()                                               ? 1
                        : m.captured(2).compare(QLatin1String("k"), Qt::CaseInsensitive) == 0 ? 1024
                                                                                              : 1024 * 1024;
    return m.captured(1).toLongLong() * unit;
}

FlashCopyChoice flashCopyChoice(const QString &read, const QString &backup, const QString &length,
                                bool lengthGiven, int ports)
{
    FlashCopyChoice c;
    // The checks run in a fixed order and only the first failure is reported: both options given,
    // --length without either option, a missing length, a length out of range, then a missing %p.
    if (!read.isEmpty() && !backup.isEmpty()) {
        c.error = QStringLiteral("--read and --backup exclude each other");
        return c;
    }
    if (read.isEmpty() && backup.isEmpty()) {
        if (lengthGiven)
            c.error = QStringLiteral("--length belongs to --read or --backup");
        return c;
    }
    c.kind = read.isEmpty() ? FlashCopyChoice::Kind::Backup : FlashCopyChoice::Kind::Read;
    c.pattern = read.isEmpty() ? backup : read;
    const QString option = read.isEmpty() ? QStringLiteral("--backup") : QStringLiteral("--read");
    if (!lengthGiven) {
        c.error =
            QStringLiteral("%1 wants --length N: where the radio's firmware ends is not known").arg(option);
        return c;
    }
    c.length = parseLength(length);
    // The -1 from a malformed length and a length of zero both fail the lower bound;
    // kLongestFlashCopy is the upper one.
    if (c.length < 1 || c.length > kLongestFlashCopy) {
        c.error = QStringLiteral("--length wants a number of bytes from 1 to 256M (K and M for 1024 and "
                                 "1024 * 1024), not '%1'")
                      .arg(length);
        return c;
    }
    // Without %p every port's copy would get the same file name.
    if (ports > 1 && !c.pattern.contains(QLatin1String("%p")))
        c.error =
            QStringLiteral("%1 with several ports wants %p in its file name, for each port's short name")
                .arg(option);
    return c;
}

QString flashCopyFileFor(const QString &pattern, const PortAddress &port)
{
    QString shortName = port.scheme().localDevice() ? QFileInfo(port.name).fileName() : QString();
    if (shortName.isEmpty()) {
        shortName = port.name;
        shortName.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    }
    QString out;
    for (int i = 0; i < pattern.size(); ++i) {
        // A '%' followed by anything else, or a lone '%' at the end, is copied unchanged. Example:
        // "%p-%%-%x" for /dev/ttyUSB0 gives "ttyUSB0-%-%x".
        if (pattern[i] == QLatin1Char('%') && i + 1 < pattern.size()) {
            if (pattern[i + 1] == QLatin1Char('p')) {
                out += shortName;
                ++i;
                continue;
            }
            if (pattern[i + 1] == QLatin1Char('%')) {
                out += QLatin1Char('%');
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

QString flashCopyOutputsProblem(const FlashCopyChoice &copy, const QList<PortAddress> &ports,
                                const QString &firmware, const QString &record)
{
    if (copy.kind == FlashCopyChoice::Kind::None)
        return {};
    const QString option =
        copy.kind == FlashCopyChoice::Kind::Read ? QStringLiteral("--read") : QStringLiteral("--backup");
    // Checked on the pattern as given, before any expansion.
    if (copy.pattern == QLatin1String("-"))
        return QStringLiteral("%1 wants a file: '-' would mix the flash's bytes with the lines on standard "
                              "output (./- names a file of that name)")
            .arg(option);
    // The firmware and record keys are computed once; an empty name skips the stat, and the
    // isEmpty checks below keep its default key from being compared.
    const FileKey firmwareKey = firmware.isEmpty() ? FileKey() : fileKey(firmware);
    const FileKey recordKey = record.isEmpty() ? FileKey() : fileKey(record);
    struct Output {
        QString file;
        QString port;
        FileKey key;
    };
    QList<Output> outputs;
    for (const PortAddress &port : ports) {
        const QString file = flashCopyFileFor(copy.pattern, port);
        // The first port whose file cannot be written to ends the whole check.
        if (const std::optional<CopyProblem> why = flashCopyTargetProblem(file))
            return QStringLiteral("%1: %2").arg(option, copyProblemText(*why));
        const FileKey key = fileKey(file);
        // Each new output is compared with every earlier one. Two equal names give one message,
        // and two names for one file through a link or hard link give the other.
        for (const Output &other : qAsConst(outputs)) {
            if (!(other.key == key))
                continue;
            if (other.file == file)
                return QStringLiteral("%1: -p %2 and -p %3 would both be copied into %4: each radio's copy "
                                      "needs a file of its own")
                    .arg(option, other.port, port.name, file);
            return QStringLiteral("%1: %2 (-p %3) and %4 (-p %5) are one file: each radio's copy needs a "
                                  "file of its own")
                .arg(option, other.file, other.port, file, port.name);
        }
        if (!firmware.isEmpty() && key == firmwareKey)
            return QStringLiteral("%1 %2 and the firmware file %3 are one file: the copy would replace the "
                                  "image to be written")
                .arg(option, file, firmware);
        if (!record.isEmpty() && key == recordKey)
            return QStringLiteral("%1 %2 and the record file %3 are one file: the copy would replace the "
                                  "records")
                .arg(option, file, record);
        // Only an output that passed every check is kept for later comparisons.
        outputs.append({ file, port.name, key });
    }
    return {};
}
