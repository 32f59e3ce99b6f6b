#pragma once

#include <QString>

#include <exception>

// The C library's text for an errno value, as strerror gives it but safe on any thread: updates
// run on threads of their own and describe their errors side by side.
QString systemErrorText(int err);

// A failure that escaped its code, as the front ends word it: the message of one that carries
// one in words (std::runtime_error and its kin, as this code and the C++ library throw them), or
// which other kind it was. std::bad_alloc's message is its type's name, and so is that of a fault
// of the program (a logic_error names a type or a function): neither is shown.
struct EscapedFailure {
    enum class Kind { Message, OutOfMemory, Internal };
    Kind kind = Kind::Internal;
    QString message; // Message only
};

EscapedFailure escapedFailure(const std::exception &e);
// The same for any failure being handled; inside a catch block only.
EscapedFailure currentEscapedFailure();
