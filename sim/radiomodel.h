#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// How the simulated radio behaves, faults included.
struct RadioOptions {
    bool startInBootloader = false;
    bool silent = false;        // never answers anything
    double eraseDelay = 0.0;    // seconds the erase takes before its reply
    double handoverDelay = 1.0; // seconds from "AT&UPDATE" until the bootloader listens
    qint64 corruptOffset = -1;  // image offset whose read-back byte is flipped
    int silentAfter = -1;       // bootloader frames answered before the radio goes quiet
    int unplugAfter = -1;       // bootloader frames answered before the line is cut
    // Updates that fail, as with a loose contact: the first write after each of the first n
    // erases is refused; the radio stays in its bootloader and answers on.
    int failUpdates = 0;
    // Image offset whose first read-back comes with one stray byte in front of its reply, as
    // after a glitch on the line.
    qint64 strayByteOffset = -1;
    qint64 flashSize = qint64(16) * 1024 * 1024;
    QByteArray preload; // what the flash holds from the load address at the start, as if written
};

// The radio seen from its own side of the line: its AT firmware and its bootloader with a flash
// memory from 0x08007800. Knows no clock of its own: the caller tells it the time of each
// arrival, and acts on the delays and the unplug it asks for.
class RadioModel {
public:
    enum class Mode { Firmware, CommandMode, HandingOver, Bootloader };

    struct Response {
        QByteArray bytes;    // to send back
        double delay = 0;    // seconds to wait before sending them
        bool unplug = false; // cut the line instead of answering
        QString frame;       // a complete frame was received: its description, for the log
        bool command = true; // false for a byte refused as no known command
        int frameBytes = 0;  // length of the bootloader frame answered, 0 for anything else
    };

    explicit RadioModel(const RadioOptions &options);

    // Takes bytes that arrived at `now` (seconds); returns what the radio does about them, one
    // response for each complete frame or reply-worthy input, in order.
    QList<Response> receive(const QByteArray &bytes, double now);

    Mode mode() const { return mode_; }
    // The flash from the load address up to the highest byte ever programmed.
    QByteArray writtenImage() const;
    int bootloaderFrames() const { return frames_; }

private:
    void firmwareByte(char byte, double now, QList<Response> &out);
    // One complete frame at the front of the buffer, or nullopt when more bytes are needed.
    std::optional<Response> nextFrame();
    QByteArray ack() const;
    QByteArray failed() const;

    RadioOptions options_;
    Mode mode_;
    double bootloaderAt_ = 0;
    int plusRun_ = 0;
    QByteArray commandLine_;
    QByteArray pending_;
    QByteArray flash_;
    qint64 position_ = 0;
    qint64 highWater_ = 0;
    int frames_ = 0;
    int erases_ = 0;
    bool writeRefused_ = false; // since the last erase
    bool strayByteSent_ = false;
};
