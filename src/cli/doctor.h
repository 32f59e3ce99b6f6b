#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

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
    // The ports to look at; none: every port the enumeration finds.
    QStringList ports;
    QStringList ser2netConfigs { QStringLiteral("/etc/ser2net.yaml"),
                                 QStringLiteral("/etc/ser2net/ser2net.yaml") };
};

// Each port: it exists, is a tty, opens, who holds it.
QList<DoctorFinding> examinePort(const QString &port);
// ModemManager, and whether udev tells it to leave the USB adapters among `ports` alone.
QList<DoctorFinding> examineModemManager(const QStringList &ports);
QList<DoctorFinding> examineBrltty();
// Whether this login may open a serial adapter as Debian gives them (group dialout).
QList<DoctorFinding> examineGroups();
// The accepters of a local ser2net configuration: TCP without nodelay holds every reply back.
QList<DoctorFinding> examineSer2net(const QStringList &configs);

QList<DoctorFinding> examineMachine(const DoctorOptions &options);

// Prints the findings (one JSON object each and a result with `json`); 0 when nothing is wrong,
// 1 otherwise.
int runDoctor(const DoctorOptions &options, bool json);
