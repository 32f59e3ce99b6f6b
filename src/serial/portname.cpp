#include "portname.h"

#include <iterator>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// The one table of schemes: a new kind of port is a row here and a parser for its parts.
struct Scheme {
    const char *prefix;
    PortAddress::Kind kind;
    NetworkProtocol protocol; // Kind::Network only
};

constexpr Scheme kSchemes[] = {
    { "socket://", PortAddress::Kind::Network, NetworkProtocol::Raw },
    { "net:", PortAddress::Kind::Network, NetworkProtocol::Raw },
    { "rfc2217://", PortAddress::Kind::Network, NetworkProtocol::Rfc2217 },
    { "ssh://", PortAddress::Kind::Ssh, NetworkProtocol::Raw },
};

const Scheme *schemeOf(const QString &name)
{
    for (const Scheme &scheme : kSchemes)
        if (name.startsWith(QLatin1String(scheme.prefix)))
            return &scheme;
    return nullptr;
}

// The longest a DNS name can be; anything longer is refused before it reaches the resolver.
constexpr int kMaxHostLength = 253;

bool isIpv6(const QString &host)
{
    in6_addr address {};
    return ::inet_pton(AF_INET6, host.toLatin1().constData(), &address) == 1;
}

QString quoted(const QString &part)
{
    return QLatin1Char('"') + part + QLatin1Char('"');
}

QString checkHost(const QString &host, bool bracketed)
{
    if (host.isEmpty())
        return QStringLiteral("the host is missing");
    if (host.size() > kMaxHostLength)
        return QStringLiteral("the host is longer than %1 characters").arg(kMaxHostLength);
    for (const QChar c : host) {
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return QStringLiteral("the host %1 contains a space or a control character").arg(quoted(host));
        if (c == QLatin1Char('[') || c == QLatin1Char(']'))
            return QStringLiteral("the host %1 has a stray bracket").arg(quoted(host));
    }
    if (bracketed && !isIpv6(host))
        return QStringLiteral("the host %1 is in brackets, which are for IPv6 addresses only")
            .arg(quoted(QLatin1Char('[') + host + QLatin1Char(']')));
    if (!bracketed && host.contains(QLatin1Char(':')))
        return QStringLiteral("the host %1 has a colon: an IPv6 address goes in brackets, [ADDRESS]:PORT")
            .arg(quoted(host));
    return {};
}

QString checkPort(const QString &port, quint16 *number)
{
    if (port.isEmpty())
        return QStringLiteral("the port is missing");
    int digits = 0;
    while (digits < port.size() && port.at(digits) >= QLatin1Char('0') && port.at(digits) <= QLatin1Char('9'))
        ++digits;
    if (digits == 0)
        return QStringLiteral("the port %1 is not a decimal number").arg(quoted(port));
    if (digits < port.size())
        return QStringLiteral("%1 follows the port number").arg(quoted(port.mid(digits)));
    // A lone 0 is a number, just not a port.
    if (port.at(0) == QLatin1Char('0') && digits > 1)
        return QStringLiteral("the port %1 has a leading zero").arg(quoted(port));
    // At most 5 digits: no overflow below.
    const int value = digits > 5 ? 0 : port.toInt();
    if (value < 1 || value > 65535)
        return QStringLiteral("the port %1 is out of range 1–65535").arg(quoted(port));
    *number = quint16(value);
    return {};
}

} // namespace

QString NetworkName::where() const
{
    const QString shownHost =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1:%2").arg(shownHost, QString::number(port));
}

NetworkName parseNetworkName(const QString &name)
{
    NetworkName parsed;
    auto refuse = [&](const QString &why) {
        parsed = NetworkName {};
        parsed.error =
            QStringLiteral("not a network port: %1 (write socket://HOST:PORT or rfc2217://HOST:PORT)")
                .arg(why);
        return parsed;
    };
    const Scheme *scheme = schemeOf(name);
    if (!scheme || scheme->kind != PortAddress::Kind::Network)
        return refuse(QStringLiteral("the name starts with none of socket://, net: and rfc2217://"));
    parsed.protocol = scheme->protocol;
    const QString rest = name.mid(int(qstrlen(scheme->prefix)));

    QString host;
    int portStart = -1; // just after the colon before the port
    if (rest.startsWith(QLatin1Char('['))) {
        const int close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return refuse(QStringLiteral("the host %1 has no closing bracket").arg(quoted(rest)));
        host = rest.mid(1, close - 1);
        if (const QString error = checkHost(host, true); !error.isEmpty())
            return refuse(error);
        if (close + 1 == rest.size())
            return refuse(QStringLiteral("the port is missing"));
        if (rest.at(close + 1) != QLatin1Char(':'))
            return refuse(QStringLiteral("%1 follows the host's closing bracket: write [ADDRESS]:PORT")
                              .arg(quoted(rest.mid(close + 1))));
        portStart = close + 2;
    } else {
        const int colon = rest.lastIndexOf(QLatin1Char(':'));
        host = colon < 0 ? rest : rest.left(colon);
        if (const QString error = checkHost(host, false); !error.isEmpty())
            return refuse(error);
        if (colon < 0)
            return refuse(QStringLiteral("the port is missing"));
        portStart = colon + 1;
    }
    if (const QString error = checkPort(rest.mid(portStart), &parsed.port); !error.isEmpty())
        return refuse(error);
    parsed.host = host;
    return parsed;
}

namespace {

bool isNameCharacter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') ||
           c == QLatin1Char('_') || c == QLatin1Char('-');
}

// ssh reads a word that starts with '-' as an option, and its configuration expands '%' tokens:
// only plain names reach it.
QString checkPlainName(const QString &what, const QString &name)
{
    if (name.startsWith(QLatin1Char('-')))
        return QStringLiteral("the %1 %2 starts with '-'").arg(what, quoted(name));
    for (const QChar c : name)
        if (!isNameCharacter(c))
            return QStringLiteral("the %1 %2 holds '%3': only letters, digits, '.', '_' and '-' are taken")
                .arg(what, quoted(name),
                     c.category() == QChar::Other_Control ? QStringLiteral("a control character")
                                                          : QString(c));
    return {};
}

} // namespace

QString SshName::quotedDevice() const
{
    QString word = device;
    word.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + word + QLatin1Char('\'');
}

SshName parseSshName(const QString &name)
{
    SshName parsed;
    auto refuse = [&](const QString &why) {
        parsed = SshName {};
        parsed.error =
            QStringLiteral("not a remote port: %1 (write ssh://[USER@]HOST[:PORT]/DEVICE)").arg(why);
        return parsed;
    };
    const Scheme *scheme = schemeOf(name);
    if (!scheme || scheme->kind != PortAddress::Kind::Ssh)
        return refuse(QStringLiteral("the name does not start with ssh://"));
    const QString rest = name.mid(6);
    const int slash = rest.indexOf(QLatin1Char('/'));
    if (slash < 0)
        return refuse(QStringLiteral("the device path is missing"));
    QString authority = rest.left(slash);
    const QString device = rest.mid(slash);
    if (device == QLatin1String("/"))
        return refuse(QStringLiteral("the device path is missing"));
    for (const QChar c : device)
        if (c.category() == QChar::Other_Control)
            return refuse(
                QStringLiteral("the device path %1 contains a control character").arg(quoted(device)));
    const int at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        const QString user = authority.left(at);
        if (user.isEmpty())
            return refuse(QStringLiteral("the user before '@' is missing"));
        if (const QString error = checkPlainName(QStringLiteral("user"), user); !error.isEmpty())
            return refuse(error);
        parsed.user = user;
        authority = authority.mid(at + 1);
    }
    QString host = authority;
    QString port;
    if (authority.startsWith(QLatin1Char('['))) {
        const int close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return refuse(QStringLiteral("the host %1 has no closing bracket").arg(quoted(authority)));
        host = authority.mid(1, close - 1);
        if (!isIpv6(host))
            return refuse(QStringLiteral("the host %1 is in brackets, which are for IPv6 addresses only")
                              .arg(quoted(authority.left(close + 1))));
        const QString after = authority.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':')))
            return refuse(QStringLiteral("%1 follows the host's closing bracket").arg(quoted(after)));
        if (!after.isEmpty())
            port = after.mid(1);
        if (after == QLatin1String(":"))
            return refuse(QStringLiteral("the port is missing"));
    } else {
        const int colon = authority.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            host = authority.left(colon);
            port = authority.mid(colon + 1);
            if (port.isEmpty())
                return refuse(QStringLiteral("the port is missing"));
        }
        if (host.isEmpty())
            return refuse(QStringLiteral("the host is missing"));
        if (host.size() > kMaxHostLength)
            return refuse(QStringLiteral("the host is longer than %1 characters").arg(kMaxHostLength));
        if (const QString error = checkPlainName(QStringLiteral("host"), host); !error.isEmpty())
            return refuse(error);
    }
    if (!port.isEmpty())
        if (const QString error = checkPort(port, &parsed.port); !error.isEmpty())
            return refuse(error);
    parsed.host = host;
    parsed.device = device;
    return parsed;
}

PortAddress parsePortAddress(const QString &name)
{
    PortAddress address;
    address.name = name;
    const Scheme *scheme = schemeOf(name);
    if (!scheme)
        return address;
    address.kind = scheme->kind;
    address.scheme = QLatin1String(scheme->prefix);
    switch (scheme->kind) {
    case PortAddress::Kind::Local:
        break;
    case PortAddress::Kind::Network:
        address.network = parseNetworkName(name);
        address.error = address.network.error;
        break;
    case PortAddress::Kind::Ssh:
        address.ssh = parseSshName(name);
        address.error = address.ssh.error;
        break;
    }
    return address;
}
