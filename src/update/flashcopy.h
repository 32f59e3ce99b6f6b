#pragma once

#include "radio/radiolink.h"
#include "radio/reporting.h"
#include "update/firmwareimage.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <optional>

// A copy of the radio's flash kept in a file: read from the load address with read-multi
// exchanges, and written so that the name asked for only ever holds a whole copy.

// The format of a copy as the file's name asks: Intel HEX when it ends in .hex (any case), raw
// otherwise.
ImageFormat flashCopyFormat(const QString &fileName);
// The bytes of a copy in that format, Intel HEX from the load address.
QByteArray flashCopyFileBytes(const QString &fileName, const QByteArray &flash);
// Intel HEX of `bytes` placed at `address`: 16 bytes a record, an extended linear address record
// wherever the upper 16 bits change, and the end-of-file record.
QByteArray intelHex(const QByteArray &bytes, quint32 address);

// Why a copy cannot go into `fileName`, in plain words, or an empty text. It must be a new name in
// a folder the user may write in, or a regular file that the user may replace (write to, and
// rename onto) and that is not where this program's standard output or error goes: a folder, a
// device, a FIFO, a socket, or a link to one of them is refused. Nothing is opened to find out.
QString flashCopyTargetProblem(const QString &fileName);

// Writes `bytes` to a temporary file beside `fileName`, flushes it to the disk and renames it to
// `fileName`; a failure removes the temporary file and leaves `fileName` as it was. A link to a
// regular file stays a link: the file it leads to is the one replaced. A replaced file keeps its
// mode, and its owner and group as far as the user may give them; a new one gets what the umask
// leaves of 0666. Returns why it failed (flashCopyTargetProblem's reasons among them), in plain
// words, or an empty text.
QString writeWholeFile(const QString &fileName, const QByteArray &bytes);

// What a read of the flash came to.
struct FlashReading {
    enum class Ending { Read, Stopped, Failed };
    Ending ending = Ending::Failed;
    QByteArray bytes;     // every byte asked for, when Read
    qint64 failedAt = -1; // the offset whose chunk could not be read, when Failed
};

// Sets the load address and reads `length` bytes in chunks of PROTO_PROG_MULTI_MAX, reporting
// each chunk's percentage; a chunk counts only when its reply came in its exact layout, since no
// compare follows that would find a shifted one. `stop` is looked at before each exchange. Sends
// nothing else: no erase, no write. Says its own failure lines through `lines`. Throws SerialError
// when the device fails.
FlashReading readFlash(RadioLink &link, qint64 length, const std::atomic_bool &stop,
                       const LineCallback &lines, const ProgressCallback &progress);
