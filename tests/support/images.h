#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// A test image whose bytes do not repeat within a chunk or from one chunk to the next, so that
// a byte written or read at the wrong offset shows.
inline QByteArray imageOf(qint64 size)
{
    QByteArray image(int(size), '\0');
    for (int i = 0; i < image.size(); ++i)
        image[i] = char((i * 7 + i / 251) & 0xFF);
    return image;
}

// Writes `bytes` to `path` and returns the path.
inline QString writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write the test file %s", qPrintable(path));
    return path;
}
