/*
 * Lists the serial ports that scanAllPorts finds, as an aligned text table or as one JSON object
 * per port. portTable builds the rows and sizes each column to its longest cell. portEvent turns
 * one description into a JSON event, with null for anything unknown. portListing returns the table
 * as a string for messages; listPorts prints the table or the events and returns the exit code.
 */
#include "portlist.h"

#include "records/exitcodes.h"
#include "reporter.h"
#include "words/portwords.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <cstdio>

namespace {

QString vidPid(const PortDescription &p)
{
    // Without ids the field is left empty, which the table then shows as "-".
    if (!p.hasIds)
        return {};
    // Each id becomes four lowercase hex digits, zero-padded: vendorId 0x4b and productId 0x12
    // give "004b:0012".
    return QStringLiteral("%1:%2")
        .arg(p.vendorId, 4, 16, QLatin1Char('0'))
        .arg(p.productId, 4, 16, QLatin1Char('0'));
}

// One row a port in aligned columns, a header first; "-" where nothing is known.
QStringList portTable(const QList<PortDescription> &ports)
{
    QList<QStringList> rows { { "PORT", "VID:PID", "SERIAL", "MANUFACTURER", "DESCRIPTION" } };
    for (const PortDescription &p : ports)
        rows.append({ p.name, vidPid(p), p.serialNumber, p.manufacturer, portDescriptionText(p) });
    // Widths are taken from the header and from every cell after empty cells have become "-", so a
    // 12-character name under "PORT" makes that column 12 wide plus a 2-space gap.
    QVector<int> widths(rows.first().size(), 0);
    for (QStringList &row : rows)
        for (int c = 0; c < row.size(); ++c) {
            if (row[c].isEmpty())
                row[c] = QStringLiteral("-");
            widths[c] = std::max(widths[c], int(row[c].size()));
        }
    QStringList lines;
    for (const QStringList &row : rows) {
        QString line;
        for (int c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? row[c].leftJustified(widths[c] + 2) : row[c];
        lines.append(line);
    }
    return lines;
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
}

// What the port does not tell is null.
QJsonObject portEvent(const PortDescription &p)
{
    return { { "event", "port" },
             { "port", p.name },
             { "description", textOrNull(portDescriptionText(p)) },
             { "manufacturer", textOrNull(p.manufacturer) },
             { "serial", textOrNull(p.serialNumber) },
             { "vid_pid", p.hasIds ? QJsonValue(vidPid(p)) : QJsonValue() },
             { "simulated", p.simulated } };
}

} // namespace

QString portListing()
{
    const QList<PortDescription> ports = scanAllPorts(EchoNames::No);
    if (ports.isEmpty())
        return QStringLiteral("No serial ports found.");
    return QStringLiteral("Ports found:\n  ") + portTable(ports).join(QStringLiteral("\n  "));
}

// --list: the table, or one JSON object a port.
int listPorts(bool json)
{
    const QList<PortDescription> ports = scanAllPorts(EchoNames::No);
    if (json) {
        for (const PortDescription &p : ports)
            emitJson(portEvent(p));
        // After the port events, a result event closes the stream, even when no port was found.
        emitJson(resultJson({ Verified, {}, {}, {} }));
    } else if (ports.isEmpty()) {
        std::fprintf(stderr, "No serial ports found.\n");
    } else {
        for (const QString &line : portTable(ports))
            std::printf("%s\n", line.toLocal8Bit().constData());
    }
    std::fflush(stdout);
    // Zero whatever the scan found: an empty list is not an error.
    return 0;
}
