#pragma once

#include "update/firmwareimage.h"
#include "update/flashcopy.h"

#include <QByteArray>
#include <QString>

// The sentences about files: the firmware file a run reads, and the file a copy of the flash goes
// into. The same words in every front end. Pure functions: safe from any thread.

// Which file a run writes, for the console: "Firmware file: /srv/fw.hex, Intel HEX, 84,123 bytes,
// SHA-256 9f2c1a3b4c5d" (the digest's first 12 hex digits); without a path for bytes in memory.
QString firmwareFileLine(const QString &path, ImageFormat format, qint64 fileBytes,
                         const QByteArray &fileSha256);
QString firmwareFileLine(const ImageReading &reading);

// The line before the file size line for a formatted file: "Intel HEX file: 30,212 bytes from
// 0x08007800"; empty for a raw image, which prints what it always has.
QString imageAnnouncement(ImageFormat format, qint64 imageBytes, quint64 address);
QString imageAnnouncement(const ImageReading &reading);

// The "Error. " line that says what was wrong with a file and where (the line, or the address).
QString imageErrorLine(const ImageError &error);
// For a file that could not be read at all, the line after it: why, and what to do
// ("No such file: check its name and folder"); empty for any other error.
QString imageErrorDetail(const ImageError &error);

// Why a copy of the flash cannot go, or did not go, into its file, as a clause that names the
// file: "/tmp/copy is a FIFO, not a file", "cannot write /tmp/copy: fsync: no space left on
// device".
QString copyProblemText(const CopyProblem &problem);
