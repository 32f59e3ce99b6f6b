#pragma once

#include <QString>

#include <optional>

// Why an update or a doctor through an ssh:// port did not get through to the orvik-flash of
// that machine, or lost it: what ssh or the far side said, as data. The front ends word it.
struct RemoteFailure {
    enum class Kind {
        NoChannels,     // the pipes to ssh could not be made: `error`
        SshMissing,     // the ssh client `command` is not installed here
        SshNotStarted,  // the ssh client `command` could not be started: `error`
        HostKeyChanged, // ssh refused `host`: its host key differs from the one known
        HostKeyUnknown, // ssh refused `host`: its host key is not known here
        LoginRefused,   // `host` refused the login (batch mode: keys and agent only)
        NoSuchHost,     // `host` has no address
        Unreachable,    // nothing answered at `host`: `said`
        SshFailed,      // ssh failed otherwise: `said`
        CommandMissing, // `command`, the remote orvik-flash, is not found on `host`
        TooOld,         // the orvik-flash on `host` has no remote sessions
        OtherProtocol,  // it speaks `remoteProtocol` (from its `remoteVersion`), not this `version`'s
        EndedEarly,     // `command` on `host` ended with `status` before the update began
        ConnectionLost, // the connection went during the update: the radio's state is unknown
        RequestRefused, // the far side could not read the request as one of its `remoteProtocol`
        ImageDamaged,   // the image reached the far side with another SHA-256 than it left with
        CopyDamaged,    // the copy of the flash came from `host` with another length or SHA-256
        DoctorStopped,  // the doctor was stopped before `host` had answered
        DoctorEnded,    // `command` on `host` ended with `status` without its findings
    };
    Kind kind = Kind::SshFailed;
    QString host;
    QString command;       // the ssh client, or the orvik-flash run on the host, as named
    QString said;          // ssh's or the far side's last line on standard error, trimmed
    int status = -1;       // the exit status; -1 when it ended by a signal
    int error = 0;         // the errno, for NoChannels and SshNotStarted
    QString version;       // this side's orvik-flash
    QString remoteVersion; // the far side's, as its hello said it
    int remoteProtocol = 0;
};

// The kinds' stable names, as the ssh:// link carries them: "no-channels", "ssh-missing",
// "ssh-not-started", "host-key-changed", "host-key-unknown", "login-refused", "no-such-host",
// "unreachable", "ssh-failed", "command-missing", "too-old", "other-protocol", "ended-early",
// "connection-lost", "request-refused", "image-damaged", "copy-damaged", "doctor-stopped",
// "doctor-ended".
const char *remoteFailureKindName(RemoteFailure::Kind kind);
std::optional<RemoteFailure::Kind> remoteFailureKindFromName(const QString &name);
