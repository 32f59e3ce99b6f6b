#include "flashcopyoptions.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace {

// Far beyond any radio's flash, and still a buffer that fits.
constexpr qint64 kLongestCopy = qint64(256) * 1024 * 1024;

} // namespace

qint64 parseLength(const QString &text)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,10})([KkMm]?)$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return -1;
    const qint64 unit = m.captured(2).isEmpty()                                               ? 1
                        : m.captured(2).compare(QLatin1String("k"), Qt::CaseInsensitive) == 0 ? 1024
                                                                                              : 1024 * 1024;
    return m.captured(1).toLongLong() * unit;
}

FlashCopyChoice flashCopyChoice(const QString &read, const QString &backup, const QString &length,
                                bool lengthGiven, int ports)
{
    FlashCopyChoice c;
    if (!read.isEmpty() && !backup.isEmpty()) {
        c.error = QStringLiteral("--read and --backup exclude each other");
        return c;
    }
    if (read.isEmpty() && backup.isEmpty()) {
        if (lengthGiven)
            c.error = QStringLiteral("--length belongs to --read or --backup");
        return c;
    }
    c.kind = read.isEmpty() ? FlashCopyChoice::Kind::Backup : FlashCopyChoice::Kind::Read;
    c.pattern = read.isEmpty() ? backup : read;
    const QString option = read.isEmpty() ? QStringLiteral("--backup") : QStringLiteral("--read");
    if (!lengthGiven) {
        c.error =
            QStringLiteral("%1 wants --length N: where the radio's firmware ends is not known").arg(option);
        return c;
    }
    c.length = parseLength(length);
    if (c.length < 1 || c.length > kLongestCopy) {
        c.error = QStringLiteral("--length wants a number of bytes from 1 to 256M (K and M for 1024 and "
                                 "1024 * 1024), not '%1'")
                      .arg(length);
        return c;
    }
    if (ports > 1 && !c.pattern.contains(QLatin1String("%p")))
        c.error =
            QStringLiteral("%1 with several ports wants %p in its file name, for each port's short name")
                .arg(option);
    return c;
}

QString flashCopyFileFor(const QString &pattern, const PortAddress &port)
{
    QString shortName = port.isLocal() ? QFileInfo(port.name).fileName() : QString();
    if (shortName.isEmpty()) {
        shortName = port.name;
        shortName.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._-]")), QStringLiteral("_"));
    }
    QString out;
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == QLatin1Char('%') && i + 1 < pattern.size()) {
            if (pattern[i + 1] == QLatin1Char('p')) {
                out += shortName;
                ++i;
                continue;
            }
            if (pattern[i + 1] == QLatin1Char('%')) {
                out += QLatin1Char('%');
                ++i;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}
