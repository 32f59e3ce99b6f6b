/*
 * Maps each kind of RemoteFailure to a sentence for the user, filling in the host, the command, an
 * exit status, versions or the far side's last words as that kind needs. remoteFailureText gives
 * the reason alone. remoteFailureDetail puts the host in front and prefers what the far side said,
 * using the reason only when nothing was said. No state is kept between calls.
 */
#include "remotewords.h"

#include "platform/errortext.h"
#include "update/remoteupdate.h"

QString remoteFailureText(const RemoteFailure &f)
{
    using Kind = RemoteFailure::Kind;
    // Most kinds name the host; the ssh start failures name the command or the errno instead.
    const QString &host = f.host;
    switch (f.kind) {
    case Kind::NoChannels:
        // NoChannels and SshNotStarted word the stored errno through systemErrorText.
        return QStringLiteral("cannot start ssh: %1").arg(systemErrorText(f.error));
    case Kind::SshMissing:
        return QStringLiteral("the ssh client %1 is not installed here: a radio on another machine is "
                              "reached through OpenSSH (Debian package openssh-client)")
            .arg(f.command);
    case Kind::SshNotStarted:
        return QStringLiteral("cannot start %1: %2").arg(f.command, systemErrorText(f.error));
    case Kind::HostKeyChanged:
        return QStringLiteral("the host key of %1 has changed since the last login: make sure it is "
                              "the right machine, then remove the old key (ssh-keygen -R %1)")
            .arg(host);
    case Kind::HostKeyUnknown:
        return QStringLiteral("the host key of %1 is not known here: log in once with ssh %1 to check "
                              "and accept it")
            .arg(host);
    case Kind::LoginRefused:
        return QStringLiteral("%1 refused the login: ssh here needs a key or an agent that %1 accepts "
                              "(no password is asked)")
            .arg(host);
    case Kind::NoSuchHost:
        return QStringLiteral("no such host: %1").arg(host);
    case Kind::Unreachable:
        return QStringLiteral("cannot reach %1: %2").arg(host, f.said);
    case Kind::SshFailed:
        // An empty said is replaced, so the line never ends in a bare colon.
        return QStringLiteral("ssh to %1 failed: %2")
            .arg(host, f.said.isEmpty() ? QStringLiteral("no reason given") : f.said);
    case Kind::CommandMissing:
        return QStringLiteral("%1 was not found on %2: install orvik-flash there, or name the command "
                              "with %3")
            .arg(f.command, host, QLatin1String(kRemoteFlashVariable));
    case Kind::TooOld:
        return QStringLiteral("the orvik-flash on %1 is too old to update a radio for another machine: "
                              "install orvik-flash %2 there")
            .arg(host, f.version);
    case Kind::OtherProtocol:
        return QStringLiteral("the orvik-flash on %1 (%2) speaks another version of the remote protocol: "
                              "install orvik-flash %3 there")
            .arg(host, f.remoteVersion, f.version);
    case Kind::EndedEarly:
        // The two-string arg fills %1 and %2, then status and said take %3 and %4: command X, host
        // h, status 127 and said "not found" give "X on h ended before the update began (exit
        // status 127): not found".
        return QStringLiteral("%1 on %2 ended before the update began (exit status %3): %4")
            .arg(f.command, host)
            .arg(f.status)
            .arg(f.said);
    case Kind::ConnectionLost:
        return QStringLiteral("the connection to %1 was lost during the update, and the radio's state "
                              "is unknown until it is checked")
            .arg(host);
    case Kind::RequestRefused:
        return QStringLiteral("the orvik-flash on %1 did not take the request as one of remote protocol %2")
            .arg(host)
            .arg(f.remoteProtocol);
    case Kind::ImageDamaged:
        return QStringLiteral("the image arrived damaged on %1: its SHA-256 differs from the one sent")
            .arg(host);
    case Kind::CopyDamaged:
        return QStringLiteral("the copy of the flash that %1 sent arrived damaged, and was not kept")
            .arg(host);
    case Kind::DoctorStopped:
        return QStringLiteral("stopped before %1 had answered").arg(host);
    case Kind::DoctorEnded:
        return QStringLiteral("%1 on %2 ended without its findings (exit status %3): %4")
            .arg(f.command, host)
            .arg(f.status)
            .arg(f.said);
    }
    // Reached only for a kind value outside the listed enumerators.
    return {};
}

QString remoteFailureDetail(const RemoteFailure &f)
{
    // Example: host h, an empty said and kind NoSuchHost give "h: no such host: h"; when said is
    // set, it replaces the reason entirely.
    return QStringLiteral("%1: %2").arg(f.host, f.said.isEmpty() ? remoteFailureText(f) : f.said);
}
