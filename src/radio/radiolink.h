#pragma once

#include "serial/serialport.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// What an exchange notes about a reply it did not get, as it happens: the short lines that the
// console shows among the update's ("Timeout", "Error").
struct RadioNote {
    enum Kind {
        Timeout,         // a read of the reply ended at its time-out with nothing
        ReadFailed,      // a read-multi exchange gave no data
        UnexpectedReply, // an exact read's reply was not `count` bytes, INSYNC, OK
    };
    Kind kind = Timeout;
    int count = 0;
};
using NoteCallback = std::function<void(const RadioNote &)>;

// The two dialogues the radio speaks on its serial line: the bootloader protocol and the escape
// from its AT firmware. Each exchange sends one frame with the command preamble, judges the reply
// within its read budget and retries nothing. Serial failures (SerialError) pass through.
//
// A call that breaks a precondition (no open port, a count outside 1 to 255, a range beyond the
// image) is refused: it returns failure without touching the port and prints nothing.
class RadioLink {
public:
    // `port` may be null or closed (every exchange is then refused); `fileData` is the image that
    // program-multi frames draw from and must outlive the link. The notes go to `consolePrint`,
    // on the exchange's thread.
    RadioLink(SerialPort *port, const QByteArray &fileData, NoteCallback consolePrint = {});

    bool sendCommand_2(quint8 proto);
    bool sendCommand_multi(quint8 proto, const QByteArray &data, int n);
    bool sendCommand_multi_file(quint8 proto, qint64 index, int count);
    // The bytes read share the link's buffer: holding them past the next exchange costs a copy,
    // dropping them before it costs nothing.
    std::optional<QByteArray> sendCommand_3_return(quint8 proto, int n);

    bool isBootloaderModeActive();
    bool eraseFlash();
    bool loadAddress();
    bool writeFlash_multi(qint64 index, int n);
    std::optional<QByteArray> readFlash_multi(int n);
    // The read-multi exchange for bytes that nothing compares afterwards (a copy of the flash in
    // a file): the n bytes only when the reply came in its exact layout, n bytes, INSYNC, OK,
    // with nothing more waiting behind them. The count check that readFlash_multi applies takes
    // some replies shifted by a stray byte. Notes a time-out for an empty read, a reply out of that
    // layout, and a failed read whenever it yields no value.
    std::optional<QByteArray> readFlash_exact(int n);
    // True when the radio acknowledged the command.
    bool reboot();

    bool ATCommandMode();
    bool ATCommandUpdate();

private:
    bool portUsable() const;
    // The link's one frame buffer, emptied: frames are built in it without an allocation each.
    QByteArray &newFrame();
    void sendFrame(const QByteArray &frame);
    bool replyCountCheck(int budget, bool reporting);
    bool replyPairCheck();
    std::optional<QByteArray> readMultiReply(int n);
    bool exactReadMultiReply(int n);

    SerialPort *port_;
    const QByteArray &fileData_;
    void note(RadioNote::Kind kind, int count = 0) const
    {
        if (consolePrint_)
            consolePrint_({ kind, count });
    }

    NoteCallback consolePrint_;
    QByteArray frame_;
    // Replies are read into these, whose room is kept: an exchange allocates nothing.
    QByteArray reply_; // acknowledgements
    QByteArray data_;  // read-multi's data
};
