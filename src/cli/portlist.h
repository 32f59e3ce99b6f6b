#pragma once

#include "serial/portScanner.h"

#include <QString>

// "Ports found:" and a table of the ports, for messages about a port that is not there.
QString portListing();

// --list: the ports in aligned columns, or one JSON object a port; returns the exit code.
int listPorts(bool json);
