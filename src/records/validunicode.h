#pragma once

#include <QJsonObject>

// `object` with every string in it, names and keys included, made valid Unicode
// (validUnicodeName): a name that is not valid UTF-8 must not make a record or a line unreadable.
QJsonObject validUnicode(const QJsonObject &object);
