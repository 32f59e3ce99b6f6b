#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// What the platform tells about one port, for listings that show more than the name.
struct PortDescription {
    QString name;         // the device name, e.g. "/dev/ttyUSB0": what opens the port
    QString description;  // the driver's or the product's text; may be empty
    QString manufacturer; // USB adapters only; may be empty
    QString serialNumber; // USB adapters only; may be empty
    quint16 vendorId = 0;
    quint16 productId = 0;
    bool hasIds = false;     // USB adapters have a VID:PID, built-in UARTs do not
    bool simulated = false;  // a running orvik-radio-sim
    QString simulatorTarget; // its pseudo-terminal, for a simulated radio
};

// Whether a scan also writes each name found, as a line of its own, to standard output: the
// window's Refresh does, the listings of orvik-flash do not.
enum class EchoNames { No, Yes };

// The one port scan: the system's ports in the platform's order, then the registered simulators.
// Never throws, since the platform's enumeration reports no failure and a registry folder that
// cannot be read holds no simulators. Any thread.
QList<PortDescription> scanAllPorts(EchoNames echo);

// The device names of scanAllPorts(EchoNames::Yes), in its order, each also written to standard
// output.
QStringList scanAllPorts();
