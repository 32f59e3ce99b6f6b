#pragma once

#include <QString>

// The C library's text for an errno value, as strerror gives it but safe on any thread: updates
// run on threads of their own and describe their errors side by side.
QString systemErrorText(int err);
