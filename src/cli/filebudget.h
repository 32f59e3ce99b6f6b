#pragma once

#include <QString>

// What orvik-flash's radios cost in open files, so that a run that cannot have them is refused
// before it starts rather than failing halfway (a thread that cannot make its wake-up descriptor
// takes the whole process down inside the event loop's library).

// Each radio while it is flashed: its port, its thread's wake-up descriptor, and one for what
// opening it reads on the way (the image file, a name lookup).
constexpr int kFilesPerRadio = 3;
// Beyond the radios and what is open already: the port enumeration, the record file, the
// firmware file.
constexpr int kFilesSpare = 8;
// The least orvik-flash starts with: the standard streams, its signal pipe, the main thread's
// wake-up descriptor, and the spare.
constexpr int kFilesToStart = 16;

// Empty when `radios` more radios fit in the soft limit `limit` (-1: none) besides the
// descriptors open now; otherwise why not, and what to do.
QString filesShortFor(int radios, long limit);

// The message for a limit below kFilesToStart.
QString filesShortToStart(long limit);

// The same for threads, which the real user's limit on processes counts (platform/openfiles.h).
// Each radio: its thread, and an ssh:// radio's ssh or a name lookup's thread.
constexpr int kThreadsPerRadio = 2;
// Beyond the radios: the record writer, the libraries' own threads.
constexpr int kThreadsSpare = 8;

// Empty when `radios` more radios fit in the limit `limit` (-1: none) besides the `running`
// threads of the user (userThreads()); otherwise why not, and what to do.
QString threadsShortFor(int radios, long limit, long running);
