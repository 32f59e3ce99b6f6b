#include "portprovider.h"

#include "networkserialport.h"
#include "portScanner.h"
#include "posixserialport.h"

QList<PortDescription> SystemPortProvider::scanAllPorts()
{
    return ::scanAllPorts(EchoNames::Yes);
}

std::unique_ptr<SerialPort> openSerialPort(const QString &name)
{
    if (NetworkSerialPort::isNetworkName(name))
        return NetworkSerialPort::open(name);
    return PosixSerialPort::open(name);
}

std::unique_ptr<SerialPort> SystemPortProvider::open(const QString &name)
{
    return openSerialPort(name);
}
