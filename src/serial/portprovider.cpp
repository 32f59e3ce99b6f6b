/*
 * Scans all ports with each name echoed, and opens a port by handing its address to the opener its
 * scheme names. The local opener uses the fixed baud rate and read time-out and ignores the stop
 * token. The network opener passes the token on. The remote opener always throws.
 */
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

std::unique_ptr<SerialPort> openSerialPort(const PortAddress &address, const StopToken *stop)
{
    return address.scheme().open(address, stop);
}

std::unique_ptr<SerialPort> openLocalDevice(const PortAddress &address, const StopToken *)
{
    return PosixSerialPort::open(address, kBaudRate, kReadTimeout); // never waits: nothing to stop
}

std::unique_ptr<SerialPort> openNetworkPort(const PortAddress &address, const StopToken *stop)
{
    return NetworkSerialPort::open(address, kReadTimeout, std::chrono::seconds(5), stop);
}

std::unique_ptr<SerialPort> refuseRemotePort(const PortAddress &address, const StopToken *)
{
    // The address and the open operation are kept in the error, so the message can name the port
    // that was refused.
    throw SerialError(address, QStringLiteral("open"), SerialError::Kind::Other, EINVAL,
                      SerialError::Cause::NotOpenedHere);
}

std::unique_ptr<SerialPort> SystemPortProvider::open(const PortAddress &address)
{
    return openSerialPort(address);
}

std::unique_ptr<SerialPort> SystemPortProvider::open(const PortAddress &address, const StopToken &stop)
{
    return openSerialPort(address, &stop);
}
