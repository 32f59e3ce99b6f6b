/*
 * Reads a port's name against one table of schemes and splits it into the parts its kind needs.
 * schemeOf picks the first row whose prefix the name starts with; parsePortAddress hands network
 * names to parseNetworkName and ssh names to parseSshName, and a name matching no row stays a
 * local device. Each parser checks its parts in order, stops at the first problem, and returns an
 * emptied result whose PortNameError names the problem and the part as written.
 */
#include "portname.h"

#include "portprovider.h"

#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// The one table of schemes: a new kind of port is a row here, a parser for its parts and an
// opener. A name that starts with none of the prefixes is a local device.
constexpr unsigned kCopiesAndRetries =
    PortScheme::TakesRead | PortScheme::TakesBackup | PortScheme::TakesAttempts;
// Kept out of kSchemes, where its empty prefix would match every name; it is reached only as
// PortAddress's default row.
constexpr PortScheme kLocalScheme { "", PortKind::Local, NetworkProtocol::Raw, openLocalDevice,
                                    PortScheme::LocalDevice | PortScheme::OpensHere |
                                        PortScheme::DiagnosedHere | kCopiesAndRetries };
constexpr unsigned kNetwork = PortScheme::OpensHere | PortScheme::DiagnosedHere | kCopiesAndRetries;
constexpr PortScheme kSchemes[] = {
    { "socket://", PortKind::Network, NetworkProtocol::Raw, openNetworkPort, kNetwork },
    { "net:", PortKind::Network, NetworkProtocol::Raw, openNetworkPort, kNetwork },
    { "rfc2217://", PortKind::Network, NetworkProtocol::Rfc2217, openNetworkPort, kNetwork },
    // Its update runs on its machine, by the orvik-flash there, which is asked for one update as it
    // is: no read, backup or further attempts yet. Its doctor is that machine's too.
    { "ssh://", PortKind::Ssh, NetworkProtocol::Raw, refuseRemotePort, kCopiesAndRetries },
};

const PortScheme *schemeOf(const QString &name)
{
    for (const PortScheme &scheme : kSchemes)
        if (name.startsWith(QLatin1String(scheme.prefix)))
            return &scheme;
    return nullptr;
}

bool isIpv6(const QString &host)
{
    in6_addr address {};
    // inet_pton returns 1 only for a complete IPv6 address; characters outside Latin-1 become '?'
    // and make it fail.
    return ::inet_pton(AF_INET6, host.toLatin1().constData(), &address) == 1;
}

using Problem = PortNameError::Problem;

// What a check found: a problem, and the part it is about.
struct Found {
    Problem problem = Problem::None;
    QString part;
    // Lets a check sit in an if with its result: true only when a problem was found.
    explicit operator bool() const { return problem != Problem::None; }
};

Found checkHost(const QString &host, bool bracketed)
{
    if (host.isEmpty())
        return { Problem::HostMissing, {} };
    if (host.size() > kMaxHostLength)
        return { Problem::HostTooLong, host };
    for (const QChar c : host) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return { Problem::HostHasSpace, host };
        if (c == QLatin1Char('[') || c == QLatin1Char(']'))
            return { Problem::HostStrayBracket, host };
    }
    if (bracketed && !isIpv6(host))
        return { Problem::BracketsNotIpv6, QLatin1Char('[') + host + QLatin1Char(']') };
    if (!bracketed && host.contains(QLatin1Char(':')))
        return { Problem::HostHasColon, host };
    return {};
}

Found checkPort(const QString &port, quint16 *number)
{
    if (port.isEmpty())
        return { Problem::PortMissing, {} };
    int digits = 0;
    // Only ASCII 0 to 9 count, so "+80" is PortNotDecimal and "80 " is AfterPortNumber with part "
    // ".
    while (digits < port.size() && port.at(digits) >= QLatin1Char('0') && port.at(digits) <= QLatin1Char('9'))
        ++digits;
    if (digits == 0)
        return { Problem::PortNotDecimal, port };
    if (digits < port.size())
        return { Problem::AfterPortNumber, port.mid(digits) };
    // A lone 0 is a number, just not a port.
    if (port.at(0) == QLatin1Char('0') && digits > 1)
        return { Problem::PortLeadingZero, port };
    // At most 5 digits: no overflow below.
    const int value = digits > 5 ? 0 : port.toInt();
    if (value < 1 || value > 65535)
        return { Problem::PortOutOfRange, port };
    *number = quint16(value);
    return {};
}

PortNameError errorOf(PortKind form, const Found &found)
{
    PortNameError error;
    error.form = form;
    error.problem = found.problem;
    error.part = found.part;
    return error;
}
} // namespace

QString NetworkName::where() const
{
    // The parser refuses colons outside brackets, so a host with a colon is IPv6 and gets its
    // brackets back: ::1 and 80 give "[::1]:80".
    const QString shownHost =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1:%2").arg(shownHost, QString::number(port));
}

NetworkName parseNetworkName(const QString &name)
{
    NetworkName parsed;
    // Each refusal resets the result, so a refused name keeps no host, port or protocol, only the
    // error.
    auto refuse = [&](const Found &found) {
        parsed = NetworkName {};
        parsed.error = errorOf(PortKind::Network, found);
        return parsed;
    };
    const PortScheme *scheme = schemeOf(name);
    if (!scheme || scheme->kind != PortKind::Network)
        return refuse({ Problem::WrongScheme, name });
    parsed.protocol = scheme->protocol;
    const QString rest = name.mid(int(qstrlen(scheme->prefix)));

    QString host;
    int portStart = -1; // just after the colon before the port
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return refuse({ Problem::UnclosedBracket, rest });
        // For "[::1]:80" the bracket closes at 4, the host is "::1" and the port starts at 6,
        // after "]:".
        host = rest.mid(1, close - 1);
        if (const Found found = checkHost(host, true))
            return refuse(found);
        if (close + 1 == rest.size())
            return refuse({ Problem::PortMissing, {} });
        if (rest.at(close + 1) != QLatin1Char(':'))
            return refuse({ Problem::AfterBracket, rest.mid(close + 1) });
        portStart = close + 2;
    } else {
        // The last colon splits, so in "a:b:80" the host "a:b" is refused for its colon rather
        // than "b:80" as a port that is not decimal.
        const int colon = rest.lastIndexOf(QLatin1Char(':'));
        host = colon < 0 ? rest : rest.left(colon);
        if (const Found found = checkHost(host, false))
            return refuse(found);
        if (colon < 0)
            return refuse({ Problem::PortMissing, {} });
        portStart = colon + 1;
    }
    if (const Found found = checkPort(rest.mid(portStart), &parsed.port))
        return refuse(found);
    parsed.host = host;
    return parsed;
}

namespace {

// ASCII only: an IPv4 address passes as a plain name, while '%', '@' or a space do not.
bool isNameCharacter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') ||
           c == QLatin1Char('_') || c == QLatin1Char('-');
}

// ssh reads a word that starts with '-' as an option, and its configuration expands '%' tokens:
// only plain names reach it.
PortNameError checkPlainName(PortNameError::Field field, const QString &name)
{
    PortNameError error;
    error.form = PortKind::Ssh;
    error.field = field;
    error.part = name;
    if (name.startsWith(QLatin1Char('-'))) {
        error.problem = Problem::LeadingDash;
        return error;
    }
    for (const QChar c : name)
        if (!isNameCharacter(c)) {
            error.problem = Problem::CharacterNotTaken;
            error.character = c;
            return error;
        }
    return {};
}

} // namespace

QString SshName::quotedDevice() const
{
    // Each single quote becomes '\'' (close, escaped quote, reopen), so /dev/it's becomes
    // '/dev/it'\''s', one word to the shell.
    QString word = device;
    word.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + word + QLatin1Char('\'');
}

SshName parseSshName(const QString &name)
{
    SshName parsed;
    auto refuseWith = [&](const PortNameError &error) {
        parsed = SshName {};
        parsed.error = error;
        return parsed;
    };
    auto refuse = [&](const Found &found) { return refuseWith(errorOf(PortKind::Ssh, found)); };
    const PortScheme *scheme = schemeOf(name);
    if (!scheme || scheme->kind != PortKind::Ssh)
        return refuse({ Problem::WrongScheme, name });
    const QString rest = name.mid(int(qstrlen(scheme->prefix)));
    const int slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return refuse({ Problem::DeviceMissing, {} });
    QString authority = rest.left(slash);
    const QString device = rest.mid(slash);
    if (device == QLatin1String("/"))
        return refuse({ Problem::DeviceMissing, {} });
    for (const QChar c : device)
        if (c.category() == QChar::Other_Control)
            return refuse({ Problem::DeviceControl, device });
    // The last '@' splits off the user, so an earlier '@' stays in the user and checkPlainName
    // refuses it.
    const int at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString user = authority.left(at);
        if (user.isEmpty())
            return refuse({ Problem::UserMissing, {} });
        if (const PortNameError error = checkPlainName(PortNameError::Field::User, user); error.isError())
            return refuseWith(error);
        parsed.user = user;
        authority = authority.mid(at + 1);
    }
    QString host = authority;
    QString port;
    // A bracketed host is checked only as IPv6, not for length or as a plain name; "]:" with
    // nothing after it is PortMissing.
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return refuse({ Problem::UnclosedBracket, authority });
        host = authority.mid(1, close - 1);
        if (!isIpv6(host))
            return refuse({ Problem::BracketsNotIpv6, authority.left(close + 1) });
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':')))
            return refuse({ Problem::AfterBracket, after });
        if (!after.isEmpty())
            port = after.mid(1);
        if (after == QLatin1String(":"))
            return refuse({ Problem::PortMissing, {} });
    } else {
        // The first colon splits here, so an unbracketed "::1" leaves an empty host and is
        // HostMissing, while the port stays unset and 0 when no colon is written.
        const int colon = authority.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            host = authority.left(colon);
            port = authority.mid(colon + 1);
            if (port.isEmpty())
                return refuse({ Problem::PortMissing, {} });
        }
        if (host.isEmpty())
            return refuse({ Problem::HostMissing, {} });
        if (host.size() > kMaxHostLength)
            return refuse({ Problem::HostTooLong, host });
        if (const PortNameError error = checkPlainName(PortNameError::Field::Host, host); error.isError())
            return refuseWith(error);
    }
    if (!port.isEmpty())
        if (const Found found = checkPort(port, &parsed.port))
            return refuse(found);
    parsed.host = host;
    parsed.device = device;
    return parsed;
}

// A default address, or one without a scheme, thereby still has a row for scheme() to return.
PortAddress::PortAddress() : scheme_(&kLocalScheme) {}

PortAddress parsePortAddress(const QString &name)
{
    PortAddress address;
    address.name = name;
    const PortScheme *scheme = schemeOf(name);
    if (!scheme)
        return address;
    address.kind = scheme->kind;
    address.scheme_ = scheme;
    switch (scheme->kind) {
    case PortKind::Local:
        break;
    case PortKind::Network:
        address.network = parseNetworkName(name);
        address.error = address.network.error;
        break;
    case PortKind::Ssh:
        address.ssh = parseSshName(name);
        address.error = address.ssh.error;
        break;
    }
    return address;
}
