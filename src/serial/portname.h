#pragma once

#include "platform/stoptoken.h"

#include <QString>

#include <QtGlobal>

#include <memory>

// Port names, and the one table of schemes they are written with:
//   socket://HOST:PORT   raw TCP (net:HOST:PORT is the same)
//   rfc2217://HOST:PORT  Telnet with the COM-PORT option
//   ssh://...            a radio on another machine (below)
//   anything else        a device of this machine, by its path
// HOST is a name or an IPv4 address without spaces, or an IPv6 address in brackets ([::1]);
// PORT is decimal, 1 to 65535, without sign or leading zero; nothing may follow it.
// Pure functions: safe from any thread.
enum class NetworkProtocol { Raw, Rfc2217 };

// The kinds of port there are: what parts a name of each has.
enum class PortKind {
    Local,   // a device of this machine
    Network, // socket://, net:, rfc2217://
    Ssh,     // ssh://
};

// The longest a host may be (a DNS name's limit); anything longer is refused before it reaches
// the resolver.
constexpr int kMaxHostLength = 253;

// What is wrong with a port's name, as data: which part, and the part as written. The front ends
// word it (words/portwords.h).
struct PortNameError {
    enum class Problem {
        None,
        WrongScheme,       // the name is not of the parser's kind
        HostMissing,       //
        HostTooLong,       // longer than kMaxHostLength
        HostHasSpace,      // `part` holds a space or a control character
        HostStrayBracket,  // `part` holds a bracket outside the pair around an IPv6 address
        BracketsNotIpv6,   // `part` (brackets included) is in brackets, but no IPv6 address
        HostHasColon,      // `part` has a colon outside brackets
        UnclosedBracket,   // `part`, from the bracket on, has no closing bracket
        AfterBracket,      // `part` follows the host's closing bracket
        PortMissing,       //
        PortNotDecimal,    // `part` is no decimal number
        AfterPortNumber,   // `part` follows the port number
        PortLeadingZero,   // `part` has a leading zero
        PortOutOfRange,    // `part` is out of range 1 to 65535
        DeviceMissing,     // ssh://: no device path after the host
        DeviceControl,     // ssh://: the device path `part` holds a control character
        UserMissing,       // ssh://: nothing before '@'
        LeadingDash,       // ssh://: the user or host (`field`) `part` starts with '-'
        CharacterNotTaken, // ssh://: the user or host (`field`) `part` holds `character`
    };
    enum class Field { Host, User };

    PortKind form = PortKind::Local; // whose parser refused the name: Network or Ssh
    Problem problem = Problem::None;
    QString part;
    Field field = Field::Host;
    QChar character; // CharacterNotTaken: a control character, or the one as written

    bool isError() const { return problem != Problem::None; }
    bool operator==(const PortNameError &other) const
    {
        return form == other.form && problem == other.problem && part == other.part && field == other.field &&
               character == other.character;
    }
    bool operator!=(const PortNameError &other) const { return !(*this == other); }
};

struct NetworkName {
    NetworkProtocol protocol = NetworkProtocol::Raw;
    QString host; // without the brackets of an IPv6 address
    quint16 port = 0;
    PortNameError error; // none when well formed

    bool ok() const { return !error.isError(); }
    // HOST:PORT as written, brackets included.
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
    PortNameError error; // none when well formed

    bool ok() const { return !error.isError(); }
    // The device path as one word of a POSIX shell's command line: in single quotes.
    QString quotedDevice() const;
};

SshName parseSshName(const QString &name);

class SerialPort;
struct PortAddress;

// Opens a port of one kind at 115200 baud with the 1 s read time-out; a true in `stop`, from any
// thread, ends an open that waits (a network server) within 50 ms. Throws SerialError.
using PortOpener = std::unique_ptr<SerialPort> (*)(const PortAddress &address, const StopToken *stop);

// A row of the table of schemes: a kind of port, how it opens and what it can do. Callers ask the
// row, never the name, what a port can do.
struct PortScheme {
    enum Ability : unsigned {
        LocalDevice = 1U << 0,   // a device of this machine by its path: opened at once, looked at in /proc
        OpensHere = 1U << 1,     // opened by this program; else its update runs on its own machine
        DiagnosedHere = 1U << 2, // --doctor looks at it from this machine; else the doctor on its machine
        TakesRead = 1U << 3,     // --read
        TakesBackup = 1U << 4,   // --backup
        TakesAttempts = 1U << 5, // --attempts above 1
    };

    const char *prefix; // as the name is written with it ("socket://"); "" for a local device
    PortKind kind;
    NetworkProtocol protocol; // PortKind::Network only
    PortOpener open;
    unsigned abilities; // Ability flags

    bool localDevice() const { return (abilities & LocalDevice) != 0; }
    bool opensHere() const { return (abilities & OpensHere) != 0; }
    bool diagnosedHere() const { return (abilities & DiagnosedHere) != 0; }
    bool takesRead() const { return (abilities & TakesRead) != 0; }
    bool takesBackup() const { return (abilities & TakesBackup) != 0; }
    bool takesAttempts() const { return (abilities & TakesAttempts) != 0; }
};

// A port's name read once, where it enters the program, and handed as it is to every layer: which
// kind of port it names and that kind's parts, so that nothing below reads the name again.
struct PortAddress {
    using Kind = PortKind;
    Kind kind = Kind::Local;
    QString name;        // as written: what lines, records and messages show
    NetworkName network; // Kind::Network: the parts
    SshName ssh;         // Kind::Ssh: the parts
    // None when well formed; else what the kind's parser found wrong.
    PortNameError error;

    PortAddress();
    bool ok() const { return !error.isError(); }
    // The row of its scheme: how it opens and what it can do.
    const PortScheme &scheme() const { return *scheme_; }
    bool isLocal() const { return kind == Kind::Local; }
    bool isNetwork() const { return kind == Kind::Network; }
    bool isSsh() const { return kind == Kind::Ssh; }

private:
    friend PortAddress parsePortAddress(const QString &name);
    const PortScheme *scheme_;
};

// Reads `name` by the table of schemes; a name without a scheme is a local device, taken as it is.
PortAddress parsePortAddress(const QString &name);
