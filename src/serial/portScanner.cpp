#include "portScanner.h"

#include "simulatorregistry.h"

#include <QSerialPortInfo>

#include <cstdio>

QList<PortDescription> scanAllPorts(EchoNames echo)
{
    QList<PortDescription> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos) {
        PortDescription d;
        d.name = info.systemLocation();
        d.description = info.description();
        d.manufacturer = info.manufacturer();
        d.serialNumber = info.serialNumber();
        d.hasIds = info.hasVendorIdentifier() && info.hasProductIdentifier();
        d.vendorId = info.vendorIdentifier();
        d.productId = info.productIdentifier();
        ports.append(d);
    }
    const auto simulators = SimulatorRegistry::list();
    for (const SimulatorRegistry::Entry &sim : simulators) {
        PortDescription d;
        d.name = sim.name;
        d.description = QStringLiteral("Simulated radio (orvik-radio-sim) on %1").arg(sim.target);
        d.simulated = true;
        ports.append(d);
    }
    if (echo == EchoNames::Yes) {
        for (const PortDescription &port : ports)
            std::printf("%s\n", port.name.toLocal8Bit().constData());
        std::fflush(stdout);
    }
    return ports;
}

QStringList scanAllPorts()
{
    QStringList names;
    const auto ports = scanAllPorts(EchoNames::Yes);
    for (const PortDescription &port : ports)
        names.append(port.name);
    return names;
}

QString portDetails(const PortDescription &port)
{
    QStringList lines;
    if (!port.description.isEmpty())
        lines << port.description;
    if (!port.manufacturer.isEmpty())
        lines << QStringLiteral("Manufacturer: %1").arg(port.manufacturer);
    if (!port.serialNumber.isEmpty())
        lines << QStringLiteral("Serial number: %1").arg(port.serialNumber);
    if (port.hasIds)
        lines << QStringLiteral("VID:PID %1:%2")
                     .arg(port.vendorId, 4, 16, QLatin1Char('0'))
                     .arg(port.productId, 4, 16, QLatin1Char('0'));
    return lines.join(QLatin1Char('\n'));
}
