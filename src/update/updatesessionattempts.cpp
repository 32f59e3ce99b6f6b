// The attempts of one radio's update: the whole sequence again, a second apart, while it fails
// with the radio still reachable.
#include "updatesession.h"

#include <algorithm>

namespace {

constexpr std::chrono::seconds kAttemptPause { 1 };

} // namespace

bool worthAnotherAttempt(const UpdateOutcome &outcome)
{
    using Kind = UpdateOutcome::Kind;
    return outcome.kind == Kind::NoRadio || outcome.kind == Kind::Failed ||
           outcome.kind == Kind::VerifyMismatch;
}

// On the job's thread.
void UpdateSession::runAttempts(const LineCallback &lines, const ProgressCallback &percents)
{
    const int attempts = std::max(1, options_.attempts);
    FirmwareUpdater::EarlierAttempts earlier;
    for (int attempt = 1;; ++attempt) {
        attemptsMade_ = attempt;
        updater_.setEarlierAttempts(earlier);
        if (options_.mode == UpdateMode::Read) {
            runRead(lines, percents);
        } else {
            if (!options_.flashCopy.isEmpty())
                updater_.beforeErase = [this, lines, percents](RadioLink &link) {
                    return backUp(link, lines, percents);
                };
            updater_.update(options_.firmware, lines, percents);
        }
        const UpdateOutcome &ending = readOutcome_ ? *readOutcome_ : updater_.outcome();
        if (attempt >= attempts || !worthAnotherAttempt(ending) || stopRequested())
            return;
        // The next attempt's outcome tells what all of them did: an erased radio that falls silent
        // is still erased, and one that came from its AT firmware goes back to it once verified.
        earlier.reached = earlier.reached || reachedRadio(ending);
        earlier.erased = earlier.erased || ending.flashErased;
        earlier.fromAtFirmware = earlier.fromAtFirmware || ending.path == UpdateOutcome::Path::AtFirmware;
        lines(
            { LineKind::Step, QStringLiteral("Attempt %1 of %2 failed: trying the whole update again in %3 s")
                                  .arg(attempt)
                                  .arg(attempts)
                                  .arg(kAttemptPause.count()) });
        if (options_.attemptPause)
            options_.attemptPause(kAttemptPause);
        else
            updater_.pauseOnPort(kAttemptPause);
        // A stop during the pause ends the update where the last attempt left the radio.
        if (stopRequested()) {
            lines({ LineKind::Error, QStringLiteral("Error. Update stopped before attempt %1 of %2")
                                         .arg(attempt + 1)
                                         .arg(attempts) });
            stoppedBetweenAttempts_ = true;
            return;
        }
        jobInPass_ = false;
        enterPhase(UpdatePhase::Contacting);
        post([this, attempt, attempts] { Q_EMIT attemptStarted(attempt + 1, attempts); });
        lines({ LineKind::Step, QStringLiteral("Attempt %1 of %2").arg(attempt + 1).arg(attempts) });
    }
}
