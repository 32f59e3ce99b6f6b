/*
 * Keeps the window's port state in one variant whose active alternative is the state, and reads it
 * with get_if, so each accessor returns null for any other alternative. Every transition assigns a
 * whole new alternative, which destroys what the old one owned, except the local port that
 * beginOpening and lend move out first. endOpening and giveBack are the only ways a port gets back
 * into Local.
 */
#include "connection.h"

#include "update/portopening.h"

Connection::Connection() = default;
Connection::Connection(Connection &&) noexcept = default;
Connection &Connection::operator=(Connection &&) noexcept = default;
Connection::~Connection() = default;

Connection::State Connection::state() const
{
    // This relies on the variant's alternatives being declared in State's order (None 0, Local 1,
    // Opening 2, Remote 3); reordering either one breaks this mapping.
    return State(state_.index());
}

SerialPort *Connection::port() const
{
    if (const auto *local = std::get_if<Local>(&state_))
        return local->port.get();
    if (const auto *opening = std::get_if<Opening>(&state_))
        return opening->before.get();
    return nullptr;
}

SerialPort *Connection::openPort() const
{
    const auto *local = std::get_if<Local>(&state_);
    // A Local whose port is closed gives null here, just as every other state does.
    return local && local->port && local->port->isOpen() ? local->port.get() : nullptr;
}

PortOpening *Connection::opening() const
{
    const auto *opening = std::get_if<Opening>(&state_);
    return opening ? opening->opening.get() : nullptr;
}

const PortAddress *Connection::remote() const
{
    const auto *remote = std::get_if<Remote>(&state_);
    return remote ? &remote->address : nullptr;
}

QString Connection::nameInUse() const
{
    if (const SerialPort *open = openPort())
        return open->name();
    if (const PortAddress *address = remote())
        return address->name;
    return {};
}

void Connection::beginOpening(std::unique_ptr<PortOpening> opening)
{
    std::unique_ptr<SerialPort> before;
    if (auto *local = std::get_if<Local>(&state_))
        before = std::move(local->port);
    // The port is moved out before the assignment, which destroys the old alternative; a Remote's
    // address is simply dropped.
    state_ = Opening { std::move(opening), std::move(before) };
}

std::unique_ptr<PortOpening> Connection::endOpening(std::unique_ptr<SerialPort> port)
{
    auto *opening = std::get_if<Opening>(&state_);
    // Outside Opening nothing changes, and the `port` passed in is destroyed when this returns.
    if (!opening)
        return nullptr;
    std::unique_ptr<PortOpening> ended = std::move(opening->opening);
    // A failed opening (null port) falls back to the closed port from before, so the state returns
    // to Local; with neither port it becomes None.
    if (!port)
        port = std::move(opening->before);
    if (port)
        state_ = Local { std::move(port) };
    else
        state_ = None {};
    // The Opening alternative is gone by now, so the caller alone owns the opening and decides
    // when it is deleted.
    return ended;
}

void Connection::acceptRemote(PortAddress address)
{
    state_ = Remote { std::move(address) };
}

void Connection::forgetRemote()
{
    if (std::holds_alternative<Remote>(state_))
        state_ = None {};
}

std::unique_ptr<SerialPort> Connection::lend()
{
    auto *local = std::get_if<Local>(&state_);
    if (!local)
        return nullptr;
    std::unique_ptr<SerialPort> port = std::move(local->port);
    state_ = None {};
    return port;
}

void Connection::giveBack(std::unique_ptr<SerialPort> port)
{
    // Only None takes the port back. In any other state, such as Remote accepted while the port
    // was lent, the port is destroyed at the end of this call.
    if (port && std::holds_alternative<None>(state_))
        state_ = Local { std::move(port) };
}
