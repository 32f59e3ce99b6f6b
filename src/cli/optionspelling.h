#pragma once

#include <QString>
#include <QStringList>

class QCommandLineParser;

// A long option written with one dash ("-port /dev/ttyUSB0", "-record=runs.jsonl"), which the
// parser would read as short options run together ("-p ort"), as a usage error that names it:
// "-port has one dash where a long option takes two: did you mean --port?". Empty when there is
// none. Only a word after the dash that is exactly a long option's name, or such a name followed
// by '=', counts: "-q", "-pDEVICE" and "-qp DEVICE" are short options as ever, an option's value is
// its value whatever it looks like, and nothing after "--" is an option. `parser` knows the
// options; it is probed with parse(), so the real arguments are parsed afterwards.
QString singleDashLongOption(QCommandLineParser &parser, const QStringList &arguments);
