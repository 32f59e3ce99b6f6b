#pragma once

#include <QList>
#include <QString>

// Where running orvik-radio-sim processes announce their pseudo-terminals, so that the port
// lists can offer them. The folder is the user's own and private: $XDG_RUNTIME_DIR/orvik-radio-sim,
// or orvik-radio-sim-<uid> in the system's temporary folder when that variable is unset. Each
// entry is a symbolic link to a /dev/pts device, and opens like any port.
namespace SimulatorRegistry {

struct Entry {
    QString name;   // the entry's path: the name to open
    QString target; // the pseudo-terminal it leads to
};

// The folder, whether or not it exists yet.
QString folder();

// Makes the folder if needed and an entry for `ptsPath`; returns the entry's path. Throws
// std::runtime_error when the folder is not the user's own, or the entry cannot be made.
QString add(const QString &ptsPath);
void remove(const QString &entry);

// The entries that lead to a pseudo-terminal of this user, by name. An entry whose device is gone
// (its simulator was killed) is deleted; one that leads anywhere else is ignored and never
// followed, and so is a folder that is not the user's own.
QList<Entry> list();

} // namespace SimulatorRegistry
