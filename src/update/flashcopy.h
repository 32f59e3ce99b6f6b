#pragma once

#include <QByteArray>
#include <QString>

// A copy of the radio's flash kept in a file, written so that the name asked for only ever holds
// a whole copy.

// The bytes of a copy as the file's name asks: Intel HEX from the load address when it ends in
// .hex (any case), the raw bytes otherwise.
QByteArray flashCopyFileBytes(const QString &fileName, const QByteArray &flash);
// Intel HEX of `bytes` placed at `address`: 16 bytes a record, an extended linear address record
// wherever the upper 16 bits change, and the end-of-file record.
QByteArray intelHex(const QByteArray &bytes, quint32 address);

// Writes `bytes` to a temporary file beside `fileName`, flushes it to the disk and renames it to
// `fileName`; a failure removes the temporary file and leaves `fileName` as it was. Returns why it
// failed, in plain words, or an empty text.
QString writeWholeFile(const QString &fileName, const QByteArray &bytes);
