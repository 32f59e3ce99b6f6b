/*
 * Gives each outcome kind, stage and path, and the radio state derived from an outcome, a stable
 * name by its position in a table, and finds the value back from a name. It also works out, from
 * an outcome's flags alone, where the update left the radio and whether any radio answered.
 */
#include "updateoutcome.h"

#include <array>

namespace {

constexpr std::array<const char *, 8> kKinds {
    "verified", "refused-file", "port-unavailable", "no-radio",
    "failed",   "mismatch",     "stopped",          "device-error"
};
constexpr std::array<const char *, 10> kStages { "open",  "setup",  "bootloader", "erase",   "address",
                                                 "write", "verify", "reboot",     "compare", "read" };
constexpr std::array<const char *, 3> kPaths { "none", "at-firmware", "bootloader" };
constexpr std::array<const char *, 5> kStates { "untouched", "erased", "restarted", "bootloader", "unknown" };

static_assert(int(UpdateOutcome::Kind::DeviceError) + 1 == int(kKinds.size()), "a name a kind");
static_assert(int(UpdateOutcome::Stage::Read) + 1 == int(kStages.size()), "a name a stage");
static_assert(int(RadioState::Unknown) + 1 == int(kStates.size()), "a name a state");

template <std::size_t N> QString nameOf(const std::array<const char *, N> &names, int value)
{
    // A value outside the table, such as a cast from a stray integer, gives an empty string rather
    // than a read past the end.
    return value >= 0 && std::size_t(value) < N ? QString::fromLatin1(names[std::size_t(value)]) : QString();
}

template <typename Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<const char *, N> &names, const QString &name)
{
    // Exact, case-sensitive match: the index of the equal name is the enum value; an unknown name
    // gives nothing.
    for (std::size_t k = 0; k < N; ++k)
        if (name == QLatin1String(names[k]))
            return Enum(k);
    return std::nullopt;
}

} // namespace

QString kindName(UpdateOutcome::Kind kind)
{
    return nameOf(kKinds, int(kind));
}

std::optional<UpdateOutcome::Kind> kindFromName(const QString &name)
{
    return fromName<UpdateOutcome::Kind>(kKinds, name);
}

QString stageName(UpdateOutcome::Stage stage)
{
    return nameOf(kStages, int(stage));
}

std::optional<UpdateOutcome::Stage> stageFromName(const QString &name)
{
    return fromName<UpdateOutcome::Stage>(kStages, name);
}

QString pathName(UpdateOutcome::Path path)
{
    return nameOf(kPaths, int(path));
}

std::optional<UpdateOutcome::Path> pathFromName(const QString &name)
{
    return fromName<UpdateOutcome::Path>(kPaths, name);
}

QString radioStateName(const UpdateOutcome &outcome)
{
    return nameOf(kStates, int(radioState(outcome)));
}

RadioState radioState(const UpdateOutcome &outcome)
{
    // Checked first: a lost connection gives Unknown whatever the other flags say.
    if (outcome.stateUnknown)
        return RadioState::Unknown;
    // Restarted only when the bootloader was reached through the AT firmware and the kind stayed
    // Verified; a verified outcome with path Bootloader, or any other kind, counts as waiting in
    // its bootloader.
    if (outcome.verified)
        return outcome.path == UpdateOutcome::Path::AtFirmware &&
                       outcome.kind == UpdateOutcome::Kind::Verified
                   ? RadioState::VerifiedRestarted
                   : RadioState::VerifiedInBootloader;
    return outcome.flashErased ? RadioState::ErasedInBootloader : RadioState::Untouched;
}

bool reachedRadio(const UpdateOutcome &outcome)
{
    // Either flag alone counts as reached, whatever the stage or kind.
    if (outcome.reached || outcome.flashErased)
        return true;
    // Otherwise any ending past Open and Setup counts, except NoRadio: Failed at Bootloader gives
    // true, PortUnavailable at Open false.
    return outcome.stage != UpdateOutcome::Stage::Open && outcome.stage != UpdateOutcome::Stage::Setup &&
           outcome.kind != UpdateOutcome::Kind::NoRadio;
}
