#pragma once

// Call first thing in main(), before anything opens a file.
//
// A program started with standard input, output or error closed would hand those numbers to the
// next files it opens, the serial port among them, and every diagnostic line would then be
// written to the radio. Each closed one of fds 0 to 2 is given /dev/null instead.
//
// Writing to a reader that went away (a pipe into `head`) must fail as a write, not kill the
// process between the erase and the first chunk: SIGPIPE is ignored.
void protectStandardStreams();
