#pragma once

#include "portScanner.h"
#include "portname.h"
#include "serialport.h"

#include <QList>

#include <memory>

// Where the front ends get their ports from: the system's, or fakes and pseudo-terminals
// in tests.
class PortProvider {
public:
    virtual ~PortProvider() = default;
    // The ports present, in scanAllPorts' order, each name also written as a line of its own to
    // standard output. May throw std::exception when the enumeration fails, having written nothing;
    // the system's never does (see scanAllPorts).
    virtual QList<PortDescription> scanAllPorts() = 0;
    // Opens at 115200 baud with the 1 s read time-out; throws SerialError on failure.
    virtual std::unique_ptr<SerialPort> open(const PortAddress &address) = 0;
    // The same, giving up when `stop` turns true while the open waits (a network server that
    // does not answer). Safe from any thread when open() is; by default it does not watch `stop`.
    virtual std::unique_ptr<SerialPort> open(const PortAddress &address, const StopToken &stop)
    {
        (void)stop;
        return open(address);
    }
};

// Opens as the address's scheme says (PortScheme::open): a network address (socket://,
// rfc2217://, net:) over TCP, an ssh:// one not at all (its update runs on that machine), a local
// one as a device of this machine.
// A true in `stop`, from any thread, ends a network open under way within 50 ms (SerialError
// Stopped); a local open never waits.
std::unique_ptr<SerialPort> openSerialPort(const PortAddress &address, const StopToken *stop = nullptr);

// The openers of the table of schemes (portname.cpp), one for each way a port opens.
std::unique_ptr<SerialPort> openLocalDevice(const PortAddress &address, const StopToken *stop);
std::unique_ptr<SerialPort> openNetworkPort(const PortAddress &address, const StopToken *stop);
// Throws: such a port is not opened here (SerialError::Cause::NotOpenedHere).
std::unique_ptr<SerialPort> refuseRemotePort(const PortAddress &address, const StopToken *stop);

class SystemPortProvider final : public PortProvider {
public:
    QList<PortDescription> scanAllPorts() override;
    std::unique_ptr<SerialPort> open(const PortAddress &address) override;
    std::unique_ptr<SerialPort> open(const PortAddress &address, const StopToken &stop) override;
};
