#include "portprovider.h"

#include "portScanner.h"
#include "posixserialport.h"

QStringList SystemPortProvider::scanAllPorts()
{
    return ::scanAllPorts();
}

std::unique_ptr<SerialPort> SystemPortProvider::open(const QString &name)
{
    return PosixSerialPort::open(name);
}
