#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// What the platform tells about one port, for listings that show more than the name.
struct PortDescription {
    QString name;        // the device name, e.g. "/dev/ttyUSB0"
    QString description; // the driver's or the product's text; may be empty
    quint16 vendorId = 0;
    quint16 productId = 0;
    bool hasIds = false; // USB adapters have a VID:PID, built-in UARTs do not
};

QList<PortDescription> describeAllPorts();

// The device names of the ports present, in the platform's order; also writes each name as a
// line of its own to standard output. Throws when the enumeration fails.
QStringList scanAllPorts();
