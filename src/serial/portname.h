#pragma once

#include <QString>

#include <QtGlobal>

// Names of serial ports on other machines, and the one table of schemes they are written with:
//   socket://HOST:PORT   raw TCP (net:HOST:PORT is the same)
//   rfc2217://HOST:PORT  Telnet with the COM-PORT option
// HOST is a name or an IPv4 address without spaces, or an IPv6 address in brackets ([::1]);
// PORT is decimal, 1 to 65535, without sign or leading zero; nothing may follow it.
// Pure functions: safe from any thread.
enum class NetworkProtocol { Raw, Rfc2217 };

struct NetworkScheme {
    const char *prefix;
    NetworkProtocol protocol;
};

// The scheme `name` is written with, or null when it is not a network name (a local device).
const NetworkScheme *networkSchemeOf(const QString &name);

struct NetworkName {
    NetworkProtocol protocol = NetworkProtocol::Raw;
    QString host; // without the brackets of an IPv6 address
    quint16 port = 0;
    QString error; // empty when well formed; else which part is wrong and why, in lower case

    bool ok() const { return error.isEmpty(); }
    // HOST:PORT as written, brackets included, for messages.
    QString where() const;
};

NetworkName parseNetworkName(const QString &name);

// ssh://[USER@]HOST[:PORT]/DEVICE: a radio on another machine, updated there by its own
// orvik-flash through the system's ssh. USER is letters, digits, '.', '_' and '-'; HOST is a name
// of the same characters or an address (IPv6 in brackets), never starting with '-'; PORT as above,
// and without it ssh's own choice applies. DEVICE is the absolute path from the slash after the
// host on: it may hold spaces, quotes and any other printable character, never a control one.
bool isSshName(const QString &name);

struct SshName {
    QString user;     // empty: ssh's own choice
    QString host;     // without the brackets of an IPv6 address
    quint16 port = 0; // 0: ssh's own choice
    QString device;
    QString error; // empty when well formed; else which part is wrong and why, in lower case

    bool ok() const { return error.isEmpty(); }
    // The device path as one word of a POSIX shell's command line: in single quotes.
    QString quotedDevice() const;
};

SshName parseSshName(const QString &name);
