#pragma once

#include "serial/portname.h"
#include "serial/serialport.h"

#include <QString>

#include <memory>
#include <variant>

class PortOpening;

// The window's port, in one of four states; it owns what each state holds:
//   None     no port: before the first successful Connect, after a remote one's Disconnect,
//            and while an update has the port Connect opened
//   Local    the port opened last, open or closed (Disconnect closes it and keeps the handle)
//   Opening  Connect's opening on a pool thread, with the closed port from before, which stays
//            in use should the opening fail
//   Remote   an ssh:// port that Connect accepted: nothing is opened here, its update logs in to
//            that machine
// Only one port is ever in use. A value of the GUI thread.
class Connection {
public:
    enum class State { None, Local, Opening, Remote };

    Connection();
    Connection(Connection &&) noexcept;
    Connection &operator=(Connection &&) noexcept;
    // An opening still under way is abandoned.
    ~Connection();

    State state() const;
    // Local: its port, open or closed. Opening: the closed one from before, or null. Null
    // otherwise.
    SerialPort *port() const;
    // The local port when it is open, else null.
    SerialPort *openPort() const;
    PortOpening *opening() const;
    // Remote: the ssh:// port, as read at Connect; else null.
    const PortAddress *remote() const;
    // The port in use: an open local port's name, or the remote's; empty for none.
    QString nameInUse() const;

    // From any state but Opening: `opening` under way, the local port (closed) kept aside.
    void beginOpening(std::unique_ptr<PortOpening> opening);
    // Opening ends: Local with `port`, or, without one, the state from before. Returns the
    // opening, whose signal may still be under way.
    std::unique_ptr<PortOpening> endOpening(std::unique_ptr<SerialPort> port);
    // From None or a closed local port.
    void acceptRemote(PortAddress address);
    // Remote to None.
    void forgetRemote();
    // The local port for an update, which holds it until it gives it back: None meanwhile.
    // Null, and nothing changes, when no local port is kept.
    std::unique_ptr<SerialPort> lend();
    // The port an update held, open or closed; null leaves the state as it is.
    void giveBack(std::unique_ptr<SerialPort> port);

private:
    struct None {};
    struct Local {
        std::unique_ptr<SerialPort> port;
    };
    struct Opening {
        std::unique_ptr<PortOpening> opening;
        std::unique_ptr<SerialPort> before;
    };
    struct Remote {
        PortAddress address;
    };
    std::variant<None, Local, Opening, Remote> state_; // in the order of State
};
