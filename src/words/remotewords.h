#pragma once

#include "update/remotefailure.h"

#include <QString>

// The words of a failure to reach, or keep, the orvik-flash of an ssh:// port's machine: what
// went wrong and what to do, the same for every front end. Pure functions: safe from any thread.

// Why, in plain words, to follow "Error. Unable to open port", "port unavailable: " and the like.
QString remoteFailureText(const RemoteFailure &failure);
// The same with where it happened and what the far side said last, for standard error.
QString remoteFailureDetail(const RemoteFailure &failure);
