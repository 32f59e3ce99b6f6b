#pragma once

#include <QByteArray>
#include <QString>

// File and device names are bytes to the kernel and need not be valid in the locale's encoding.
// decodeOsName keeps every byte that the locale cannot decode as one of the lone surrogates
// U+DC80 to U+DCFF, and encodeOsName turns them back, so that a name taken from argv opens the
// very file it named. Names that are valid in the locale decode as QFile::decodeName does.
QString decodeOsName(const QByteArray &name);
QByteArray encodeOsName(const QString &name);

// The name for text that must be valid Unicode (JSON, records): each byte that is not valid UTF-8
// becomes U+FFFD, the rest stays as it is. Names without such bytes are returned unchanged.
QString validUnicodeName(const QString &name);
