#include "osname.h"

#include <QFile>

#include <algorithm>

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

bool isEscape(QChar c)
{
    return c.unicode() >= kEscapeBase + 0x80 && c.unicode() <= kEscapeBase + 0xFF;
}

} // namespace

QString decodeOsName(const QByteArray &name)
{
    QString decoded = QFile::decodeName(name);
    if (QFile::encodeName(decoded) == name)
        return decoded;
    // Byte by byte: runs of ASCII as they are, anything else escaped. Coarser than decoding the
    // valid stretches, but it only serves names the locale could not show anyway.
    QString out;
    out.reserve(name.size());
    for (char byte : name) {
        const auto b = static_cast<unsigned char>(byte);
        out.append(b < 0x80 ? QChar(b) : QChar(char16_t(kEscapeBase + b)));
    }
    return out;
}

QByteArray encodeOsName(const QString &name)
{
    QByteArray out;
    int runStart = 0;
    for (int i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !isEscape(name.at(i)))
            continue;
        out += QFile::encodeName(name.mid(runStart, i - runStart));
        if (i < name.size())
            out.append(char(name.at(i).unicode() - kEscapeBase));
        runStart = i + 1;
    }
    return out;
}

QString validUnicodeName(const QString &name)
{
    if (!std::any_of(name.begin(), name.end(), [](QChar c) { return c.isSurrogate(); }))
        return name;
    // The bytes the escapes stand for, among the UTF-8 of everything else, read back as UTF-8:
    // valid stretches of escaped bytes come out as the characters they spell, the rest as U+FFFD.
    QByteArray utf8;
    int runStart = 0;
    for (int i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !isEscape(name.at(i)))
            continue;
        utf8 += name.mid(runStart, i - runStart).toUtf8();
        if (i < name.size())
            utf8.append(char(name.at(i).unicode() - kEscapeBase));
        runStart = i + 1;
    }
    return QString::fromUtf8(utf8);
}
