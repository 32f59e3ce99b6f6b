#pragma once

#include "serialport.h"

#include <QStringList>

#include <memory>

// Where the front ends get their ports from: the system's, or fakes and pseudo-terminals
// in tests.
class PortProvider {
public:
    virtual ~PortProvider() = default;
    // Throws when the enumeration fails.
    virtual QStringList scanAllPorts() = 0;
    // Opens at 115200 baud with the 1 s read time-out; throws SerialError on failure.
    virtual std::unique_ptr<SerialPort> open(const QString &name) = 0;
};

class SystemPortProvider final : public PortProvider {
public:
    QStringList scanAllPorts() override;
    std::unique_ptr<SerialPort> open(const QString &name) override;
};
