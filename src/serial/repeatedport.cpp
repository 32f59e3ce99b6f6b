#include "repeatedport.h"

#include "deviceholders.h"

#include "platform/osname.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// A host as one form of it: an address as inet_ntop writes it, a name in lower case without the
// root's dot.
QString hostKey(const QString &host)
{
    const QByteArray text = host.toLatin1();
    in6_addr v6 {};
    in_addr v4 {};
    char form[INET6_ADDRSTRLEN] = {};
    if (::inet_pton(AF_INET6, text.constData(), &v6) == 1 && ::inet_ntop(AF_INET6, &v6, form, sizeof form))
        return QString::fromLatin1(form);
    if (::inet_pton(AF_INET, text.constData(), &v4) == 1 && ::inet_ntop(AF_INET, &v4, form, sizeof form))
        return QString::fromLatin1(form);
    QString name = host.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name;
}

struct Identity {
    QString key;   // equal for two names of one radio
    QString radio; // what the name leads to, for the message
};

Identity localIdentity(const QString &name)
{
    const QFileInfo info(name);
    const QString resolved =
        info.exists() ? info.canonicalFilePath() : QDir::cleanPath(info.absoluteFilePath());
    struct stat node {};
    if (::stat(encodeOsName(name).constData(), &node) != 0 || !S_ISCHR(node.st_mode))
        return { QStringLiteral("file:") + resolved, resolved };
    // A pseudo-terminal's number is one devpts instance's: the instance belongs to the key.
    return { QStringLiteral("device:%1:%2:%3")
                 .arg(major(node.st_rdev))
                 .arg(minor(node.st_rdev))
                 .arg(isPseudoTerminalSlave(node.st_rdev) ? quint64(node.st_dev) : 0),
             resolved };
}

Identity identityOf(const PortAddress &port)
{
    switch (port.kind) {
    case PortAddress::Kind::Local:
        break;
    case PortAddress::Kind::Network: {
        const QString where = QStringLiteral("%1:%2").arg(hostKey(port.network.host)).arg(port.network.port);
        return { QStringLiteral("network:") + where, port.network.where() };
    }
    case PortAddress::Kind::Ssh: {
        const SshName &ssh = port.ssh;
        const QString device = QDir::cleanPath(ssh.device);
        // Without a port ssh takes 22, unless its configuration says otherwise: as written.
        return { QStringLiteral("ssh:%1:%2:%3").arg(hostKey(ssh.host)).arg(ssh.port).arg(device),
                 QStringLiteral("%1 on %2").arg(device, ssh.host) };
    }
    }
    return localIdentity(port.name);
}

} // namespace

std::optional<RepeatedPort> repeatedPort(const QList<PortAddress> &ports)
{
    QHash<QString, QPair<int, QString>> seen; // by key: the name's position and what it leads to
    for (int i = 0; i < ports.size(); ++i) {
        const Identity identity = identityOf(ports[i]);
        const auto earlier = seen.constFind(identity.key);
        if (earlier != seen.constEnd())
            return RepeatedPort { earlier->first, i, earlier->second };
        seen.insert(identity.key, { i, identity.radio });
    }
    return std::nullopt;
}
