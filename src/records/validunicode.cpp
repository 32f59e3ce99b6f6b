/*
 * Rebuilds a JSON object with every key and string value passed through validUnicodeName,
 * recursing into nested objects and arrays, while numbers, booleans and nulls are returned
 * unchanged.
 */
#include "validunicode.h"

#include "platform/osname.h"

#include <QJsonArray>

namespace {

QJsonValue validUnicode(const QJsonValue &value)
{
    if (value.isString())
        return validUnicodeName(value.toString());
    if (value.isObject())
        return validUnicode(value.toObject());
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue v : value.toArray())
            array.append(validUnicode(v));
        return array;
    }
    return value;
}

} // namespace

QJsonObject validUnicode(const QJsonObject &object)
{
    QJsonObject out;
    // Two keys that validUnicodeName maps to the same text become one entry, and insert keeps the
    // value of whichever comes later in iteration.
    for (auto it = object.begin(); it != object.end(); ++it)
        out.insert(validUnicodeName(it.key()), validUnicode(it.value()));
    return out;
}
