#pragma once

#include "platform/stoptoken.h"
#include "serial/portname.h"
#include "update/remotefailure.h"
#include "update/remoteprotocol.h"
#include "update/updateevents.h"
#include "update/updateoutcome.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The environment variables that name the commands: ORVIK_SSH, the local ssh client with any
// options of its own, split at spaces (default "ssh"); ORVIK_REMOTE_FLASH, orvik-flash on the
// remote machine as its login shell finds it (default "orvik-flash").
constexpr const char *kSshVariable = "ORVIK_SSH";
constexpr const char *kRemoteFlashVariable = "ORVIK_REMOTE_FLASH";

// Takes a copy of the flash that the far side read, on the update's thread: true once it is in
// its file here, false when it could not be written (the keeper says why in its events).
using CopyKeeper = std::function<bool(const QByteArray &flash)>;

// Runs `request` on the radio at `name` through the orvik-flash of that machine, reached by ssh
// in batch mode (keys and agent only: never a password prompt): an update, a verify or a
// comparison with the request's image, or a read of the flash; with its attempts, and with a
// backup before the first erase when it names a copy. Each copy of the flash the far side reads
// comes back to `keep`, and the far side goes on only once `keep` has it in its file: a backup not
// kept ends the update before the erase. Blocks until the remote update and ssh have ended; a
// true `stop`, from any thread, reaches the remote update within 50 ms as its stop request. The
// remote update's events reach `events` as they come, on the calling thread. A failure to reach
// the remote update is a PortUnavailable outcome with its remoteFailure; a connection lost once
// the remote update had begun is a DeviceError whose radio state is unknown. On the update's own
// thread; no event loop.
UpdateOutcome runRemoteUpdate(const SshName &name, const RemoteRequest &request, const StopToken &stop,
                              const EventSink &events, const CopyKeeper &keep);

// What orvik-flash --doctor on the machine of `name` says of its device, run there through ssh
// as an update is (batch mode, the same two variables).
struct RemoteDoctor {
    QList<QJsonObject> events;            // its JSON events, in order: findings, then its result
    std::optional<RemoteFailure> failure; // why it said nothing whole; none when it did
};

// Blocks until the remote doctor and ssh have ended; a true `stop`, from any thread, ends ssh
// within 50 ms (a failure that says so). No event loop.
RemoteDoctor runRemoteDoctor(const SshName &name, const StopToken &stop);
