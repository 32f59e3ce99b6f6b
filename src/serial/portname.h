#pragma once

#include <QString>

#include <QtGlobal>

// Port names, and the one table of schemes they are written with:
//   socket://HOST:PORT   raw TCP (net:HOST:PORT is the same)
//   rfc2217://HOST:PORT  Telnet with the COM-PORT option
//   ssh://...            a radio on another machine (below)
//   anything else        a device of this machine, by its path
// HOST is a name or an IPv4 address without spaces, or an IPv6 address in brackets ([::1]);
// PORT is decimal, 1 to 65535, without sign or leading zero; nothing may follow it.
// Pure functions: safe from any thread.
enum class NetworkProtocol { Raw, Rfc2217 };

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

// A port's name read once, where it enters the program, and handed as it is to every layer: which
// kind of port it names and that kind's parts, so that nothing below reads the name again.
struct PortAddress {
    enum class Kind {
        Local,   // a device of this machine
        Network, // socket://, net:, rfc2217://: `network` holds the parts
        Ssh,     // ssh://: `ssh` holds the parts
    };
    Kind kind = Kind::Local;
    QString name;   // as written: what lines, records and messages show
    QString scheme; // the prefix it is written with ("socket://"); empty for a local device
    NetworkName network;
    SshName ssh;
    // Empty when well formed; else what the kind's parser says ("not a network port: ...").
    QString error;

    bool ok() const { return error.isEmpty(); }
    bool isLocal() const { return kind == Kind::Local; }
    bool isNetwork() const { return kind == Kind::Network; }
    bool isSsh() const { return kind == Kind::Ssh; }
};

// Reads `name` by the table of schemes; a name without a scheme is a local device, taken as it is.
PortAddress parsePortAddress(const QString &name);
