// The network name parser: a name it takes is exactly its scheme, its host and its port written
// back (so nothing was skipped, trimmed or read loosely), with a port of 1 to 65535 and a host
// without spaces; a name it refuses says so in the usual words. An ssh:// name it takes is exactly
// its parts written back, none of which ssh could read as an option, and its device path quoted
// for a shell comes back unquoted as it was.
#include "serial/portname.h"

#include <cstdint>
#include <cstdlib>

namespace {

void checkSshName(const QString &name)
{
    const SshName parsed = parseSshName(name);
    if (!parsed.ok()) {
        if (!parsed.error.startsWith(QLatin1String("not a remote port: ")))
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
    if (isSshName(name)) {
        checkSshName(name);
        return 0;
    }
    const NetworkScheme *scheme = networkSchemeOf(name);
    const NetworkName parsed = parseNetworkName(name);
    if (!parsed.ok()) {
        if (!parsed.error.startsWith(QLatin1String("not a network port: ")))
            std::abort();
        return 0;
    }
    if (!scheme || parsed.protocol != scheme->protocol)
        std::abort();
    if (QLatin1String(scheme->prefix) + parsed.where() != name)
        std::abort();
    if (parsed.port < 1 || parsed.host.isEmpty())
        std::abort();
    for (const QChar c : parsed.host)
        if (c.isSpace() || c == QLatin1Char('[') || c == QLatin1Char(']'))
            std::abort();
    // Taken again, it reads the same.
    const NetworkName again = parseNetworkName(QLatin1String(scheme->prefix) + parsed.where());
    if (!again.ok() || again.host != parsed.host || again.port != parsed.port)
        std::abort();
    return 0;
}
