#include "portprovider.h"

#include "portScanner.h"
#include "posixserialport.h"

QList<PortDescription> SystemPortProvider::scanAllPorts()
{
    return scanPortDescriptions();
}

std::unique_ptr<SerialPort> SystemPortProvider::open(const QString &name)
{
    return PosixSerialPort::open(name);
}
