// The port name parser: a name without a scheme is a local device, taken as it is. A network
// name it takes is exactly its scheme, its host and its port written back (so nothing was
// skipped, trimmed or read loosely), with a port of 1 to 65535 and a host without spaces; a name
// it refuses says so in the usual words. An ssh:// name it takes is exactly its parts written
// back, none of which ssh could read as an option, and its device path quoted for a shell comes
// back unquoted as it was.
#include "serial/portname.h"
#include "words/portwords.h"

#include <cstdint>
#include <cstdlib>

namespace {

void checkSshName(const QString &name)
{
    const SshName parsed = parseSshName(name);
    if (!parsed.ok()) {
        if (parsed.error.form != PortKind::Ssh ||
            !portNameErrorText(parsed.error).startsWith(QLatin1String("not a remote port: ")))
            std::abort();
        return;
    }
    if (parsed.host.isEmpty() || parsed.host.startsWith(QLatin1Char('-')) ||
        parsed.user.startsWith(QLatin1Char('-')) || !parsed.device.startsWith(QLatin1Char('/')))
        std::abort();
    const QString host = parsed.host.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + parsed.host + QLatin1Char(']')
                             : parsed.host;
    const QString written =
        QLatin1String("ssh://") + (parsed.user.isEmpty() ? QString() : parsed.user + QLatin1Char('@')) +
        host + (parsed.port ? QLatin1Char(':') + QString::number(parsed.port) : QString()) + parsed.device;
    if (written != name)
        std::abort();
    for (const QChar c : parsed.device)
        if (c.category() == QChar::Other_Control)
            std::abort();
    QString word = parsed.quotedDevice();
    if (!word.startsWith(QLatin1Char('\'')) || !word.endsWith(QLatin1Char('\'')))
        std::abort();
    word = word.mid(1, word.size() - 2).replace(QLatin1String("'\\''"), QLatin1String("'"));
    if (word != parsed.device)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size > 4096)
        return 0;
    const QString name = QString::fromUtf8(reinterpret_cast<const char *>(input), int(size));
    const PortAddress address = parsePortAddress(name);
    if (address.name != name)
        std::abort();
    if (address.isLocal()) {
        // No scheme: taken as it is, never refused.
        if (!address.ok() || qstrlen(address.scheme().prefix) != 0 || !address.scheme().localDevice())
            std::abort();
        return 0;
    }
    const QString scheme = QString::fromLatin1(address.scheme().prefix);
    if (!name.startsWith(scheme) || address.scheme().kind != address.kind)
        std::abort();
    if (address.isSsh()) {
        if (address.error != address.ssh.error)
            std::abort();
        checkSshName(name);
        return 0;
    }
    const NetworkName &parsed = address.network;
    if (address.error != parsed.error)
        std::abort();
    if (!parsed.ok()) {
        if (parsed.error.form != PortKind::Network ||
            !portNameErrorText(parsed.error).startsWith(QLatin1String("not a network port: ")))
            std::abort();
        return 0;
    }
    if (parsed.protocol !=
        (scheme == QLatin1String("rfc2217://") ? NetworkProtocol::Rfc2217 : NetworkProtocol::Raw))
        std::abort();
    if (scheme + parsed.where() != name)
        std::abort();
    if (parsed.port < 1 || parsed.host.isEmpty())
        std::abort();
    for (const QChar c : parsed.host)
        if (c.isSpace() || c == QLatin1Char('[') || c == QLatin1Char(']'))
            std::abort();
    // Taken again, it reads the same.
    const PortAddress again = parsePortAddress(scheme + parsed.where());
    if (!again.ok() || again.network.host != parsed.host || again.network.port != parsed.port)
        std::abort();
    return 0;
}
