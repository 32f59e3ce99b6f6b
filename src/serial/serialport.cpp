#include "serialport.h"

#include <cerrno>

SerialError::SerialError(const QString &port, const QString &operation, int osError, const QString &reason)
    : std::runtime_error(QStringLiteral("%1: %2: %3").arg(port, operation, reason).toStdString()),
      port_(port), osError_(osError), reason_(reason)
{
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
    switch (e.osError()) {
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied: add yourself to the dialout group "
                              "(sudo usermod -aG dialout $USER), then log out and in again");
    case EBUSY:
        return QStringLiteral("in use by another program: close it (ModemManager may be probing "
                              "a newly plugged adapter; wait a few seconds or stop it)");
    case ENOENT:
    case ENODEV:
    case ENXIO:
        if (e.port().isEmpty())
            return QStringLiteral("no port name given: choose the radio's port first");
        return QStringLiteral("no such port: the radio is unplugged or the name is wrong");
    default:
        return e.reason();
    }
}
