#pragma once

#include <QString>

class SignalWatcher;

// The far side of an ssh:// port: orvik-flash --remote-session DEVICE, started by another
// machine's orvik-flash through ssh. Reads the request and the image from standard input, updates
// the radio on DEVICE with one session, and writes the session's events on standard output (see
// update/remoteprotocol.h). A "stop" line on standard input, its end (the connection is gone) and
// the first signal stop the update at its next stop point; the second signal ends it at once.
// Returns the exit code, as a local update's. On the main thread, before the event loop runs.
int serveRemoteSession(const QString &device, SignalWatcher &signals);
