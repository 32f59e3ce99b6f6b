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

namespace {

QString internalError()
{
    return QStringLiteral("an internal error of the program");
}

} // namespace

QString failureText(const std::exception &e)
{
    if (dynamic_cast<const std::bad_alloc *>(&e))
        return QStringLiteral("out of memory");
    if (dynamic_cast<const std::runtime_error *>(&e))
        return QString::fromLocal8Bit(e.what());
    return internalError();
}

QString currentFailureText()
{
    try {
        throw;
    } catch (const std::exception &e) {
        return failureText(e);
    } catch (...) {
        return internalError();
    }
}
