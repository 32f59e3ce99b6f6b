/*
 * Turns the serial layer's failure data into lower-case clauses: a malformed port name, the reason
 * an operation failed, and advice for a port that would not open. portNameErrorText wraps
 * problemText's clause in a hint for the name's form. serialErrorReason maps each SerialError
 * cause to words and falls back to the OS words for its errno. openFailureAdvice asks
 * portProblemAdvice for the machine's findings first, and uses fixed advice by kind only when that
 * is empty. busyAdvice and deniedAdvice test their findings in a fixed order, so the most specific
 * cause found names the fix; nothing is kept between calls.
 */
#include "portwords.h"

#include "platform/errortext.h"

#include <QStringList>

#include <algorithm>
#include <optional>

#include <netdb.h>

namespace {

using Problem = PortNameError::Problem;
using Cause = SerialError::Cause;

// Quotes a name part so that spaces, and an empty part (shown as ""), stay visible in the message.
QString quoted(const QString &part)
{
    return QLatin1Char('"') + part + QLatin1Char('"');
}

// Lowers only the first character, so OS text such as "No such file" reads "no such file" after a
// colon; the empty check keeps text[0] off an empty string.
QString lowerFirst(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toLower();
    return text;
}

// The OS's words for an errno, to follow a colon.
QString osWords(int err)
{
    return lowerFirst(systemErrorText(err));
}

// What one part of a name has wrong, as the parser of `form` found it.
QString problemText(const PortNameError &e)
{
    const bool network = e.form == PortKind::Network;
    const QString part = quoted(e.part);
    // field is read only by LeadingDash and CharacterNotTaken; any field other than User is worded
    // as the host.
    const QString field =
        e.field == PortNameError::Field::User ? QStringLiteral("user") : QStringLiteral("host");
    switch (e.problem) {
    // None has no words of its own and breaks out to the empty string at the end.
    case Problem::None:
        break;
    case Problem::WrongScheme:
        return network ? QStringLiteral("the name starts with none of socket://, net: and rfc2217://")
                       : QStringLiteral("the name does not start with ssh://");
    case Problem::HostMissing:
        return QStringLiteral("the host is missing");
    case Problem::HostTooLong:
        return QStringLiteral("the host is longer than %1 characters").arg(kMaxHostLength);
    case Problem::HostHasSpace:
        return QStringLiteral("the host %1 contains a space or a control character").arg(part);
    case Problem::HostStrayBracket:
        return QStringLiteral("the host %1 has a stray bracket").arg(part);
    case Problem::BracketsNotIpv6:
        return QStringLiteral("the host %1 is in brackets, which are for IPv6 addresses only").arg(part);
    case Problem::HostHasColon:
        return QStringLiteral("the host %1 has a colon: an IPv6 address goes in brackets, [ADDRESS]:PORT")
            .arg(part);
    case Problem::UnclosedBracket:
        return QStringLiteral("the host %1 has no closing bracket").arg(part);
    case Problem::AfterBracket:
        return network
                   ? QStringLiteral("%1 follows the host's closing bracket: write [ADDRESS]:PORT").arg(part)
                   : QStringLiteral("%1 follows the host's closing bracket").arg(part);
    case Problem::PortMissing:
        return QStringLiteral("the port is missing");
    case Problem::PortNotDecimal:
        return QStringLiteral("the port %1 is not a decimal number").arg(part);
    case Problem::AfterPortNumber:
        return QStringLiteral("%1 follows the port number").arg(part);
    case Problem::PortLeadingZero:
        return QStringLiteral("the port %1 has a leading zero").arg(part);
    case Problem::PortOutOfRange:
        return QStringLiteral("the port %1 is out of range 1\u201365535").arg(part);
    case Problem::DeviceMissing:
        return QStringLiteral("the device path is missing");
    case Problem::DeviceControl:
        return QStringLiteral("the device path %1 contains a control character").arg(part);
    case Problem::UserMissing:
        return QStringLiteral("the user before '@' is missing");
    case Problem::LeadingDash:
        return QStringLiteral("the %1 %2 starts with '-'").arg(field, part);
    case Problem::CharacterNotTaken:
        // A control character is named in words rather than inserted, since it would not show on
        // the line.
        return QStringLiteral("the %1 %2 holds '%3': only letters, digits, '.', '_' and '-' are taken")
            .arg(field, part,
                 e.character.category() == QChar::Other_Control ? QStringLiteral("a control character")
                                                                : QString(e.character));
    }
    // Reached for None and for any value outside the listed enumerators.
    return {};
}

// Joins holders as "a (pid 1), b (pid 2) and c (pid 3)": one holder stands alone, none gives an
// empty string, and a holder without a name is called "a program".
QString joinedHolders(const QList<PortHolder> &holders)
{
    QStringList named;
    for (const PortHolder &h : holders)
        named.append(QStringLiteral("%1 (pid %2)")
                         .arg(h.name.isEmpty() ? QStringLiteral("a program") : h.name)
                         .arg(h.pid));
    // With zero or one entry there is no "and" to place; takeLast below needs at least two
    // entries.
    if (named.size() <= 1)
        return named.join(QString());
    const QString last = named.takeLast();
    return named.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

// Without a known USB id the command shows the VID:PID placeholder for the user to fill in.
QString udevRuleCommand(const QString &usbId)
{
    return QStringLiteral("orvik-flash --udev-rule %1")
        .arg(usbId.isEmpty() ? QStringLiteral("VID:PID") : usbId);
}

QString modemManagerFix(const QString &usbId)
{
    return QStringLiteral("ModemManager probes every new serial port for a few seconds: wait and try "
                          "again, or have it leave the adapter alone for good (%1 prints the udev rule; "
                          "sudo systemctl stop ModemManager for now)")
        .arg(udevRuleCommand(usbId));
}

// Our own programs, which say what they do with the port: a radio halfway through its update
// is waited for, never left by closing what updates it.
std::optional<QString> ownProgramAdvice(const PortHolder &h)
{
    // Only the two names of the programs themselves get this advice; window marks the one with a
    // Disconnect button, and every other holder gets nullopt so the caller moves on.
    const bool window = h.name == QLatin1String("orvik-programmer");
    if (!window && h.name != QLatin1String("orvik-flash"))
        return std::nullopt;
    const QString who = QStringLiteral("%1 (pid %2)").arg(h.name).arg(h.pid);
    // A running update or read is waited for, whichever of the two programs holds the port; only
    // an idle holder gets different advice below.
    switch (h.job) {
    case PortJob::Changing:
        return QStringLiteral("%1 is updating this radio: wait until it ends, then try again").arg(who);
    case PortJob::Reading:
        return QStringLiteral("%1 is reading this radio: wait until it ends, then try again").arg(who);
    case PortJob::None:
        break;
    }
    if (window)
        return QStringLiteral("%1 has this port connected, with no update under way: press Disconnect in "
                              "its window (or close the window), then try again")
            .arg(who);
    return QStringLiteral("%1 is using this radio: wait until it ends, then try again").arg(who);
}

QString busyAdvice(const PortProblem &p, const QString &port)
{
    // Found before the loop so that the named-holders path can add the modem-service fix; a holder
    // that is one of our programs still wins, because the loop returns first.
    const bool modemManagerHolds = std::any_of(p.holders.begin(), p.holders.end(), [](const PortHolder &h) {
        return h.name == QLatin1String("ModemManager");
    });
    const QString &usbId = p.usbId;
    // The first holder that is one of our programs decides the whole advice, even when other
    // programs hold the port too.
    for (const PortHolder &h : p.holders)
        if (std::optional<QString> advice = ownProgramAdvice(h))
            return *advice;
    if (!p.holders.isEmpty()) {
        const QString who = QStringLiteral("in use by %1").arg(joinedHolders(p.holders));
        if (modemManagerHolds)
            return QStringLiteral("%1: %2").arg(who, modemManagerFix(usbId));
        // The pronoun follows the count: one holder gives "close it first", two or more give
        // "close them first".
        return QStringLiteral("%1: close %2 first").arg(who, p.holders.size() == 1 ? "it" : "them");
    }
    // No holder could be named. The hint to find it with sudo is added when holdersHidden is set,
    // and the modem-service fix follows a semicolon when such a service was seen running.
    QString text = QStringLiteral("in use by another program");
    if (p.holdersHidden)
        text += QStringLiteral(", which this user may not look into (sudo orvik-flash --doctor %1 names it)")
                    .arg(port);
    if (p.modemManager)
        return QStringLiteral("%1; ModemManager (pid %2) runs here: %3")
            .arg(text)
            .arg(p.modemManager->pid)
            .arg(modemManagerFix(usbId));
    return text + QStringLiteral(": close it first");
}

QString deniedAdvice(const PortProblem &p, const QString &port)
{
    // Falls back to the name the user gave when the diagnosis found no device path.
    const QString device = p.device.isEmpty() ? port : p.device;
    // The mode as four octal digits padded with zeros: a mode of 432 decimal prints as 0660, and
    // 384 as 0600.
    const QString mode = QStringLiteral("%1").arg(p.mode, 4, 8, QLatin1Char('0'));
    // The checks run from ownership through group access to group membership and then to this
    // login's groups, so the first unmet condition names the fix. Without a known group only the
    // bare refusal is given.
    if (p.group.isEmpty())
        return QStringLiteral("permission denied: %1 may not be opened by %2").arg(device, p.user);
    if (p.ownedByUser)
        return QStringLiteral("permission denied: %1 is yours (%2), but its mode %3 keeps its owner "
                              "out: chmod u+rw %1")
            .arg(device, p.user, mode);
    if (!p.groupMayUse)
        return QStringLiteral("permission denied: %1 (group %2, mode %3) lets no group in: give the user "
                              "at the seat access with a udev rule (%4 prints one)")
            .arg(device, p.group, mode, udevRuleCommand(p.usbId));
    if (!p.userInGroup)
        return QStringLiteral("permission denied: %1 belongs to the group %2, and %3 is not in it: "
                              "sudo usermod -aG %2 %3, then log out and in again")
            .arg(device, p.group, p.user);
    if (!p.loginHasGroup)
        return QStringLiteral("permission denied: %1 belongs to the group %2; %3 is in it, but this login "
                              "is not yet: log out and in again (or run newgrp %2 in this terminal)")
            .arg(device, p.group, p.user);
    // Every group condition holds and access still failed, so the text points outside ownership
    // and mode.
    return QStringLiteral("permission denied: %1 belongs to the group %2, which this login has; something "
                          "else keeps %3 out (an access list, a sandbox or a security module)")
        .arg(device, p.group, p.user);
}

} // namespace

QString portNameErrorText(const PortNameError &error)
{
    // A name without an error gives an empty string, which callers can test.
    if (!error.isError())
        return {};
    QString why = problemText(error);
    // Network and ssh names get a prefix and the syntax to write; a local name's clause is
    // returned as it is.
    switch (error.form) {
    case PortKind::Network:
        return QStringLiteral("not a network port: %1 (write socket://HOST:PORT or rfc2217://HOST:PORT)")
            .arg(why);
    case PortKind::Ssh:
        return QStringLiteral("not a remote port: %1 (write ssh://[USER@]HOST[:PORT]/DEVICE)").arg(why);
    case PortKind::Local:
        break;
    }
    return why;
}

QString serialErrorReason(const SerialError &e)
{
    // Only the lookup and connect causes read network; it is taken once, before the switch.
    const NetworkName &network = e.address().network;
    switch (e.cause()) {
    // System breaks out to the OS words for the stored errno, as does any cause value not listed.
    case Cause::System:
        break;
    case Cause::NoName:
        return QStringLiteral("no port name given");
    case Cause::BadName:
        return portNameErrorText(e.address().error);
    case Cause::NotOpenedHere:
        // The scheme's prefix names the kind of port, and the port is echoed in the command to run
        // on the other machine.
        return QStringLiteral(
                   "an %1 port is not opened here: orvik-flash -p %2 runs its update on that machine")
            .arg(QLatin1String(e.address().scheme().prefix), e.port());
    case Cause::NotOpen:
        return QStringLiteral("port is not open");
    case Cause::NotSerial:
        return QStringLiteral("not a serial port");
    case Cause::InUse:
        return QStringLiteral("in use by another program");
    case Cause::Disconnected:
        return QStringLiteral("device disconnected");
    case Cause::UnsupportedBaud:
        return QStringLiteral("unsupported baud rate %1").arg(e.number());
    case Cause::DriverRefusedSettings:
        return QStringLiteral("the driver did not accept %1 baud 8N1").arg(e.number());
    case Cause::ServerRefusedSettings:
        return QStringLiteral("the server did not accept %1 baud 8N1 without flow control").arg(e.number());
    case Cause::Stopped:
        return QStringLiteral("stopped");
    case Cause::NoSuchHost:
        return QStringLiteral("no such host: %1").arg(network.host);
    case Cause::LookupTimedOut:
        return QStringLiteral("cannot look up %1: timed out").arg(network.host);
    case Cause::LookupFailed:
        // For LookupFailed, number() holds a getaddrinfo error code, so gai_strerror words it
        // rather than the errno text.
        return QStringLiteral("cannot look up %1: %2")
            .arg(network.host, QString::fromLocal8Bit(::gai_strerror(int(e.number()))));
    case Cause::ConnectFailed:
        return QStringLiteral("cannot connect to %1: %2").arg(network.where(), osWords(e.osError()));
    case Cause::ComPortRefused:
        return QStringLiteral("the server refused the COM-PORT option (RFC 2217)");
    case Cause::ComPortNotTaken:
        return QStringLiteral("the server did not take up the COM-PORT option (RFC 2217)");
    case Cause::SettingsNotConfirmed:
        return QStringLiteral("the server did not confirm the line settings");
    case Cause::ServerClosed:
        return QStringLiteral("the server closed the connection");
    case Cause::SubnegotiationTooLong:
        return QStringLiteral("the server sent a subnegotiation longer than %1 bytes; connection dropped")
            .arg(e.number());
    }
    return osWords(e.osError());
}

QString serialErrorLine(const SerialError &e)
{
    // Example: port /dev/ttyUSB0, operation "open" and cause InUse give "/dev/ttyUSB0: open: in
    // use by another program".
    return QStringLiteral("%1: %2: %3").arg(e.port(), e.operation(), serialErrorReason(e));
}

QString exceptionText(const std::exception &e)
{
    // A SerialError gets its full port line; any other exception is worded through escapedFailure,
    // as its message, "out of memory" or the internal-error line.
    if (const auto *serial = dynamic_cast<const SerialError *>(&e))
        return serialErrorLine(*serial);
    return escapedFailureText(escapedFailure(e)); // never a type's name
}

QString openFailureAdvice(const SerialError &e)
{
    // The machine's findings come first. Their advice is used only when it is not empty, and
    // portProblemAdvice gives text only for the busy, denied and missing kinds.
    if (e.problem())
        if (QString advice = portProblemAdvice(*e.problem(), e.port()); !advice.isEmpty())
            return advice;
    // Without useful findings, fixed advice by kind; a kind not listed reuses the plain reason.
    switch (e.kind()) {
    case SerialError::Kind::Denied:
        return QStringLiteral("permission denied: add yourself to the dialout group "
                              "(sudo usermod -aG dialout $USER), then log out and in again");
    case SerialError::Kind::Busy:
        return QStringLiteral("in use by another program: close it (ModemManager may be probing "
                              "a newly plugged adapter; wait a few seconds or stop it)");
    case SerialError::Kind::Missing:
        // An empty port name means no port was chosen at all.
        if (e.port().isEmpty())
            return QStringLiteral("no port name given: choose the radio's port first");
        // A device of this machine is unplugged or misnamed; any other port's reason says which
        // part is missing (a network name's host).
        if (!e.address().scheme().localDevice())
            return serialErrorReason(e);
        return QStringLiteral("no such port: the radio is unplugged or the name is wrong");
    default:
        return serialErrorReason(e);
    }
}

QString portProblemAdvice(const PortProblem &p, const QString &port)
{
    // Only busy, denied and missing problems are looked into; any other kind returns empty, so
    // openFailureAdvice falls back to its own wording.
    switch (p.kind) {
    case SerialError::Kind::Busy:
        return busyAdvice(p, port);
    case SerialError::Kind::Denied:
        return deniedAdvice(p, port);
    case SerialError::Kind::Missing: {
        QString text = QStringLiteral("no such port: the radio is unplugged or the name is wrong");
        // The braille-driver hint is added only when the diagnosis found that driver installed.
        if (p.brlttyInstalled)
            text += QStringLiteral("; if the adapter appeared and vanished at once, brltty (a braille "
                                   "display driver, installed here) took it: sudo apt remove brltty");
        return text;
    }
    default:
        return {};
    }
}

QString repeatedPortMessage(const QList<PortAddress> &ports, const RepeatedPort &twice)
{
    // twice.first and twice.second must be valid indexes into ports, since at() is used.
    const QString &first = ports.at(twice.first).name;
    const QString &second = ports.at(twice.second).name;
    // Equal names mean the same text was given twice; two different names that reach one radio
    // also show twice.radio, which says why they clash.
    if (first == second)
        return QStringLiteral("%1 is given twice: name each radio once").arg(first);
    return QStringLiteral("%1 and %2 are the same radio (%3): name each radio once")
        .arg(first, second, twice.radio);
}

QString portDescriptionText(const PortDescription &port)
{
    // A simulated port is described by its simulator target instead of the driver's text.
    if (port.simulated)
        return QStringLiteral("Simulated radio (orvik-radio-sim) on %1").arg(port.simulatorTarget);
    return port.description;
}

QString portDetails(const PortDescription &port)
{
    QStringList lines;
    // One known fact per line; an empty description is left out, so it leaves no blank first line.
    if (const QString description = portDescriptionText(port); !description.isEmpty())
        lines << description;
    if (!port.manufacturer.isEmpty())
        lines << QStringLiteral("Manufacturer: %1").arg(port.manufacturer);
    if (!port.serialNumber.isEmpty())
        lines << QStringLiteral("Serial number: %1").arg(port.serialNumber);
    // The ids print as four lower-case hex digits padded with zeros: vendor 171 and product 22136
    // give "VID:PID 00ab:5678".
    if (port.hasIds)
        lines << QStringLiteral("VID:PID %1:%2")
                     .arg(port.vendorId, 4, 16, QLatin1Char('0'))
                     .arg(port.productId, 4, 16, QLatin1Char('0'));
    return lines.join(QLatin1Char('\n'));
}

QString escapedFailureText(const EscapedFailure &failure)
{
    // Internal, and any unlisted kind, gets the generic line, so no type name reaches the user.
    switch (failure.kind) {
    case EscapedFailure::Kind::Message:
        return failure.message;
    case EscapedFailure::Kind::OutOfMemory:
        return QStringLiteral("out of memory");
    case EscapedFailure::Kind::Internal:
        break;
    }
    return QStringLiteral("an internal error of the program");
}
