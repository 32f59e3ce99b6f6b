/*
 * Turns errno values and escaped exceptions into text for the front ends; currentEscapedFailure
 * rethrows the exception being handled so that escapedFailure can sort it by its dynamic type.
 */
#include "platform/errortext.h"

#include <cstring>
#include <new>
#include <stdexcept>

QString systemErrorText(int err)
{
    char buffer[256];
    // The GNU strerror_r, which returns its text (in the buffer or a static string).
    return QString::fromLocal8Bit(::strerror_r(err, buffer, sizeof buffer));
}

EscapedFailure escapedFailure(const std::exception &e)
{
    if (dynamic_cast<const std::bad_alloc *>(&e))
        return { EscapedFailure::Kind::OutOfMemory, {} };
    if (dynamic_cast<const std::runtime_error *>(&e))
        return { EscapedFailure::Kind::Message, QString::fromLocal8Bit(e.what()) };
    // Any other std::exception, logic_error among them, stays Internal with no message.
    return {};
}

EscapedFailure currentEscapedFailure()
{
    try {
        throw;
    } catch (const std::exception &e) {
        return escapedFailure(e);
    } catch (...) {
        return {};
    }
}
