#pragma once

#include <QString>

#include <functional>

// The two reporting handles: one console line at a time, one percentage (0 to 100) at a time.
// Called on the thread doing the work; the receiver decides how a call reaches the user.
using ConsoleCallback = std::function<void(const QString &)>;
using ProgressCallback = std::function<void(int)>;
