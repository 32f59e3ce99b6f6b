/*
 * Checks open descriptors, then the user's threads, against their limits and returns the first
 * that one more radio, spare included, would exceed. A negative limit skips that check.
 */
#include "radiobudget.h"

#include "platform/openfiles.h"

std::optional<RadioShortage> shortageForAnotherRadio()
{
    if (const long limit = openFileLimit(); limit >= 0) {
        const long open = openDescriptors();
        if (open + kFilesPerRadio + kFilesSpare > limit)
            return RadioShortage { RadioShortage::Kind::Files, open, limit, kFilesPerRadio + kFilesSpare };
    }
    if (const long limit = threadLimit(); limit >= 0) {
        const long running = userThreads();
        if (running + kThreadsPerRadio + kThreadsSpare > limit)
            return RadioShortage { RadioShortage::Kind::Threads, running, limit,
                                   kThreadsPerRadio + kThreadsSpare };
    }
    return std::nullopt;
}
