#pragma once

#include "serialport.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// A process that has a port open, as /proc tells it.
struct PortHolder {
    qint64 pid = 0;
    QString name; // its command name (/proc/PID/comm, whole where the kernel cuts it short)
    // What it announced it uses the port for (PosixSerialPort::announceJob): its record lock on
    // the device in the kernel's lock table.
    PortJob job = PortJob::None;
};

// What this machine tells about why a local port would not open, as data: who holds it, whose
// group it is, whether brltty is about. Looked at right after the failure, on the thread that
// opened; worded at the edge (words/portwords.h), carried into JSON by portProblemJson.
struct PortProblem {
    SerialError::Kind kind = SerialError::Kind::Other;
    QString device; // the device node, links resolved; empty when it does not exist
    QString usbId;  // its adapter's VID:PID in hex, when it is a USB adapter

    // Busy: the processes that have it open, from /proc/PID/fd where readable and from the
    // flock table, which names every holder of a lock whoever it is.
    QList<PortHolder> holders;
    // Some processes could not be looked into (another user's): a holder may hide among them.
    bool holdersHidden = false;
    std::optional<PortHolder> modemManager; // ModemManager, when it runs

    // Denied: the device's owner and mode, and how the user stands to its group.
    QString user;  // the user this program runs as
    QString group; // the device's group; empty when unknown
    bool ownedByUser = false;
    bool groupMayUse = false;   // the mode lets the group read and write
    bool userInGroup = false;   // the group database counts the user in it
    bool loginHasGroup = false; // this process already has it
    unsigned mode = 0;          // the permission bits

    // Missing: a USB adapter's name, and brltty installed, which takes such adapters away.
    bool usbName = false;
    bool brlttyInstalled = false;
};

// Looks at the machine for a port that failed to open with `kind`; only Busy, Denied and Missing
// are looked into. Reads /proc, /etc/group and the like: for the thread that opened, not an
// event loop.
PortProblem diagnosePort(const QString &name, SerialError::Kind kind);
// A port that opened, but that the processes `openers` have open too (without a lock): busy,
// with them as its holders.
PortProblem diagnoseOpenedElsewhere(const QString &name, const QList<qint64> &openers, bool hidden);

// The processes that hold `device`: those with a lock on it (/proc/locks), else those other than
// this one that have it open (/proc/PID/fd; see otherOpeners). `hidden` is set when a process
// could not be looked into.
QList<PortHolder> portHolders(const QString &device, bool *hidden = nullptr);
// The process of that command name, when one runs.
std::optional<PortHolder> processNamed(const QString &name);
// Whether brltty is installed here.
bool brlttyInstalled();

// The problem as machine fields: kind, holders, group; the front end adds its words for the fix
// (words/portwords.h).
QJsonObject portProblemJson(const PortProblem &problem);

// A USB adapter's VID:PID as four hex digits each ("0403:6015"); empty for a port that is none.
QString usbIdOf(const QString &device);
