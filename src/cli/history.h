#pragma once

#include "records/recordchoice.h"

#include <QCommandLineParser>
#include <QString>

#include <functional>
#include <memory>

// --history and its filters and forms.
void addHistoryOptions(QCommandLineParser &parser);

// Empty, or the option of --history given without it, for a usage error.
QString historyOnly(const QCommandLineParser &parser);

// orvik-flash --history --record LEDGER: the ledger's records, newest first, as a table (with a
// tally on a terminal), --json or --csv, as the filters pick them; what the ledger's queue holds
// is sent first. The exit code: 0, or 1 when the ledger cannot be read. `usage` ends the program
// with a usage error and does not return.
int runHistory(const QCommandLineParser &parser, const std::function<void(const QString &)> &usage);
