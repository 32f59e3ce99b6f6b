/*
 * Scales the program's fixed waits by one divisor, read once from the environment.
 */
#include "ownwaits.h"

#include <QByteArray>
#include <QtGlobal>

#include <thread>

namespace {

int divisor()
{
    static const int value = [] {
        bool ok = false;
        const int d = qEnvironmentVariableIntValue("ORVIK_TEST_WAIT_DIVISOR", &ok);
        // Zero, one or anything above 1000 leaves every wait as written.
        return ok && d >= 2 && d <= 1000 ? d : 1;
    }();
    return value;
}

} // namespace

std::chrono::milliseconds ownWait(std::chrono::milliseconds written)
{
    // Truncating division: 1000 ms with a divisor of 3 waits 333 ms.
    return written / divisor();
}

void sleepOwnWait(std::chrono::milliseconds written)
{
    std::this_thread::sleep_for(ownWait(written));
}
