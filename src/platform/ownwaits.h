#pragma once

#include <chrono>

// The program's waits are constants of the code: the radio's bootloader start, the pause between
// attempts, the patience with a held record lock, and the time-outs of a port's reads and of a
// network port's opening. The test suite runs through each of them many times, so
// ORVIK_TEST_WAIT_DIVISOR, which only its CMake test environment sets, divides them all by one
// whole number (2 to 1000). Unset, empty or anything else: every wait as written. Whatever the
// program says about a wait keeps the written length; only the time actually waited changes.
// Safe from any thread.
std::chrono::milliseconds ownWait(std::chrono::milliseconds written);

// A sleep of `written` as ownWait() shortens it, on the calling thread.
void sleepOwnWait(std::chrono::milliseconds written);
