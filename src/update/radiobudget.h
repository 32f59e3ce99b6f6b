#pragma once

#include <optional>

// What a radio costs the process while it is flashed, so that a run can tell, before it takes a
// radio, whether there is room for it: running out of open files halfway crashes inside the
// libraries that cannot report it (a thread that cannot make its wake-up descriptor), and a
// thread the system refuses drops the radio's job without a word.

// Each radio while it is flashed: its port, its thread's wake-up descriptor, and one for what
// opening it reads on the way (the image file, a name lookup).
constexpr int kFilesPerRadio = 3;
// Beyond the radios and what is open already: the port enumeration, the record file, the
// firmware file.
constexpr int kFilesSpare = 8;

// The same for threads, which the real user's limit on processes counts (platform/openfiles.h).
// Each radio: its thread, and an ssh:// radio's ssh or a name lookup's thread.
constexpr int kThreadsPerRadio = 2;
// Beyond the radios: the record writer, the libraries' own threads.
constexpr int kThreadsSpare = 8;

// What keeps one more radio from being taken now.
struct RadioShortage {
    enum class Kind {
        Files,   // too few open files are left
        Threads, // this user may run no more threads
    };
    Kind kind = Kind::Files;
    long inUse = 0; // the descriptors this process has open, or the threads of its user
    long limit = 0; // the soft limit in force
    int needed = 0; // what one more radio needs, with the spare
};

// Nothing when one more radio fits in the limits in force now; otherwise what is short.
std::optional<RadioShortage> shortageForAnotherRadio();
