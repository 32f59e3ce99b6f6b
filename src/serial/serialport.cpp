#include "serialport.h"

#include <cerrno>

SerialError::SerialError(const QString &port, const QString &operation, int osError, const QString &reason)
    : std::runtime_error(QStringLiteral("%1: %2: %3").arg(port, operation, reason).toStdString()),
      port_(port), operation_(operation), osError_(osError)
{
}

bool SerialError::deviceGone() const
{
    return osError_ == EIO || osError_ == ENXIO || osError_ == ENODEV;
}
