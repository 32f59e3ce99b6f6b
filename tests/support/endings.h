#pragma once

#include <QString>

// The last line of an update before "Finished": where the radio is left.
namespace Ending {
inline const QString untouched = QStringLiteral("The radio was not changed: it keeps the firmware it had.");
inline const QString untouchedInBootloader =
    QStringLiteral("The radio's flash was not erased: it keeps the firmware it had (restart the radio to "
                   "leave its bootloader).");
inline const QString erased = QStringLiteral(
    "The radio is left in its bootloader with its flash erased and no verified image: press Update or run "
    "orvik-flash again.");
inline const QString restarted =
    QStringLiteral("The radio holds the new image, verified, and has been restarted.");
inline const QString inBootloader = QStringLiteral(
    "The radio holds the new image, verified; it was found in its bootloader and was not restarted.");
} // namespace Ending
