#include "updateevents.h"

#include <array>
#include <cstring>

namespace {

// One step's row: its id is kept beside the name and kind so that inOrder can check that the row
// sits at the id's own position.
struct StepRow {
    StepId id;
    const char *name;
    LineKind kind;
};

// One row a step, in the enumeration's order.
constexpr std::array kSteps {
    StepRow { StepId::UpdatingFirmware, "updating-firmware", LineKind::Step },
    StepRow { StepId::TryAtCommandMode, "try-at-command-mode", LineKind::Step },
    StepRow { StepId::EnteredAtCommandMode, "entered-at-command-mode", LineKind::Step },
    StepRow { StepId::EnablingBootloader, "enabling-bootloader", LineKind::Step },
    StepRow { StepId::TryBootloaderMode, "try-bootloader-mode", LineKind::Step },
    StepRow { StepId::FileSize, "file-size", LineKind::Step },
    StepRow { StepId::ErasingFlash, "erasing-flash", LineKind::Step },
    StepRow { StepId::FlashErased, "flash-erased", LineKind::Step },
    StepRow { StepId::AddressSet, "address-set", LineKind::Step },
    StepRow { StepId::DownloadingProgram, "downloading-program", LineKind::Step },
    StepRow { StepId::ProgramFlashed, "program-flashed", LineKind::Step },
    StepRow { StepId::CheckingProgram, "checking-program", LineKind::Step },
    StepRow { StepId::ProgramFlashedCorrectly, "program-flashed-correctly", LineKind::Step },
    StepRow { StepId::DeviceReboot, "device-reboot", LineKind::Step },
    StepRow { StepId::Timeout, "timeout", LineKind::Protocol },
    StepRow { StepId::ReadFailed, "read-failed", LineKind::Error },
    StepRow { StepId::NoPortOrFile, "no-port-or-file", LineKind::Error },
    StepRow { StepId::BootloaderNotDetected, "bootloader-not-detected", LineKind::Error },
    StepRow { StepId::NoRadioDetected, "no-radio-detected", LineKind::Error },
    StepRow { StepId::EraseFailed, "erase-failed", LineKind::Error },
    StepRow { StepId::AddressFailed, "address-failed", LineKind::Error },
    StepRow { StepId::WriteFailed, "write-failed", LineKind::Error },
    StepRow { StepId::ReadBackByte, "read-back-byte", LineKind::Detail },
    StepRow { StepId::ImageByte, "image-byte", LineKind::Detail },
    StepRow { StepId::ByteErrorDetected, "byte-error-detected", LineKind::Error },
    StepRow { StepId::ByteOffset, "byte-offset", LineKind::Detail },
    StepRow { StepId::FirmwareFile, "firmware-file", LineKind::Step },
    StepRow { StepId::ImageAnnouncement, "image-announcement", LineKind::Step },
    StepRow { StepId::FileRefused, "file-refused", LineKind::Error },
    StepRow { StepId::FileRefusedDetail, "file-refused-detail", LineKind::Error },
    StepRow { StepId::FileEmpty, "file-empty", LineKind::Error },
    StepRow { StepId::StoppedBeforeErase, "stopped-before-erase", LineKind::Error },
    StepRow { StepId::StoppedDuringVerify, "stopped-during-verify", LineKind::Error },
    StepRow { StepId::ComparingFlash, "comparing-flash", LineKind::Step },
    StepRow { StepId::FlashDiffersAt, "flash-differs-at", LineKind::Step },
    StepRow { StepId::AlreadyHoldsImage, "already-holds-image", LineKind::Step },
    StepRow { StepId::HoldsImage, "holds-image", LineKind::Step },
    StepRow { StepId::FlashUnreadableAt, "flash-unreadable-at", LineKind::Error },
    StepRow { StepId::ReadingTheFlash, "reading-the-flash", LineKind::Step },
    StepRow { StepId::ConnectFirst, "connect-first", LineKind::Error },
    StepRow { StepId::ReadingFlashBytes, "reading-flash-bytes", LineKind::Step },
    StepRow { StepId::CopyStopped, "copy-stopped", LineKind::Error },
    StepRow { StepId::CopyFailed, "copy-failed", LineKind::Error },
    StepRow { StepId::CopyNotWritten, "copy-not-written", LineKind::Error },
    StepRow { StepId::CopyWritten, "copy-written", LineKind::Step },
    StepRow { StepId::NoBackup, "no-backup", LineKind::Error },
    StepRow { StepId::AttemptFailed, "attempt-failed", LineKind::Step },
    StepRow { StepId::NextAttempt, "next-attempt", LineKind::Step },
    StepRow { StepId::StoppedBeforeAttempt, "stopped-before-attempt", LineKind::Error },
    StepRow { StepId::BackupKept, "backup-kept", LineKind::Step },
    StepRow { StepId::UnexpectedReply, "unexpected-reply", LineKind::Protocol },
};

// True only when row k holds the step whose enumerator value is k; a row left out, doubled or
// moved makes it false.
constexpr bool inOrder()
{
    for (std::size_t k = 0; k < kSteps.size(); ++k)
        if (kSteps[k].id != StepId(k))
            return false;
    return true;
}
// The row-order check, together with the last row being UnexpectedReply, means every step up to
// UnexpectedReply has its row; a build with a gap or a swap fails here rather than naming the
// wrong step at run time.
static_assert(inOrder() && kSteps.back().id == StepId::UnexpectedReply, "one row a step, in order");

const StepRow &row(StepId id)
{
    // at() throws std::out_of_range for a value past the table, such as an integer cast to StepId
    // beyond UnexpectedReply.
    return kSteps.at(std::size_t(id));
}

// Indexed by UpdatePhase's value: Opening is 0 and gives "opening", Reading is 6 and gives
// "reading".
constexpr std::array<const char *, 7> kPhases { "opening", "contacting", "waiting-for-bootloader",
                                                "erasing", "writing",    "verifying",
                                                "reading" };
// Indexed by UpdatePass's value: Write 0 "write", Verify 1 "verify", Read 2 "read".
constexpr std::array<const char *, 3> kPasses { "write", "verify", "read" };

// Gives the enumerator whose index in `names` holds `name`, matched exactly and case for case with
// strcmp; "Writing" finds nothing and gives no value.
template <typename Enum, std::size_t N>
std::optional<Enum> fromName(const std::array<const char *, N> &names, const QString &name)
{
    // The table names are Latin-1 C strings, so the wanted name is converted once before the scan.
    const QByteArray wanted = name.toLatin1();
    for (std::size_t k = 0; k < N; ++k)
        if (std::strcmp(names[k], wanted.constData()) == 0)
            return Enum(k);
    return std::nullopt;
}

} // namespace

LineKind stepKind(StepId id)
{
    return row(id).kind;
}

const char *stepName(StepId id)
{
    return row(id).name;
}

// Scans the rows rather than indexing them and returns the matching row's id; a name that is not
// in the table, the empty name included, gives no value.
std::optional<StepId> stepFromName(const QString &name)
{
    const QByteArray wanted = name.toLatin1();
    for (const StepRow &r : kSteps)
        if (std::strcmp(r.name, wanted.constData()) == 0)
            return r.id;
    return std::nullopt;
}

const char *phaseName(UpdatePhase phase)
{
    // Like row(), at() throws for a phase value outside the seven names.
    return kPhases.at(std::size_t(phase));
}

std::optional<UpdatePhase> phaseFromName(const QString &name)
{
    return fromName<UpdatePhase>(kPhases, name);
}

const char *passName(UpdatePass pass)
{
    return kPasses.at(std::size_t(pass));
}

std::optional<UpdatePass> passFromName(const QString &name)
{
    return fromName<UpdatePass>(kPasses, name);
}
