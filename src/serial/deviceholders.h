#pragma once

#include <QList>

#include <sys/stat.h>

// Which other processes have a device open, as /proc/PID/fd tells it: the way to find a program
// that holds a port without a lock (a terminal program, cat), and one whose exclusive mode root's
// open ignores.

// Other processes that have the device of `node` (a stat of it) open.
struct DeviceOpeners {
    QList<qint64> pids; // by process id, ascending; never this process
    // Some processes could not be looked into (another user's, unless we are root): an opener
    // may hide among them.
    bool hidden = false;
};

// The processes other than this one that have the device `node` open, from a look at /proc that
// began after this call did: a process that had it open when the call was made is among them. A
// process that also holds the master side of the pseudo-terminal that `node` is, is the line's
// other end (a simulated radio), not an opener. One look serves every caller waiting when it
// begins, so that a thousand ports opened together cost a few looks, not a thousand. Blocks for
// the look (milliseconds); any thread.
//
// With `ownFd`, this process's own descriptor of the device: a process whose only hold on it is
// that very open file (a child between its fork and its exec, which closes it) is not an opener.
DeviceOpeners otherOpeners(const struct stat &node, int ownFd = -1);

// Whether a device number is a pseudo-terminal's slave side (/dev/pts/N).
bool isPseudoTerminalSlave(dev_t rdev);

// Whether two stats are one device: a character device by its number, and a pseudo-terminal
// (whose numbers every devpts instance uses again) on the same instance too; any other file by
// its inode.
bool sameDevice(const struct stat &a, const struct stat &b);
