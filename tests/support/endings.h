#pragma once

#include <QString>

// The last line of an update before "Finished": where the radio is left.
namespace Ending {
inline const QString untouched = QStringLiteral("The radio was not changed: it keeps the firmware it had.");
inline const QString untouchedInBootloader =
    QStringLiteral("The radio's flash was not erased: it keeps the firmware it had (restart the radio to "
                   "leave its bootloader).");
inline const QString noRadioHint = QStringLiteral(
    "Check that this is the radio's port, that the radio is powered and its cable plugged in, and "
    "that its serial speed is 115200 baud.");
inline const QString notReached = QStringLiteral("This update did not reach the radio.");
// orvik-flash's words; the window says what to press instead.
inline const QString erasedAfterDeviceFailure = QStringLiteral(
    "The radio is left in its bootloader with its flash erased and no verified image: once its port is "
    "back, run orvik-flash again.");
inline const QString erasedAfterDeviceFailureInWindow = QStringLiteral(
    "The radio is left in its bootloader with its flash erased and no verified image: once its port is "
    "back, Connect again and press Update.");
inline const QString erased = QStringLiteral(
    "The radio is left in its bootloader with its flash erased and no verified image: run orvik-flash "
    "again.");
inline const QString erasedInWindow = QStringLiteral(
    "The radio is left in its bootloader with its flash erased and no verified image: press Update.");
// orvik-line's, where a radio is updated again by plugging it in again.
inline const QString erasedOnTheLine = QStringLiteral(
    "The radio is left in its bootloader with its flash erased and no verified image: unplug it and plug "
    "it in again while the line runs.");
inline const QString erasedAfterDeviceFailureOnTheLine = QStringLiteral(
    "The radio is left in its bootloader with its flash erased and no verified image: plug it in again "
    "while the line runs.");
// What both say of an erased radio before their advice.
inline const QString leftErased =
    QStringLiteral("The radio is left in its bootloader with its flash erased and no verified image: ");
inline const QString writtenNotVerified = QStringLiteral(
    "The radio is left in its bootloader with the new image written but not verified: run orvik-flash "
    "again.");
inline const QString restarted =
    QStringLiteral("The radio holds the new image, verified, and has been restarted.");
inline const QString inBootloader = QStringLiteral(
    "The radio holds the new image, verified; it was found in its bootloader and was not restarted.");
// The line after a stop's own failure lines, once the flash was erased.
inline QString stoppedDuring(const char *phase)
{
    return QStringLiteral("Error. The update was stopped on request during the %1").arg(QLatin1String(phase));
}
} // namespace Ending
