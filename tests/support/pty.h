#pragma once

#include "platform/uniquefd.h"

#include <QByteArray>
#include <QString>

// The master side of a fresh pseudo-terminal; its slave path opens like any serial port.
// Closing the master is what an unplugged cable looks like from the slave side.
class PtyMaster {
public:
    PtyMaster();
    PtyMaster(const PtyMaster &) = delete;
    PtyMaster &operator=(const PtyMaster &) = delete;

    QString slavePath() const { return slavePath_; }
    int fd() const { return fd_.get(); }
    void write(const QByteArray &bytes);
    // Reads until n bytes came or timeoutMs passed.
    QByteArray read(int n, int timeoutMs = 2000);
    void close();
    // How many bytes wait in the slave's input queue, as this process's own open file of the
    // slave (a port opened on slavePath()) sees them; -1 without one. A write to the master
    // reaches that queue a moment later, on the kernel's own time.
    int bytesWaitingAtSlave() const;

private:
    UniqueFd fd_;
    QString slavePath_;
};
