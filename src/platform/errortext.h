#pragma once

#include <QString>

#include <exception>

// The C library's text for an errno value, as strerror gives it but safe on any thread: updates
// run on threads of their own and describe their errors side by side.
QString systemErrorText(int err);

// What a failure that escaped its code says to people, never a type's name: the message of a
// failure that carries one in words (std::runtime_error and its kin, as this code and the C++
// library throw them), "out of memory" for std::bad_alloc, whose message is its type's name, and
// for the rest (a fault of the program, whose message names a type or a function) that it is one.
QString failureText(const std::exception &e);
// The same for any failure being handled; inside a catch block only.
QString currentFailureText();
