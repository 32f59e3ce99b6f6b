#pragma once

#include "update/firmwareimage.h"

#include <QByteArray>
#include <QString>

#include <optional>

// A copy of the radio's flash kept in a file, written so that the name asked for only ever holds
// a whole copy.

// The longest copy asked for: far beyond any radio's flash, and still a buffer that fits.
constexpr qint64 kLongestFlashCopy = qint64(256) * 1024 * 1024;

// The format of a copy as the file's name asks: Intel HEX when it ends in .hex (any case), raw
// otherwise.
ImageFormat flashCopyFormat(const QString &fileName);
// The bytes of a copy in that format, Intel HEX from the load address.
QByteArray flashCopyFileBytes(const QString &fileName, const QByteArray &flash);
// Intel HEX of `bytes` placed at `address`: 16 bytes a record, an extended linear address record
// wherever the upper 16 bits change, and the end-of-file record.
QByteArray intelHex(const QByteArray &bytes, quint32 address);

// Why a copy cannot go, or did not go, into its file, as values: the front ends word it.
struct CopyProblem {
    enum class Kind {
        NoFileName,
        CannotLookAt,      // osError
        LinkToNothing,     // a link whose file is not there
        CannotFollowLink,  // osError
        NotAFile,          // `what` it is
        LinkToNotAFile,    // `what` the link leads to; `other`: that file, when it is known
        StandardOutput,    // where this program's standard output goes
        StandardError,     // where this program's standard error goes
        CannotReplace,     // osError: the file may not be written to
        FolderUnreachable, // the folder `other` cannot be looked at: osError
        FolderNotFolder,   // `other`, where its folder should be, is none
        FolderNotWritable, // the folder `other`: osError
        StickyFolder,      // another user's file in a sticky folder (/tmp)
        CannotWriteBeside, // no temporary file beside it: osError
        AttributesNotKept, // the replaced file's mode and owner: osError
        WriteFailed,       // osError
        FsyncFailed,       // osError
        CloseFailed,       // osError
        RenameFailed,      // osError
    };
    // What a file that is not a regular file is.
    enum class FileType { Folder, CharacterDevice, BlockDevice, Fifo, Socket, Other };

    Kind kind = Kind::NoFileName;
    QString path;    // the file name as given
    QString other;   // the folder, or the file a link leads to
    int osError = 0; // errno
    FileType what = FileType::Other;
};

// Why a copy cannot go into `fileName`, or nothing. It must be a new name in a folder the user
// may write in, or a regular file that the user may replace (write to, and rename onto) and that
// is not where this program's standard output or error goes: a folder, a device, a FIFO, a
// socket, or a link to one of them is refused. Nothing is opened to find out.
std::optional<CopyProblem> flashCopyTargetProblem(const QString &fileName);

// Writes `bytes` to a temporary file beside `fileName`, flushes it to the disk and renames it to
// `fileName`; a failure removes the temporary file and leaves `fileName` as it was. A link to a
// regular file stays a link: the file it leads to is the one replaced. A replaced file keeps its
// mode, and its owner and group as far as the user may give them; a new one gets what the umask
// leaves of 0666. Returns why it failed (flashCopyTargetProblem's reasons among them), or
// nothing.
std::optional<CopyProblem> writeWholeFile(const QString &fileName, const QByteArray &bytes);
