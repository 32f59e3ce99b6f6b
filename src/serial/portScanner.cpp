/*
 * Builds one list of ports: each serial port the platform enumerates, with its descriptive fields,
 * followed by each registered simulator, marked simulated and carrying its target. The names-only
 * overload runs the full scan with echo on and keeps just the names.
 */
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
        // Both identifiers must be present, but vendorId and productId are copied either way, so
        // read them only when hasIds is true.
        d.hasIds = info.hasVendorIdentifier() && info.hasProductIdentifier();
        d.vendorId = info.vendorIdentifier();
        d.productId = info.productIdentifier();
        ports.append(d);
    }
    const auto simulators = SimulatorRegistry::list();
    for (const SimulatorRegistry::Entry &sim : simulators) {
        PortDescription d;
        d.name = sim.name;
        d.simulated = true;
        d.simulatorTarget = sim.target;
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
