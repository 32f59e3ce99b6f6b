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
