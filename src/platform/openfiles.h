#pragma once

// Every radio costs open files (its port, its thread's wake-up descriptor), and running out
// halfway crashes inside the libraries that cannot report it. These let a program raise its limit
// and check, before it starts something, that there is room for it.

// Raises the soft limit on open files to the hard limit. Returns the soft limit now in force;
// -1 for no limit.
long raiseOpenFileLimit();

// The soft limit on open files in force; -1 for no limit.
long openFileLimit();

// The descriptors this process holds open now.
int openDescriptors();

// The same for threads: the kernel refuses a thread beyond the soft limit on processes of the
// real user (ulimit -u), which counts the threads of all that user's processes, and Qt's pool
// then drops the job it was for without a word.

// Raises that soft limit to the hard limit.
void raiseThreadLimit();

// The soft limit in force; -1 for no limit, also for root, to whom it does not apply.
long threadLimit();

// The threads of every process of this real user now, as the limit counts them.
long userThreads();
