#pragma once

#include "portname.h"

#include <QList>
#include <QString>

#include <optional>

// Two names of one radio among the ports of a run. Local names are compared by the device they
// lead to (a path, a link to it, a /dev/serial/by-id name and a simulator's entry are one
// device); a name that leads to no device by its path, links resolved. Network names are one
// radio at the same host and port, whichever protocol; ssh:// names at the same host, ssh port
// and device path, whichever user. Hosts are compared as written (letter case aside, an address
// in its usual form), never resolved.
struct RepeatedPort {
    int first = 0;  // the first name's position in the list
    int second = 0; // the later name's
    QString radio;  // what both lead to: "/dev/ttyUSB0", "radio-host:7000"
};

// The first name that leads to a radio named before it; none when every radio is named once.
// Looks at the file system (stat), nothing else: for the front end, before any port is opened;
// repeatedPortMessage (words/portwords.h) words it.
std::optional<RepeatedPort> repeatedPort(const QList<PortAddress> &ports);
