#include "portprovider.h"

#include "networkserialport.h"
#include "portScanner.h"
#include "portname.h"
#include "posixserialport.h"

QList<PortDescription> SystemPortProvider::scanAllPorts()
{
    return scanPortDescriptions();
}

std::unique_ptr<SerialPort> openSerialPort(const QString &name)
{
    if (networkSchemeOf(name))
        return NetworkSerialPort::open(name);
    return PosixSerialPort::open(name);
}

std::unique_ptr<SerialPort> SystemPortProvider::open(const QString &name)
{
    return openSerialPort(name);
}
