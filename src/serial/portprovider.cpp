#include "portprovider.h"

#include "networkserialport.h"
#include "portScanner.h"
#include "portname.h"
#include "posixserialport.h"


#include <cerrno>

QList<PortDescription> SystemPortProvider::scanAllPorts()
{
    return ::scanAllPorts(EchoNames::Yes);
}

std::unique_ptr<SerialPort> openSerialPort(const PortAddress &address, const std::atomic_bool *stop)
{
    const QString &name = address.name;
    if (address.isNetwork())
        return NetworkSerialPort::open(address, kReadTimeout, std::chrono::seconds(5), stop);
    // Not a device of this machine: the update of such a radio runs on its own machine.
    if (address.isSsh())
        throw SerialError(name, QStringLiteral("open"), SerialError::Kind::Other, EINVAL,
                          QStringLiteral("an ssh:// port is not opened here: orvik-flash -p %1 runs its "
                                         "update on that machine")
                              .arg(name));
    return PosixSerialPort::open(name, kBaudRate, kReadTimeout); // never waits: nothing to stop
}

std::unique_ptr<SerialPort> SystemPortProvider::open(const PortAddress &address)
{
    return openSerialPort(address);
}

std::unique_ptr<SerialPort> SystemPortProvider::open(const PortAddress &address, const std::atomic_bool &stop)
{
    return openSerialPort(address, &stop);
}
