/*
 * Maps each UpdateMode to its stable name and back, by the mode's position in one table of names.
 */
#include "updatemode.h"

#include <array>

namespace {

constexpr std::array<const char *, 4> kModes { "update", "verify-only", "skip-identical", "read" };
static_assert(std::size_t(UpdateMode::Read) + 1 == kModes.size(), "a name a mode");

} // namespace

QString modeName(UpdateMode mode)
{
    // A value outside the table makes at() throw std::out_of_range.
    return QString::fromLatin1(kModes.at(std::size_t(mode)));
}

std::optional<UpdateMode> modeFromName(const QString &name)
{
    for (std::size_t k = 0; k < kModes.size(); ++k)
        if (name == QLatin1String(kModes[k]))
            return UpdateMode(k);
    return std::nullopt;
}
