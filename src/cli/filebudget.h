#pragma once

#include "update/radiobudget.h"

#include <QString>

// What orvik-flash's radios cost in open files, so that a run that cannot have them is refused
// before it starts rather than failing halfway (a thread that cannot make its wake-up descriptor
// takes the whole process down inside the event loop's library).

// What each radio costs, and the spare beyond them: update/radiobudget.h.

// The least orvik-flash starts with: the standard streams, its signal pipe, the main thread's
// wake-up descriptor, and the spare.
constexpr int kFilesToStart = 16;

// Empty when `radios` more radios fit in the soft limit `limit` (-1: none) besides the
// descriptors open now; otherwise why not, and what to do.
QString filesShortFor(int radios, long limit);

// The message for a limit below kFilesToStart.
QString filesShortToStart(long limit);

// The same for threads, which the real user's limit on processes counts (platform/openfiles.h):
// empty when `radios` more radios fit in the limit `limit` (-1: none) besides the `running`
// threads of the user (userThreads()); otherwise why not, and what to do.
QString threadsShortFor(int radios, long limit, long running);
