#include "portScanner.h"

#include <QSerialPortInfo>

#include <cstdio>

QList<PortDescription> describeAllPorts()
{
    QList<PortDescription> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos) {
        PortDescription d;
        d.name = info.systemLocation();
        d.description = info.description();
        d.hasIds = info.hasVendorIdentifier() && info.hasProductIdentifier();
        d.vendorId = info.vendorIdentifier();
        d.productId = info.productIdentifier();
        ports.append(d);
    }
    return ports;
}

QStringList scanAllPorts()
{
    QStringList names;
    const auto ports = describeAllPorts();
    for (const PortDescription &port : ports) {
        names.append(port.name);
        std::printf("%s\n", port.name.toLocal8Bit().constData());
    }
    std::fflush(stdout);
    return names;
}
