#include "remotefailure.h"

#include <array>

namespace {

constexpr std::array<const char *, 19> kKinds {
    "no-channels",   "ssh-missing",    "ssh-not-started", "host-key-changed", "host-key-unknown",
    "login-refused", "no-such-host",   "unreachable",     "ssh-failed",       "command-missing",
    "too-old",       "other-protocol", "ended-early",     "connection-lost",  "request-refused",
    "image-damaged", "copy-damaged",   "doctor-stopped",  "doctor-ended",
};
// The build fails if a kind is added after DoctorEnded without a name here, because the table is
// indexed by the kind's number.
static_assert(int(RemoteFailure::Kind::DoctorEnded) + 1 == int(kKinds.size()), "a name a kind");

} // namespace

const char *remoteFailureKindName(RemoteFailure::Kind kind)
{
    const auto k = std::size_t(kind);
    return k < kKinds.size() ? kKinds[k] : "";
}

std::optional<RemoteFailure::Kind> remoteFailureKindFromName(const QString &name)
{
    for (std::size_t k = 0; k < kKinds.size(); ++k)
        if (name == QLatin1String(kKinds[k]))
            return RemoteFailure::Kind(k);
    return std::nullopt;
}
