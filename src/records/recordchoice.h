#pragma once

#include "recordsink.h"

#include <QString>

#include <memory>

// --record as a run gives it: the sink its records go to, ready before any radio (a file opened,
// an SQLite ledger opened or made, a server's URI checked), or why not, for a usage error.
struct RecordChoice {
    std::unique_ptr<RecordSink> sink;
    QString error;
};
RecordChoice openRecordSink(const QString &ledger);
