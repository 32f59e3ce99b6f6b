#pragma once

#include <QString>

// orvik-flash --udev-rule VID:PID: a udev rule that gives the user at the seat access to that
// USB serial adapter and tells ModemManager to leave it alone. Empty, with `error` set, when the
// id is not two hexadecimal numbers of up to four digits.
QString udevRule(const QString &vidPid, QString *error);
