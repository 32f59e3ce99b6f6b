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
    bool hasIds = false;    // USB adapters have a VID:PID, built-in UARTs do not
    bool simulated = false; // a running orvik-radio-sim
};

// The system's ports in the platform's order, then the registered simulators.
QList<PortDescription> describeAllPorts();

// What is known of a port besides its name, one fact a line ("" when nothing is known).
QString portDetails(const PortDescription &port);

// describeAllPorts, also writing each name as a line of its own to standard output.
QList<PortDescription> scanPortDescriptions();

// The device names of the ports present, in the order of describeAllPorts; also writes each name
// as a line of its own to standard output. Throws when the enumeration fails.
QStringList scanAllPorts();
