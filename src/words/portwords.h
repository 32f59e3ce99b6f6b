#pragma once

#include "platform/errortext.h"
#include "serial/portScanner.h"
#include "serial/portdiagnosis.h"
#include "serial/portname.h"
#include "serial/repeatedport.h"
#include "serial/serialport.h"

#include <QList>
#include <QString>

#include <exception>

// Every sentence the programs say about a port: a name that is malformed, a port that failed or
// would not open, and what the machine told about why. The serial layer hands the failures over
// as data; these word them, in lower case, to follow a program's own prefix ("cannot open PORT: ").
// Pure functions: safe from any thread.

// What is wrong with a port's name, as its kind's parser found it: "not a network port: the port
// is missing (write socket://HOST:PORT or rfc2217://HOST:PORT)". Empty when nothing is.
QString portNameErrorText(const PortNameError &error);

// What went wrong, without the port and the operation: the OS's words for its errno, or ours
// ("the server closed the connection").
QString serialErrorReason(const SerialError &e);
// "PORT: OPERATION: REASON", for standard error.
QString serialErrorLine(const SerialError &e);

// An exception caught as any: a SerialError's line, else its own text.
QString exceptionText(const std::exception &e);

// What a failure that escaped its code says to people, never a type's name: its message, "out of
// memory", or "an internal error of the program".
QString escapedFailureText(const EscapedFailure &failure);

// For a port that would not open: the reason in plain words and what the user can do about it.
QString openFailureAdvice(const SerialError &e);
// The reason and the fix that the machine's findings give, for the port named `port`; empty for a
// kind of problem that is not looked into.
QString portProblemAdvice(const PortProblem &problem, const QString &port);

// What a port is, as a listing shows it: the driver's or the product's text, or for a simulated
// radio "Simulated radio (orvik-radio-sim) on /dev/pts/4"; empty when nothing is known.
QString portDescriptionText(const PortDescription &port);
// What is known of a port besides its name, one fact a line ("" when nothing is known).
QString portDetails(const PortDescription &port);

// The usage error for a radio named twice among `ports`, naming both names and what they lead to.
QString repeatedPortMessage(const QList<PortAddress> &ports, const RepeatedPort &twice);
