/*
 * Turns an update's events and its outcome into the sentences each front end shows, as string
 * functions that keep no state of their own. A live event goes through eventLine, which picks
 * stepText for a Step and the Nagle notice for a Notice. An update's ending goes through
 * endingLines, which puts outcomeErrorLines' error lines before radioStateLine's one line about
 * the radio. failureReason and failureDescription pick a failure's words from the first of remote
 * failure, escaped failure and port failure that is present, and several other functions reuse
 * failureReason. The status-bar, progress-bar and row words read the same outcome fields (kind,
 * stage, written, flashErased, unchanged), so a change to how one of them is read should be made
 * in each function that reads it.
 */
#include "words.h"

#include "imagewords.h"
#include "portwords.h"
#include "remotewords.h"

#include <type_traits>

namespace {

using Kind = UpdateOutcome::Kind;
using Stage = UpdateOutcome::Stage;

// 0xF7 as "F7".
QString hexByte(int byte)
{
    // QString::number gives lower-case hex with no padding, so 10 becomes "a", then "A", then
    // "0A". rightJustified pads but never truncates, so a value above 0xFF keeps all its digits.
    return QString::number(byte, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

// Line counts as a window front end because orvik-line's rows use the window's words. Terminal,
// Json and Record get false.
bool window(FrontEnd to)
{
    return to == FrontEnd::Window || to == FrontEnd::Line;
}

// What the user does to try again, in the front end's terms.
QString again(FrontEnd to)
{
    // Line must be tested before window(), because window() is also true for Line and would give
    // it "press Update".
    if (to == FrontEnd::Line)
        return QStringLiteral("unplug it and plug it in again while the line runs");
    return window(to) ? QStringLiteral("press Update") : QStringLiteral("run orvik-flash again");
}

// The phase the user saw when the stop was noticed. The first address setting follows the
// erase, so a stop seen there came during the erase; the second begins the verify.
const char *stoppedPhase(const UpdateOutcome &outcome)
{
    // A stop seen at Address is placed by whether the image was written: false gives "erase", true
    // gives "verify". Write gives "write", and every other stage, Verify included, falls to
    // "verify".
    switch (outcome.stage) {
    case Stage::Address:
        return outcome.written ? "verify" : "erase";
    case Stage::Write:
        return "write";
    default:
        return "verify";
    }
}

// The window's words for where an update ended.
const char *stageWords(Stage stage)
{
    // Each Stage enumerator has its phrase here. The return after the switch only covers a value
    // outside the enumerators.
    switch (stage) {
    case Stage::Open:
        return "opening the port";
    case Stage::Setup:
        return "starting";
    case Stage::Bootloader:
        return "reaching the bootloader";
    case Stage::Erase:
        return "erasing";
    case Stage::Compare:
        return "comparing the flash";
    case Stage::Read:
        return "reading the flash";
    case Stage::Address:
        return "setting the address";
    case Stage::Write:
        return "writing";
    case Stage::Verify:
        return "verifying";
    case Stage::Reboot:
        return "restarting the radio";
    }
    // Reached only for a Stage value that none of the cases name.
    return "updating";
}

QString heldBackNotice(const Notice &notice)
{
    // The accepter to suggest depends on whether the connection spoke RFC 2217 (telnet). With port
    // 3333 and no rfc2217 it reads "tcp(nodelay),3333". notice.text names the server in the first
    // sentence.
    const QString accepter = notice.rfc2217
                                 ? QStringLiteral("telnet(rfc2217),tcp(nodelay),%1").arg(notice.port)
                                 : QStringLiteral("tcp(nodelay),%1").arg(notice.port);
    // Nothing here knows what answers at that address: ser2net itself, or a relay in front of it
    // (an ssh tunnel) whose port is no port of ser2net's.
    return QStringLiteral(
               "Note: replies from the server at %1 come in parts held back by Nagle's algorithm "
               "(in that server or one behind it), which slows every exchange. If it is ser2net, "
               "write that connection's accepter as \"accepter: %2\"; if it relays to ser2net (an "
               "ssh tunnel, say), write nodelay in ser2net's accepter there, with the port ser2net "
               "listens on.")
        .arg(notice.text, accepter);
}

} // namespace

// Every front end gets the same words here, so `to` is ignored; the cast keeps the compiler from
// warning about it. Numbers come in n0 and n1, and a file name comes in text.
QString stepText(const Step &step, FrontEnd to)
{
    (void)to;
    // The switch names every StepId. An id outside them falls through to the empty string at the
    // end.
    switch (step.id) {
    case StepId::UpdatingFirmware:
        return QStringLiteral("Updating firmware...");
    case StepId::TryAtCommandMode:
        return QStringLiteral("Try AT Command mode");
    case StepId::EnteredAtCommandMode:
        return QStringLiteral("Entered AT Command mode");
    case StepId::EnablingBootloader:
        return QStringLiteral("Enabling bootlader");
    case StepId::TryBootloaderMode:
        return QStringLiteral("Try bootloader mode");
    case StepId::FileSize:
        return QStringLiteral("File size: %1 bytes").arg(step.n0);
    case StepId::ErasingFlash:
        return QStringLiteral("Erasing flash...");
    case StepId::FlashErased:
        return QStringLiteral("Flash erased");
    case StepId::AddressSet:
        return QStringLiteral("Address set");
    case StepId::DownloadingProgram:
        return QStringLiteral("Downloading program...");
    case StepId::ProgramFlashed:
        return QStringLiteral("Program flashed!");
    case StepId::CheckingProgram:
        return QStringLiteral("Checking program...");
    case StepId::ProgramFlashedCorrectly:
        return QStringLiteral("Program flashed correctly!");
    case StepId::DeviceReboot:
        return QStringLiteral("Device reboot");
    case StepId::Timeout:
        return QStringLiteral("Timeout");
    case StepId::ReadFailed:
        return QStringLiteral("Error");
    case StepId::NoPortOrFile:
        return QStringLiteral("Error. Connect to serial port and select a file first");
    case StepId::BootloaderNotDetected:
        return QStringLiteral("Error. Bootloader not detected");
    case StepId::NoRadioDetected:
        return QStringLiteral("Error. No Orvik Quorvel Telemetry radio detected.");
    case StepId::EraseFailed:
        return QStringLiteral("Error. Could not erase flash.");
    case StepId::AddressFailed:
        return QStringLiteral("Error while setting memory address");
    case StepId::WriteFailed:
        return QStringLiteral("Error while flashing");
    case StepId::ReadBackByte:
        return QStringLiteral("data_in: %1").arg(step.n0);
    case StepId::ImageByte:
        return QStringLiteral("fileData[%1]: %2").arg(step.n0).arg(step.n1);
    case StepId::ByteErrorDetected:
        return QStringLiteral("Byte error detected!");
    case StepId::ByteOffset:
        // A negative n0 means there is no offset: -1 gives "Offset: none", and 0 gives "Offset:
        // 0".
        return step.n0 >= 0 ? QStringLiteral("Offset: %1").arg(step.n0) : QStringLiteral("Offset: none");
    case StepId::FirmwareFile:
        // The file's name, format, size and data go to imagewords, which words the firmware file
        // line.
        return firmwareFileLine(step.text, step.format, step.n0, step.data);
    case StepId::ImageAnnouncement:
        return imageAnnouncement(step.format, step.n0, quint64(step.n1));
    case StepId::FileRefused:
        // A refusal step with no imageError yields an empty string rather than a line.
        return step.imageError ? imageErrorLine(*step.imageError) : QString();
    case StepId::FileRefusedDetail:
        return step.imageError ? imageErrorDetail(*step.imageError) : QString();
    case StepId::FileEmpty:
        return QStringLiteral("Error. The firmware file is empty");
    case StepId::StoppedBeforeErase:
        return QStringLiteral("Error. Update stopped before the flash was erased");
    case StepId::StoppedDuringVerify:
        return QStringLiteral("Error. The update was stopped on request during the verify");
    case StepId::ComparingFlash:
        return QStringLiteral("Comparing the radio's flash with the image...");
    case StepId::FlashDiffersAt:
        return QStringLiteral("The radio's flash differs from the image at byte %1").arg(step.n0);
    case StepId::AlreadyHoldsImage:
        return QStringLiteral("The radio already holds this image");
    case StepId::HoldsImage:
        return QStringLiteral("The radio holds this image");
    case StepId::FlashUnreadableAt:
        return QStringLiteral("Error. Could not read the radio's flash at byte %1").arg(step.n0);
    case StepId::ReadingTheFlash:
        return QStringLiteral("Reading the radio's flash...");
    case StepId::ConnectFirst:
        return QStringLiteral("Error. Connect to serial port first");
    case StepId::ReadingFlashBytes:
        return QStringLiteral("Reading %1 bytes of the radio's flash...").arg(step.n0);
    case StepId::CopyStopped:
        return QStringLiteral("Error. The read was stopped: nothing was written to %1").arg(step.text);
    case StepId::CopyFailed:
        return QStringLiteral("Error. The read failed: nothing was written to %1").arg(step.text);
    case StepId::CopyNotWritten:
        // The copy problem's own wording is used when the step carries one. Otherwise the file
        // name in text gives the generic "nothing was written to" sentence, still behind "Error.
        // ".
        return QStringLiteral("Error. %1")
            .arg(step.copyProblem ? copyProblemText(*step.copyProblem)
                                  : QStringLiteral("nothing was written to %1").arg(step.text));
    case StepId::CopyWritten:
        return QStringLiteral("Read %1 bytes into %2").arg(step.n0).arg(step.text);
    case StepId::NoBackup:
        return QStringLiteral("Error. No backup of the radio's flash: the update stops before the erase");
    case StepId::AttemptFailed:
        // n0 is the attempt that failed and n1 the number of attempts: 2 and 3 give "Attempt 2 of
        // 3 failed: trying the whole update again in 1 s".
        return QStringLiteral("Attempt %1 of %2 failed: trying the whole update again in 1 s")
            .arg(step.n0)
            .arg(step.n1);
    case StepId::NextAttempt:
        return QStringLiteral("Attempt %1 of %2").arg(step.n0).arg(step.n1);
    case StepId::StoppedBeforeAttempt:
        return QStringLiteral("Error. Update stopped before attempt %1 of %2").arg(step.n0).arg(step.n1);
    case StepId::BackupKept:
        return QStringLiteral("Backup kept: %1 holds the flash as attempt %2 read it")
            .arg(step.text)
            .arg(step.n0);
    case StepId::UnexpectedReply:
        return QStringLiteral("Unexpected reply: not %1 bytes followed by INSYNC, OK").arg(step.n0);
    }
    // Only a StepId outside the enumerators gets here.
    return {};
}

std::optional<ConsoleLine> eventLine(const UpdateEvent &event, FrontEnd to)
{
    // A Step's line kind comes from stepKind(id) and its text from stepText. A Notice is always a
    // LineKind::Notice line. Any other alternative of the event variant has no line, and nullopt
    // tells the caller to show nothing.
    if (const auto *step = std::get_if<Step>(&event))
        return ConsoleLine { stepKind(step->id), stepText(*step, to) };
    if (const auto *notice = std::get_if<Notice>(&event))
        return ConsoleLine { LineKind::Notice, heldBackNotice(*notice) };
    return std::nullopt;
}

QString radioStateLine(const UpdateOutcome &outcome, FrontEnd to)
{
    // What an earlier update left on that port is not this update's to know.
    if (!reachedRadio(outcome))
        return QStringLiteral("This update did not reach the radio.");
    // radioState classifies the outcome. Each case then refines its sentence by kind, path,
    // written, rebootConfirmed and unchanged, and by front end where the next action differs.
    switch (radioState(outcome)) {
    case RadioState::Unknown:
        // Only the terminal-style front ends are offered the --verify-only run. A window can only
        // update again.
        return window(to)
                   ? QStringLiteral("The radio's state is unknown until it is checked: update it "
                                    "again.")
                   : QStringLiteral("The radio's state is unknown until it is checked: run orvik-flash "
                                    "--verify-only, or update it again.");
    case RadioState::Untouched:
        // AT&UPDATE was taken: the radio waits in its bootloader, its firmware intact.
        if (outcome.path == UpdateOutcome::Path::AtFirmware && !outcome.restarted)
            return QStringLiteral("The radio's flash was not erased: it keeps the firmware it had "
                                  "(restart the radio to leave its bootloader).");
        return QStringLiteral("The radio was not changed: it keeps the firmware it had.");
    case RadioState::ErasedInBootloader:
        // The port is closed after a device failure: Update alone would be refused.
        if (outcome.kind == Kind::DeviceError && to == FrontEnd::Line)
            return QStringLiteral("The radio is left in its bootloader with its flash erased and no verified "
                                  "image: plug it in again while the line runs.");
        // For DeviceError on Window the action is "Connect again and press Update". Terminal, Json
        // and Record are told to run orvik-flash again.
        if (outcome.kind == Kind::DeviceError)
            return QStringLiteral("The radio is left in its bootloader with its flash erased and no verified "
                                  "image: once its port is back, %1.")
                .arg(window(to) ? QStringLiteral("Connect again and press Update")
                                : QStringLiteral("run orvik-flash again"));
        // Written whole but not read back: nothing says that a byte differs, nor that none does.
        if (outcome.written && outcome.kind != Kind::VerifyMismatch)
            return QStringLiteral("The radio is left in its bootloader with the new image written but not "
                                  "verified: %1.")
                .arg(again(to));
        // Reached when nothing was written whole, or when the verify found a differing byte; in
        // either case the flash holds no verified image.
        return QStringLiteral("The radio is left in its bootloader with its flash erased and no verified "
                              "image: %1.")
            .arg(again(to));
    case RadioState::VerifiedRestarted:
        // An unconfirmed restart is reported first, whatever unchanged says. unchanged chooses
        // between "this image" (the flash already matched) and "the new image".
        if (!outcome.rebootConfirmed)
            return outcome.unchanged
                       ? QStringLiteral("The radio holds this image, verified and unchanged; the "
                                        "restart was requested; the radio did not confirm it.")
                       : QStringLiteral("The radio holds the new image, verified; the restart "
                                        "was requested; the radio did not confirm it.");
        if (outcome.unchanged)
            return QStringLiteral("The radio holds this image, verified and unchanged, and has been "
                                  "restarted.");
        return QStringLiteral("The radio holds the new image, verified, and has been restarted.");
    case RadioState::VerifiedInBootloader:
        // Here a Verified kind means the radio was found in its bootloader and left there on
        // purpose. Any other kind with a verified image means the restart failed.
        if (outcome.unchanged)
            return outcome.kind == Kind::Verified
                       ? QStringLiteral("The radio holds this image, verified and unchanged; it was "
                                        "found in its bootloader and was not restarted.")
                       : QStringLiteral("The radio holds this image, verified and unchanged, but its "
                                        "restart failed.");
        return outcome.kind == Kind::Verified
                   ? QStringLiteral("The radio holds the new image, verified; it was found in its "
                                    "bootloader and was not restarted.")
                   : QStringLiteral("The radio holds the new image, verified, but its restart failed.");
    }
    return {};
}

QStringList outcomeErrorLines(const UpdateOutcome &outcome, FrontEnd to)
{
    (void)to;
    switch (outcome.kind) {
    case Kind::VerifyMismatch:
        // The offset is written in decimal and the two bytes in two-digit hex. Offset 512,
        // expected 0xF7 and found 0xFF give "at byte 512: expected 0xF7, found 0xFF".
        return { QStringLiteral("Error. The image read back differs from the file at byte %1: "
                                "expected 0x%2, found 0x%3")
                     .arg(outcome.mismatchOffset)
                     .arg(hexByte(outcome.mismatchExpected), hexByte(outcome.mismatchFound)) };
    case Kind::DeviceError:
        return { QStringLiteral("Error. The radio's port failed: %1").arg(failureReason(outcome)) };
    case Kind::PortUnavailable: {
        // As Connect says it: what failed, then why and what to do.
        QString advice = failureReason(outcome);
        // Only the first character is capitalised, and the isEmpty test keeps an empty reason from
        // being indexed. With an empty reason the second entry is an empty string.
        if (!advice.isEmpty())
            advice[0] = advice[0].toUpper();
        return { QStringLiteral("Error. Unable to open port"), advice };
    }
    case Kind::Stopped:
        // The order of these tests matters. A stop at Open is worded first, then an erased-flash
        // stop at Verify adds nothing, and only then does any other erased-flash stop get its
        // phase from stoppedPhase.
        if (outcome.stage == Stage::Open)
            return { QStringLiteral("Error. Update stopped before the radio was addressed") };
        // The verify's read-back says so itself, in place of a byte error it did not find.
        if (outcome.flashErased && outcome.stage == Stage::Verify)
            return {};
        // Before the erase the stop point's own line says it was a stop; after it, the lines
        // are those of a failure at that point, and would read as a fault of the radio.
        if (outcome.flashErased)
            return { QStringLiteral("Error. The update was stopped on request during the %1")
                         .arg(QLatin1String(stoppedPhase(outcome))) };
        // A stop before the erase, past Open, adds no line.
        return {};
    case Kind::NoRadio:
        // NoRadio adds advice only, with no "Error. " prefix, after the update's own error line.
        return { QStringLiteral("Check that this is the radio's port, that the radio is powered and its "
                                "cable plugged in, and that its serial speed is 115200 baud.") };
    case Kind::Failed:
        // A failure that escaped the sequence (out of memory, say) printed nothing of its own.
        if (const QString reason = failureReason(outcome); !reason.isEmpty())
            return { QStringLiteral("Error. The update failed: %1").arg(reason) };
        return {};
    // Verified, RefusedFile and any other kind add no error line.
    default:
        return {};
    }
}

// Every error line comes first as LineKind::Error. The list always ends with exactly one
// LineKind::Outcome line from radioStateLine.
QList<ConsoleLine> endingLines(const UpdateOutcome &outcome, FrontEnd to)
{
    QList<ConsoleLine> lines;
    for (const QString &text : outcomeErrorLines(outcome, to))
        lines.append({ LineKind::Error, text });
    lines.append({ LineKind::Outcome, radioStateLine(outcome, to) });
    return lines;
}

QString failureReason(const UpdateOutcome &outcome)
{
    // The sources are tried in a fixed order: remote failure, escaped failure, then the port
    // failure. An outcome carrying both a remote and a port failure is described by the remote
    // one.
    if (outcome.remoteFailure)
        return remoteFailureText(*outcome.remoteFailure);
    if (outcome.escaped)
        return escapedFailureText(*outcome.escaped);
    // With no port failure the outcome's own reason is used, which may be empty.
    if (!outcome.portFailure)
        return outcome.reason;
    // A port failure means different things by kind: opening advice when the port never opened,
    // and the serial error's reason when it failed later.
    if (outcome.kind == Kind::PortUnavailable)
        return openFailureAdvice(*outcome.portFailure);
    return serialErrorReason(*outcome.portFailure);
}

QString failureDescription(const UpdateOutcome &outcome)
{
    // The precedence is the same as failureReason's. It yields the detailed forms (remote detail,
    // the serial error line, the outcome's description), and a port failure is not split by kind.
    if (outcome.remoteFailure)
        return remoteFailureDetail(*outcome.remoteFailure);
    if (outcome.escaped)
        return escapedFailureText(*outcome.escaped);
    return outcome.portFailure ? serialErrorLine(*outcome.portFailure) : outcome.description;
}

QString outcomeText(const UpdateOutcome &outcome)
{
    switch (outcome.kind) {
    case Kind::Verified:
        // A bytesRead of zero or more reports the run as "read", before unchanged is looked at.
        if (outcome.bytesRead >= 0)
            return QStringLiteral("read");
        return outcome.unchanged ? QStringLiteral("identical") : QStringLiteral("verified");
    case Kind::RefusedFile:
    // A refused file and a general failure share one form, told apart only by the stage named.
    case Kind::Failed:
        return QStringLiteral("failed (%1)").arg(stageName(outcome.stage));
    case Kind::NoRadio:
        return QStringLiteral("failed (bootloader): no radio detected");
    case Kind::VerifyMismatch:
        return QStringLiteral("failed (verify): byte %1 differs").arg(outcome.mismatchOffset);
    case Kind::PortUnavailable:
        return QStringLiteral("port unavailable: %1").arg(failureReason(outcome));
    case Kind::Stopped:
        if (outcome.stage == Stage::Open)
            return QStringLiteral("stopped before the radio was addressed");
        // A stop after the erase names its stage. One before it names none, since the radio is
        // unchanged.
        return outcome.flashErased ? QStringLiteral("stopped (%1)").arg(stageName(outcome.stage))
                                   : QStringLiteral("stopped before the erase");
    case Kind::DeviceError:
        return QStringLiteral("device error (%1): %2").arg(stageName(outcome.stage), failureReason(outcome));
    }
    // Reached only for a Kind value that none of the cases name.
    return {};
}

QString outcomeStatus(const UpdateOutcome &outcome)
{
    switch (outcome.kind) {
    case Kind::Verified:
        return QStringLiteral("Update verified");
    case Kind::RefusedFile:
        return QStringLiteral("Update not started: check the port and the file");
    case Kind::PortUnavailable:
        return QStringLiteral("Update failed: the port would not open");
    case Kind::NoRadio:
        return QStringLiteral("Update failed: no radio answered");
    case Kind::Failed:
        // stageWords completes the sentence: a Failed outcome at Stage::Erase reads "Update failed
        // while erasing".
        return QStringLiteral("Update failed while %1").arg(QLatin1String(stageWords(outcome.stage)));
    case Kind::VerifyMismatch:
        return QStringLiteral("Update failed: the image read back differs at byte %1")
            .arg(outcome.mismatchOffset);
    case Kind::Stopped:
        return outcome.flashErased ? QStringLiteral("Update stopped: the flash is erased")
                                   : QStringLiteral("Update stopped: the radio is unchanged");
    case Kind::DeviceError:
        return QStringLiteral("Update failed: the radio's port failed");
    }
    return {};
}

QString outcomeBarWords(const UpdateOutcome &outcome, int percentShown, bool barWasBusy)
{
    switch (outcome.kind) {
    case Kind::Verified:
        return QStringLiteral("Verified");
    case Kind::Stopped:
        return QStringLiteral("Stopped");
    case Kind::RefusedFile:
    case Kind::PortUnavailable:
        return QStringLiteral("Not started");
    case Kind::NoRadio:
        return QStringLiteral("No radio answered");
    // Failed, VerifyMismatch and DeviceError all land here, worded by stage.
    default: {
        QString words = QStringLiteral("Failed while %1").arg(QLatin1String(stageWords(outcome.stage)));
        // Only the Write, Verify and Compare passes move the bar through percentages. When the bar
        // was busy it showed no percentage, so none is quoted. A DeviceError at Write with 42
        // shown and the bar not busy reads "Failed while writing at 42%".
        const bool inPass = outcome.stage == Stage::Write || outcome.stage == Stage::Verify ||
                            outcome.stage == Stage::Compare;
        if (inPass && !barWasBusy)
            words += QStringLiteral(" at %1%").arg(percentShown);
        return words;
    }
    }
}

QString leftAs(const UpdateOutcome &outcome)
{
    // These are the same branches as radioStateLine, shortened to follow "left it". They are kept
    // on the same fields, so the two texts agree.
    switch (radioState(outcome)) {
    case RadioState::Untouched:
        // An AT-mode update that was not restarted leaves the radio in its bootloader even though
        // nothing was erased.
        return outcome.path == UpdateOutcome::Path::AtFirmware && !outcome.restarted
                   ? QStringLiteral("in its bootloader with the firmware it had")
                   : QStringLiteral("with the firmware it had");
    case RadioState::ErasedInBootloader:
        // A radio written whole is only called unverified when no differing byte was found. A
        // mismatch reads as an erased flash.
        return outcome.written && outcome.kind != Kind::VerifyMismatch
                   ? QStringLiteral("in its bootloader with the new image written but not verified")
                   : QStringLiteral("in its bootloader with its flash erased");
    case RadioState::VerifiedRestarted:
        return outcome.rebootConfirmed
                   ? QStringLiteral("with a verified image, restarted")
                   : QStringLiteral("with a verified image; its restart was requested, not confirmed");
    case RadioState::VerifiedInBootloader:
        // A Verified kind here means the radio was found in its bootloader and left there. Any
        // other kind means its restart failed.
        return outcome.kind == Kind::Verified ? QStringLiteral("with a verified image, in its bootloader")
                                              : QStringLiteral("with a verified image; its restart failed");
    case RadioState::Unknown:
        return QStringLiteral("in a state nobody has checked since its connection was lost");
    }
    return {};
}

QString phaseStatus(UpdatePhase phase)
{
    switch (phase) {
    case UpdatePhase::Opening:
        return QStringLiteral("Opening the port");
    case UpdatePhase::Contacting:
        return QStringLiteral("Looking for the radio");
    case UpdatePhase::WaitingForBootloader:
        return QStringLiteral("Waiting for the bootloader");
    case UpdatePhase::Erasing:
        return QStringLiteral("Erasing the flash");
    case UpdatePhase::Writing:
        return QStringLiteral("Writing the image");
    case UpdatePhase::Verifying:
        return QStringLiteral("Verifying the image");
    case UpdatePhase::Reading:
        return QStringLiteral("Reading the flash");
    }
    return {};
}

QString phaseBarWords(UpdatePhase phase)
{
    // Only opening, contacting and erasing have bar words. Every other phase, the wait, writing,
    // verifying and reading included, gets an empty string.
    switch (phase) {
    case UpdatePhase::Opening:
        return QStringLiteral("Opening the port\u2026");
    case UpdatePhase::Contacting:
        return QStringLiteral("Looking for the radio\u2026");
    case UpdatePhase::Erasing:
        return QStringLiteral("Erasing\u2026");
    default:
        return {};
    }
}

QString passWords(UpdatePass pass)
{
    switch (pass) {
    case UpdatePass::Write:
        return QStringLiteral("Writing");
    case UpdatePass::Verify:
        return QStringLiteral("Verifying");
    case UpdatePass::Read:
        return QStringLiteral("Reading");
    }
    return {};
}

QString failureLine(const UpdateOutcome &outcome, const QString &lastError)
{
    // A verified image has no failure, so its row gets no failure line.
    if (outcome.kind == Kind::Verified)
        return {};
    // The opening's two lines in one: what failed, then why and what to do.
    if (outcome.kind == Kind::PortUnavailable)
        return outcome.reason.isEmpty()
                   ? QStringLiteral("Error. Unable to open port")
                   : QStringLiteral("Error. Unable to open port: %1").arg(outcome.reason);
    // The update's own line says it; the outcome's adds what to check.
    if (outcome.kind == Kind::NoRadio && !lastError.isEmpty())
        return lastError;
    // The Line words are used, and only the first line is kept. For a stop before the erase past
    // Open the list is empty, so lastError is tried, then the status sentence.
    const QStringList lines = outcomeErrorLines(outcome, FrontEnd::Line);
    if (!lines.isEmpty())
        return lines.first();
    if (!lastError.isEmpty())
        return lastError;
    // An example of this last fallback: a stop before the erase with no error line yields "Update
    // stopped: the radio is unchanged".
    return outcomeStatus(outcome);
}

namespace {

// "1 radio", "3 radios".
QString radios(int n)
{
    // Only exactly 1 is singular, so 0 gives "0 radios".
    return n == 1 ? QStringLiteral("1 radio") : QStringLiteral("%1 radios").arg(n);
}

} // namespace

QString lineStopQuestion(const RunningUpdates &running)
{
    // The total sums all four counts, and it sets the singular or plural of the opening question.
    const int all = running.notErased + running.inBootloader + running.erased + running.verified;
    // Each nonzero count adds one sentence, singular for 1 and plural otherwise. The sentences are
    // joined with spaces into the middle paragraph.
    QStringList now;
    if (running.notErased > 0)
        now << (running.notErased == 1
                    ? QStringLiteral("1 radio's flash has not been erased yet: its update stops before the "
                                     "erase, and the radio keeps the firmware it had (if it is being "
                                     "switched to its bootloader at this moment, it stays there until it "
                                     "is restarted).")
                    : QStringLiteral(
                          "%1 radios' flash has not been erased yet: their updates stop before the "
                          "erase, and the radios keep the firmware they had (one being switched to its "
                          "bootloader at this moment stays there until it is restarted).")
                          .arg(running.notErased));
    if (running.inBootloader > 0)
        now << (running.inBootloader == 1
                    ? QStringLiteral(
                          "1 radio has been switched to its bootloader, its flash not erased: it keeps "
                          "the firmware it had, and stays in its bootloader until it is restarted.")
                    : QStringLiteral(
                          "%1 radios have been switched to their bootloader, their flash not erased: "
                          "they keep the firmware they had, and stay in their bootloader until they "
                          "are restarted.")
                          .arg(running.inBootloader));
    if (running.erased > 0)
        now << (running.erased == 1
                    ? QStringLiteral("1 radio's flash has been erased: it stays in its bootloader, without a "
                                     "verified image, until an update is completed (plug it in again while a "
                                     "line runs).")
                    : QStringLiteral(
                          "%1 radios' flash has been erased: they stay in their bootloader, without "
                          "a verified image, until an update is completed (plug them in again while "
                          "a line runs).")
                          .arg(running.erased));
    if (running.verified > 0)
        now << (running.verified == 1
                    ? QStringLiteral(
                          "1 radio holds its new image, verified: only its restart is left, and it is "
                          "done before the window closes.")
                    : QStringLiteral(
                          "%1 radios hold their new image, verified: only their restart is left, and "
                          "it is done before the window closes.")
                          .arg(running.verified));
    // With notErased 1 and erased 2 this reads "3 radios are being updated. Stop their updates and
    // close?", followed by two sentences. With every count at 0 it reads "0 radios are being
    // updated" and the middle paragraph is empty.
    return QStringLiteral("%1 %2 being updated. Stop %3 and close?\n\n%4\n\nThe window closes once every "
                          "update has stopped.")
        .arg(radios(all), all == 1 ? QStringLiteral("is") : QStringLiteral("are"),
             all == 1 ? QStringLiteral("its update") : QStringLiteral("their updates"),
             now.join(QLatin1Char(' ')));
}
