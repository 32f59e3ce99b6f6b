/*
 * Builds the text of a udev rules file for one USB serial adapter named by its VID:PID in hex. On
 * a malformed id it returns an empty string and sets `error` when given one. The rule skips remove
 * events, keeps ModemManager off the USB device and its tty, and tags the tty for seat access.
 */
#include "udevrule.h"

#include <QRegularExpression>

QString udevRule(const QString &vidPid, QString *error)
{
    // One to four hex digits on each side of a single colon, anchored at both ends: "0403:6001"
    // matches, "0x0403:6001" does not.
    static const QRegularExpression form(QStringLiteral("^([0-9a-fA-F]{1,4}):([0-9a-fA-F]{1,4})$"));
    const QRegularExpressionMatch m = form.match(vidPid);
    if (!m.hasMatch()) {
        if (error)
            *error = QStringLiteral("--udev-rule wants the adapter's USB id as VID:PID in hex (as "
                                    "orvik-flash --list shows it), not '%1'")
                         .arg(vidPid);
        return {};
    }
    // udev compares the sysfs attributes as text: four lower-case digits.
    const QString vid = m.captured(1).toLower().rightJustified(4, QLatin1Char('0'));
    // For example, "403:ABCD" gives vid "0403" and pid "abcd".
    const QString pid = m.captured(2).toLower().rightJustified(4, QLatin1Char('0'));
    const QString match = QStringLiteral("ATTRS{idVendor}==\"%1\", ATTRS{idProduct}==\"%2\"").arg(vid, pid);
    // %3, the shared attribute match, goes into both the usb and tty lines; %1_%2 ties the GOTO to
    // its label.
    return QStringLiteral(
               "# The USB serial adapter %1:%2 of an Orvik Quorvel radio, from orvik-flash --udev-rule.\n"
               "# The user at the seat may open its port, and ModemManager does not probe it.\n"
               "# Install it under a number below 73 (73-seat-late.rules turns the uaccess tag into\n"
               "# access), then plug the adapter in again:\n"
               "#   orvik-flash --udev-rule %1:%2 | sudo tee /etc/udev/rules.d/70-orvik-%1-%2.rules\n"
               "#   sudo udevadm control --reload\n"
               "ACTION==\"remove\", GOTO=\"orvik_%1_%2_end\"\n"
               "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", %3, ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
               "SUBSYSTEM==\"tty\", %3, TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\", "
               "ENV{ID_MM_PORT_IGNORE}=\"1\"\n"
               "LABEL=\"orvik_%1_%2_end\"\n")
        .arg(vid, pid, match);
}
