// The network name parser: a name it takes is exactly its scheme, its host and its port written
// back (so nothing was skipped, trimmed or read loosely), with a port of 1 to 65535 and a host
// without spaces; a name it refuses says so in the usual words.
#include "serial/portname.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size > 4096)
        return 0;
    const QString name = QString::fromUtf8(reinterpret_cast<const char *>(input), int(size));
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
