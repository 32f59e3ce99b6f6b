#pragma once

#include "serial/portname.h"

#include <QList>
#include <QString>
#include <QStringList>

// --read FILE / --backup FILE with --length N: a copy of each radio's flash in a file of its own.
struct FlashCopyChoice {
    enum class Kind { None, Read, Backup };
    Kind kind = Kind::None;
    QString pattern; // FILE as given; %p stands for the port's short name
    qint64 length = 0;
    QString error; // a usage error, when not empty
};

// Checks the options together: a length with K or M, one of --read and --backup, %p in FILE for
// several ports.
FlashCopyChoice flashCopyChoice(const QString &read, const QString &backup, const QString &length,
                                bool lengthGiven, int ports);

// "1024", "64K", "2M" (K and M are 1024 and 1024 * 1024): the bytes, or -1.
qint64 parseLength(const QString &text);

// FILE for one port: %p replaced by its short name (a local device's file name; for any other
// address, its name with every character but letters, digits, '.', '-' and '_' made '_'), %% by '%'.
QString flashCopyFileFor(const QString &pattern, const PortAddress &port);

// Before any port is opened: each port's copy must go where it may be written (a new name or a
// regular file the user may replace; never '-', a device, a FIFO, a socket or a link to one), no
// two ports' copies into one file (by name, link or hard link), and no copy into the firmware file
// or the record file (each empty when there is none). A usage error naming both, or an empty text.
QString flashCopyOutputsProblem(const FlashCopyChoice &copy, const QList<PortAddress> &ports,
                                const QString &firmware, const QString &record);
