#pragma once

#include <QByteArray>

#include <array>
#include <initializer_list>

// Telnet (RFC 854) and its COM-PORT option (RFC 2217), as the client side of an rfc2217 port
// speaks them.
namespace telnet {

constexpr quint8 IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr quint8 BINARY = 0, SUPPRESS_GO_AHEAD = 3, COM_PORT = 44;
constexpr quint8 SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
                 PURGE_DATA = 12;
constexpr quint8 SERVER_ANSWER = 100; // an answer's command is the request's plus this
constexpr quint8 PARITY_NONE = 1, STOPSIZE_1 = 1, CONTROL_NONE = 1, PURGE_RECEIVE = 1, PURGE_TRANSMIT = 2,
                 PURGE_BOTH = 3;

// The longest subnegotiation taken: this client's answers are a few bytes, a server's notices
// not much more. Anything longer is a broken or hostile server.
constexpr int kMaxSubnegotiation = 1024;

// A 0xFF in Telnet data or in a subnegotiation's value goes doubled.
QByteArray escapeIac(const QByteArray &data);
// The same, appended to `out`.
void appendEscaped(QByteArray &out, const QByteArray &data);

// Where an option stands on one side (RFC 1143's Q method). We never change our mind once the
// opening requests are out, so the method's queue bits are never needed.
enum class OptionState { No, Yes, WantNo, WantYes };

struct Option {
    // What we want, fixed by the opening requests.
    bool wantUs = false;  // enabled on our side: we offered WILL
    bool wantHim = false; // enabled on theirs: we asked DO
    OptionState us = OptionState::No;
    OptionState him = OptionState::No;
    // A request we refused is not answered again: a server that repeats it gets silence, so
    // no amount of repetition makes us send more than one refusal an option and side.
    bool refusedUs = false;
    bool refusedHim = false;
};

// The stream a server sends, split into data and Telnet commands, with each option's state and
// the answers it calls for. Pure: no I/O. Not thread-safe.
class Stream {
public:
    Stream();

    // The opening requests: WILL for each of `ours`, DO for each of `theirs`, to be sent first.
    QByteArray open(std::initializer_list<quint8> ours, std::initializer_list<quint8> theirs);

    // Takes `count` bytes as they came: data bytes are appended to `data`, commands are acted
    // on. False when a subnegotiation outgrew kMaxSubnegotiation; the stream is then broken and
    // takes nothing more.
    bool feed(const char *bytes, int count, QByteArray &data);
    // The answers the bytes fed so far call for, once: send them in one piece.
    QByteArray takeReply();

    const Option &option(quint8 code) const { return options_[code]; }
    // Bytes held for a subnegotiation not yet ended; never more than kMaxSubnegotiation.
    int held() const { return sub_.size(); }
    // COM-PORT: whether the server answered `command`, and with what value.
    bool answered(quint8 command) const { return answered_[command]; }
    const QByteArray &answer(quint8 command) const { return answers_[command]; }

private:
    void command(quint8 verb, quint8 code);
    void subnegotiation();
    void answer(quint8 verb, quint8 code);

    enum class State { Data, Command, Option, Sub, SubCommand, Broken } state_ = State::Data;
    quint8 verb_ = 0;
    QByteArray sub_;
    QByteArray reply_;
    std::array<Option, 256> options_ {};
    std::array<bool, 256> answered_ {};
    std::array<QByteArray, 256> answers_ {};
};

} // namespace telnet
