#pragma once

#include "serial/portname.h"
#include "update/firmwareimage.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
#include "update/updateoutcome.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <atomic>

// The environment variables that name the commands: ORVIK_SSH, the local ssh client with any
// options of its own, split at spaces (default "ssh"); ORVIK_REMOTE_FLASH, orvik-flash on the
// remote machine as its login shell finds it (default "orvik-flash").
constexpr const char *kSshVariable = "ORVIK_SSH";
constexpr const char *kRemoteFlashVariable = "ORVIK_REMOTE_FLASH";

// Updates the radio at `name` with `image` through the orvik-flash of that machine, reached by
// ssh in batch mode (keys and agent only: never a password prompt). Blocks until the remote
// update and ssh have ended; a true `stop`, from any thread, reaches the remote update within
// 50 ms as its stop request. The remote update's events reach `events` as they come, on the
// calling thread. `image` must be a good reading. A failure to reach the remote update
// is a PortUnavailable outcome saying why; a connection lost once the remote update had begun
// is a DeviceError whose radio state is unknown. On the update's own thread; no event loop.
UpdateOutcome runRemoteUpdate(const SshName &name, const ImageReading &image, UpdateMode mode,
                              const std::atomic_bool &stop, const EventSink &events);

// What orvik-flash --doctor on the machine of `name` says of its device, run there through ssh
// as an update is (batch mode, the same two variables).
struct RemoteDoctor {
    QList<QJsonObject> events; // its JSON events, in order: findings, then its result
    QString failure;           // why it said nothing whole, in plain words; empty when it did
};

// Blocks until the remote doctor and ssh have ended; a true `stop`, from any thread, ends ssh
// within 50 ms (a failure that says so). No event loop.
RemoteDoctor runRemoteDoctor(const SshName &name, const std::atomic_bool &stop);
