#include "serialport.h"

#include "portdiagnosis.h"
#include "portname.h"

#include <cerrno>
#include <iterator>

SerialError::SerialError(const QString &port, const QString &operation, Kind kind, int osError,
                         const QString &reason)
    : std::runtime_error(QStringLiteral("%1: %2: %3").arg(port, operation, reason).toStdString()),
      port_(port), kind_(kind), osError_(osError), reason_(reason)
{
}

SerialError::SerialError(const QString &port, const QString &operation, int osError, const QString &reason)
    : SerialError(port, operation, kindOf(osError, false), osError, reason)
{
}

namespace {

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

void ClosedPort::refuse()
{
    throw SerialError(QString(), QStringLiteral("use"), SerialError::Kind::Other, EBADF,
                      QStringLiteral("port is not open"));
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
    try {
        std::rethrow_exception(exception);
    } catch (const SerialError &e) {
        return &e; // the exception object lives as long as the pointer that holds it
    } catch (...) {
    }
    return nullptr;
}

QString openFailureAdvice(const SerialError &e)
{
    if (e.problem())
        if (QString advice = portProblemAdvice(*e.problem(), e.port()); !advice.isEmpty())
            return advice;
    switch (e.kind()) {
    case SerialError::Kind::Denied:
        return QStringLiteral("permission denied: add yourself to the dialout group "
                              "(sudo usermod -aG dialout $USER), then log out and in again");
    case SerialError::Kind::Busy:
        return QStringLiteral("in use by another program: close it (ModemManager may be probing "
                              "a newly plugged adapter; wait a few seconds or stop it)");
    case SerialError::Kind::Missing:
        if (e.port().isEmpty())
            return QStringLiteral("no port name given: choose the radio's port first");
        // A network name's reason says which host is missing.
        if (parsePortAddress(e.port()).isNetwork())
            return e.reason();
        return QStringLiteral("no such port: the radio is unplugged or the name is wrong");
    default:
        return e.reason();
    }
}
