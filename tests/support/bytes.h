#pragma once

#include <QByteArray>

#include <initializer_list>

// Bytes as the protocol's tables write them: bytes({ PROTO_INSYNC, PROTO_OK }), bytes({ 0xFF }).
inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}
