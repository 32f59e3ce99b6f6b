/*
 * Carries a serial failure as data: each SerialError keeps the port's address, the operation, a
 * Kind, the errno, a Cause and a number, and builds its what() text once, at construction. kindOf
 * maps an errno to a Kind, the name table turns kinds into stable names and back, and
 * serialErrorIn pulls a SerialError out of a stored exception.
 */
#include "serialport.h"

#include <cerrno>
#include <iterator>
#include <utility>

namespace {

std::string summaryOf(const QString &port, const QString &operation, SerialError::Kind kind, int osError)
{
    // For example, port "ttyUSB0", operation "open", Kind::Busy and errno EBUSY give "ttyUSB0:
    // open: busy (errno N)"; with errno 0 the parenthesis is left out.
    QString text = QStringLiteral("%1: %2: %3").arg(port, operation, serialErrorKindName(kind));
    if (osError != 0)
        text += QStringLiteral(" (errno %1)").arg(osError);
    return text.toStdString();
}

} // namespace

// summaryOf reads address_ and operation_, not the moved-from parameters, which works because
// summary_ is declared after both members.
SerialError::SerialError(PortAddress port, QString operation, Kind kind, int osError, Cause cause,
                         qint64 number)
    : address_(std::move(port)), operation_(std::move(operation)), kind_(kind), osError_(osError),
      cause_(cause), number_(number), summary_(summaryOf(address_.name, operation_, kind, osError))
{
}

SerialError::SerialError(PortAddress port, QString operation, int osError, Cause cause, qint64 number)
    : SerialError(std::move(port), std::move(operation), kindOf(osError, false), osError, cause, number)
{
}

namespace {

// Indexed by the Kind's value, so the order must follow the enum's; the static_assert catches only
// a count that differs.
const char *const kKindNames[] = { "gone",      "busy",     "denied",  "missing", "refused",
                                   "timed-out", "protocol", "stopped", "other" };
static_assert(std::size(kKindNames) == std::size_t(SerialError::Kind::Other) + 1, "a name a kind");

} // namespace

QString serialErrorKindName(SerialError::Kind kind)
{
    return QString::fromLatin1(kKindNames[std::size_t(kind)]);
}

std::optional<SerialError::Kind> serialErrorKindFromName(const QString &name)
{
    for (std::size_t k = 0; k < std::size(kKindNames); ++k)
        if (name == QLatin1String(kKindNames[k]))
            return SerialError::Kind(k);
    return std::nullopt;
}

void ClosedPort::refuse() const
{
    throw SerialError(none_, QStringLiteral("use"), SerialError::Kind::Other, EBADF,
                      SerialError::Cause::NotOpen);
}

SerialError::Kind SerialError::kindOf(int osError, bool duringIo)
{
    switch (osError) {
    case EIO:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
        return Kind::Gone;
    case ENXIO:
    case ENODEV:
        // ENXIO or ENODEV at open means the device was never there (Missing); during I/O it means
        // it vanished (Gone).
        return duringIo ? Kind::Gone : Kind::Missing;
    case ENOENT:
    case EADDRNOTAVAIL:
        return Kind::Missing;
    case EBUSY:
        return Kind::Busy;
    case EACCES:
    case EPERM:
        return Kind::Denied;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return duringIo ? Kind::Gone : Kind::Refused;
    case ETIMEDOUT:
        return Kind::TimedOut;
    case EPROTO:
    case EPROTONOSUPPORT:
        return Kind::Protocol;
    case ECANCELED:
        return Kind::Stopped;
    default:
        return Kind::Other;
    }
}

const SerialError *serialErrorIn(const std::exception_ptr &exception)
{
    if (!exception)
        return nullptr;
    // Rethrowing is how the stored exception's type is tested; any type other than SerialError
    // falls through to null.
    try {
        std::rethrow_exception(exception);
    } catch (const SerialError &e) {
        return &e; // the exception object lives as long as the pointer that holds it
    } catch (...) {
    }
    return nullptr;
}
