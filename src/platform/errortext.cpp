#include "platform/errortext.h"

#include <cstring>

QString systemErrorText(int err)
{
    char buffer[256];
    // The GNU strerror_r, which returns its text (in the buffer or a static string).
    return QString::fromLocal8Bit(::strerror_r(err, buffer, sizeof buffer));
}
