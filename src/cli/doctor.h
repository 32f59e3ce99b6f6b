#pragma once

#include "platform/stoptoken.h"
#include "serial/portname.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class SignalWatcher;

// orvik-flash --doctor: what on this machine stands between the user and a radio's port, each
// finding with its fix.
struct DoctorFinding {
    QString check;   // "port", "modemmanager", "brltty", "groups", "ser2net"
    QString subject; // the port or file looked at; empty for the machine as a whole
    bool ok = true;
    QString text; // what was found, in plain words
    QString fix;  // what to do about it; empty when ok

    QJsonObject toJson() const;
};

struct DoctorOptions {
    // The ports to look at, read as -p reads them; none: every port that --list shows, the
    // running simulators included.
    QList<PortAddress> ports;
    QStringList ser2netConfigs { QStringLiteral("/etc/ser2net.yaml"),
                                 QStringLiteral("/etc/ser2net/ser2net.yaml") };
    // The configurations that a ser2net reads here; none: ser2netConfigsInUse().
    std::optional<QStringList> ser2netInUse;
};

// Each port: a local one exists, is a tty, opens, and no other program has it open; a network
// one accepts a connection; an ssh:// one is looked at on its machine, by the orvik-flash there.
// A true `stop` ends a wait for a server or for ssh within 50 ms.
QList<DoctorFinding> examinePort(const PortAddress &port, const StopToken &stop);
// ModemManager, and whether udev tells it to leave the USB adapters among `ports` alone.
QList<DoctorFinding> examineModemManager(const QStringList &ports);
QList<DoctorFinding> examineBrltty();
// Whether this login may open a serial adapter as Debian gives them (group dialout).
QList<DoctorFinding> examineGroups();
// The configurations that a ser2net reads here: each running ser2net's (its -c, else its own
// default), and, when its system service is enabled, the one the service starts it with.
QStringList ser2netConfigsInUse();
// The accepters of the local ser2net configurations `configs` and `inUse`: TCP without nodelay
// holds every reply back. Only a configuration in use is a problem; another one is a note.
QList<DoctorFinding> examineSer2net(const QStringList &configs, const QStringList &inUse);

QList<DoctorFinding> examineMachine(const DoctorOptions &options, const StopToken &stop);

// Prints the findings (one JSON object each and a result with `json`); 0 when nothing is wrong,
// 1 otherwise. The checks run on a thread of their own: the first of Ctrl-C, SIGTERM and SIGHUP
// ends them within about 50 ms, and the doctor with 130 and the findings made by then; the
// second ends it at once.
int runDoctor(const DoctorOptions &options, bool json, SignalWatcher &signals);
