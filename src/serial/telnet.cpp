#include "telnet.h"

#include <cstring>

namespace telnet {

QByteArray escapeIac(const QByteArray &data)
{
    if (!data.contains(char(IAC)))
        return data;
    QByteArray escaped;
    appendEscaped(escaped, data);
    return escaped;
}

void appendEscaped(QByteArray &out, const QByteArray &data)
{
    out.reserve(out.size() + data.size() + data.count(char(IAC)));
    for (char c : data) {
        out.append(c);
        if (quint8(c) == IAC)
            out.append(c);
    }
}

Stream::Stream()
{
    // Room kept when it empties: the server's notices and answers allocate nothing.
    sub_.reserve(32);
}

QByteArray Stream::open(std::initializer_list<quint8> ours, std::initializer_list<quint8> theirs)
{
    QByteArray requests;
    for (quint8 code : ours) {
        options_[code].wantUs = true;
        options_[code].us = OptionState::WantYes;
        requests.append(char(IAC)).append(char(WILL)).append(char(code));
    }
    for (quint8 code : theirs) {
        options_[code].wantHim = true;
        options_[code].him = OptionState::WantYes;
        requests.append(char(IAC)).append(char(DO)).append(char(code));
    }
    return requests;
}

QByteArray Stream::takeReply()
{
    QByteArray out;
    out.swap(reply_);
    return out;
}

void Stream::answer(quint8 verb, quint8 code)
{
    reply_.append(char(IAC)).append(char(verb)).append(char(code));
}

// RFC 1143's rules: a request is answered only when it changes the option's state, and an
// answer to our own request is never answered; so two sides that follow them cannot loop.
void Stream::command(quint8 verb, quint8 code)
{
    Option &o = options_[code];
    const bool aboutHim = verb == WILL || verb == WONT;
    OptionState &state = aboutHim ? o.him : o.us;
    const bool want = aboutHim ? o.wantHim : o.wantUs;
    bool &refused = aboutHim ? o.refusedHim : o.refusedUs;
    const quint8 agree = aboutHim ? DO : WILL;
    const quint8 decline = aboutHim ? DONT : WONT;

    if (verb == WILL || verb == DO) { // they enable, or ask us to
        switch (state) {
        case OptionState::No:
            if (want) {
                state = OptionState::Yes;
                answer(agree, code);
            } else if (!refused) {
                refused = true;
                answer(decline, code);
            }
            break;
        case OptionState::Yes:
            break;
        case OptionState::WantNo: // an answer to a disable we never send; settle on off
            state = OptionState::No;
            break;
        case OptionState::WantYes: // our request accepted
            state = OptionState::Yes;
            break;
        }
    } else { // WONT or DONT: they disable, refuse, or ask us to
        switch (state) {
        case OptionState::No:
            break;
        case OptionState::Yes:
            state = OptionState::No;
            answer(decline, code);
            break;
        case OptionState::WantNo:
        case OptionState::WantYes: // our request refused
            state = OptionState::No;
            break;
        }
    }
}

// Answers to our settings are kept; the server's notices (line and modem state) and other
// options' subnegotiations are taken and dropped.
void Stream::subnegotiation()
{
    if (sub_.size() >= 2 && quint8(sub_.at(0)) == COM_PORT && quint8(sub_.at(1)) >= SERVER_ANSWER) {
        const quint8 command = quint8(sub_.at(1)) - SERVER_ANSWER;
        // Into the room of the last answer: the server answers every purge.
        QByteArray &value = answers_[command];
        value.resize(sub_.size() - 2);
        std::memcpy(value.data(), sub_.constData() + 2, size_t(value.size()));
        answered_[command] = true;
    }
    sub_.resize(0);
}

bool Stream::feed(const char *bytes, int count, QByteArray &data)
{
    for (int k = 0; k < count; ++k) {
        const auto b = quint8(bytes[k]);
        switch (state_) {
        case State::Data:
            if (b == IAC)
                state_ = State::Command;
            else
                data.append(char(b));
            break;
        case State::Command:
            state_ = State::Data;
            if (b == IAC) {
                data.append(char(IAC)); // a doubled 0xFF is one data byte
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                verb_ = b;
                state_ = State::Option;
            } else if (b == SB) {
                sub_.resize(0);
                state_ = State::Sub;
            } // NOP, go-ahead, break and the like carry no data
            break;
        case State::Option:
            command(verb_, b);
            state_ = State::Data;
            break;
        case State::Sub:
        case State::SubCommand:
            if (state_ == State::Sub && b == IAC) {
                state_ = State::SubCommand;
                break;
            }
            if (state_ == State::SubCommand && b != IAC) {
                if (b == SE)
                    subnegotiation();
                sub_.resize(0);
                state_ = State::Data;
                break;
            }
            if (sub_.size() >= kMaxSubnegotiation) {
                sub_.resize(0);
                state_ = State::Broken;
                return false;
            }
            sub_.append(char(b)); // a doubled 0xFF is one byte of the value
            state_ = State::Sub;
            break;
        case State::Broken:
            return false;
        }
    }
    return true;
}

} // namespace telnet
