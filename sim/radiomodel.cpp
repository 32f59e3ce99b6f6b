/*
 * Simulates the radio's two sides on one byte stream. receive sends each arrival either byte by
 * byte through the AT firmware's state machine, or into a buffer that nextFrame cuts into
 * bootloader frames. The firmware path moves mode_ from Firmware to CommandMode to HandingOver,
 * and the first arrival at or after the handover time switches it to Bootloader; a reboot frame
 * returns it to Firmware. Frames act on a flash array that starts erased (0xFF) apart from the
 * preload. position_ is the shared read and write cursor, and highWater_ marks how much of the
 * flash writtenImage returns. Fault options silence, cut or corrupt the replies.
 */
#include "radiomodel.h"

#include "radio/bootloader.h"

#include <algorithm>

namespace {

QString hex(const QByteArray &frame)
{
    return QString::fromLatin1(frame.toHex(' '));
}

} // namespace

RadioModel::RadioModel(const RadioOptions &options)
    : options_(options), mode_(options.startInBootloader ? Mode::Bootloader : Mode::Firmware),
      flash_(int(options.flashSize), char(0xFF))
{
    // A preload longer than the flash is cut to the flash size; highWater_ counts the preloaded
    // bytes as written, so writtenImage returns them before any program frame.
    const int preloaded = int(std::min<qint64>(options.preload.size(), flash_.size()));
    std::copy_n(options.preload.constData(), preloaded, flash_.data());
    highWater_ = preloaded;
}

QByteArray RadioModel::ack() const
{
    return QByteArray(1, char(PROTO_INSYNC)) + char(PROTO_OK);
}

QByteArray RadioModel::failed() const
{
    return QByteArray(1, char(PROTO_INSYNC)) + char(PROTO_FAILED);
}

QByteArray RadioModel::writtenImage() const
{
    return flash_.left(int(highWater_));
}

QList<RadioModel::Response> RadioModel::receive(const QByteArray &bytes, double now)
{
    QList<Response> out;
    // The handover ends only on an arrival; bytes that arrive before bootloaderAt_ go to
    // firmwareByte, which drops them while HandingOver.
    if (mode_ == Mode::HandingOver && now >= bootloaderAt_)
        mode_ = Mode::Bootloader;
    if (mode_ != Mode::Bootloader) {
        for (char byte : bytes)
            firmwareByte(byte, now, out);
    } else {
        pending_.append(bytes);
        // Loops until nextFrame needs more bytes; a partial frame stays in pending_ for the next
        // receive.
        while (std::optional<Response> r = nextFrame()) {
            // Refused bytes do not count toward frames_, so the silentAfter and unplugAfter
            // thresholds count only recognised frames.
            if (!r->command) { // refused junk counts as no frame
                if (!options_.silent)
                    out.append(*r);
                continue;
            }
            ++frames_;
            // Example: with silentAfter 3, frames 1 to 3 are answered and replies from frame 4 on
            // are cleared, though those frames still act on the flash and are still returned for
            // the log.
            const bool quiet =
                options_.silent || (options_.silentAfter >= 0 && frames_ > options_.silentAfter);
            // Unplug wins over quiet; the break leaves any later bytes unparsed in pending_.
            if (options_.unplugAfter >= 0 && frames_ > options_.unplugAfter) {
                r->bytes.clear();
                r->unplug = true;
                out.append(*r);
                break;
            }
            if (quiet)
                r->bytes.clear();
            out.append(*r);
        }
    }
    return out;
}

// The AT firmware: five '+' in a row enter command mode; "AT&UPDATE" there, with no terminator,
// starts the bootloader a little later. Everything else is ignored.
void RadioModel::firmwareByte(char byte, double now, QList<Response> &out)
{
    if (mode_ == Mode::HandingOver)
        return;
    // Any other byte resets the run, and a sixth '+' makes the count 6, so only the fifth
    // consecutive '+' enters command mode.
    plusRun_ = byte == '+' ? plusRun_ + 1 : 0;
    if (plusRun_ == 5) {
        mode_ = Mode::CommandMode;
        commandLine_.clear();
        Response r;
        r.frame = QStringLiteral("AT escape");
        if (!options_.silent)
            r.bytes = "OK\r\n";
        out.append(r);
        return;
    }
    // '+' bytes never enter the command line, so pluses typed in command mode cannot become part
    // of a command.
    if (mode_ != Mode::CommandMode || byte == '+')
        return;
    commandLine_.append(byte);
    // Keeping only the last 64 bytes bounds memory and is still enough to match the 9-byte command
    // at the end.
    if (commandLine_.size() > 64)
        commandLine_.remove(0, commandLine_.size() - 64);
    // The command matches as soon as its last byte arrives, with no line terminator, whatever came
    // before it on the line.
    if (commandLine_.endsWith("AT&UPDATE")) {
        mode_ = Mode::HandingOver;
        bootloaderAt_ = now + options_.handoverDelay;
        // Drops bytes left over from an earlier bootloader session, so they are not parsed as
        // frames once the bootloader listens.
        pending_.clear();
        Response r;
        r.frame = QStringLiteral("AT&UPDATE");
        // The response carries no bytes: the firmware sends no reply to the update command.
        out.append(r);
    }
}

std::optional<RadioModel::Response> RadioModel::nextFrame()
{
    if (pending_.isEmpty())
        return std::nullopt;
    // The first byte decides the frame's length; every frame must end in PROTO_EOC.
    const auto code = quint8(pending_.at(0));
    int length = 0;
    switch (code) {
    case PROTO_GET_SYNC:
    case PROTO_CHIP_ERASE:
    case PROTO_REBOOT:
        length = 2;
        break;
    case PROTO_LOAD_ADDRESS:
        length = 6;
        break;
    case PROTO_READ_MULTI:
        length = 3;
        break;
    case PROTO_PROG_MULTI:
        if (pending_.size() < 2)
            return std::nullopt;
        // Code, count byte, count data bytes and EOC: a count of 16 gives a frame of 19 bytes.
        length = quint8(pending_.at(1)) + 3;
        break;
    default: {
        // Not a command this bootloader knows: refuse the byte and look at the next one.
        Response r;
        r.bytes = failed();
        r.frame = QStringLiteral("unknown %1").arg(hex(pending_.left(1)));
        r.command = false;
        // Dropping one byte lets the parser resync on the next one; a run of junk gets one refusal
        // per byte.
        pending_.remove(0, 1);
        return r;
    }
    }
    if (pending_.size() < length)
        return std::nullopt;

    const QByteArray frame = pending_.left(length);
    pending_.remove(0, length);
    Response r;
    r.frame = hex(frame);
    r.frameBytes = length;
    // A complete frame with the wrong last byte is consumed whole and refused without acting.
    if (quint8(frame.at(length - 1)) != PROTO_EOC) {
        r.bytes = failed();
        return r;
    }

    switch (code) {
    case PROTO_GET_SYNC:
        r.bytes = ack();
        break;
    case PROTO_CHIP_ERASE:
        // Resetting highWater_ empties writtenImage until something is programmed again, and
        // clearing writeRefused_ re-arms the failUpdates refusal.
        flash_.fill(char(0xFF));
        highWater_ = 0;
        ++erases_;
        writeRefused_ = false;
        r.bytes = ack();
        r.delay = options_.eraseDelay;
        break;
    case PROTO_REBOOT:
        r.bytes = ack();
        // The plus count restarts, so a later escape needs five fresh '+'.
        mode_ = Mode::Firmware;
        plusRun_ = 0;
        break;
    case PROTO_LOAD_ADDRESS: {
        // Little-endian: bytes 1 to 4 are the address from its lowest byte up.
        const quint32 address = quint32(quint8(frame.at(1))) | quint32(quint8(frame.at(2))) << 8 |
                                quint32(quint8(frame.at(3))) << 16 | quint32(quint8(frame.at(4))) << 24;
        const qint64 offset = qint64(address) - kFlashLoadAddress;
        // An offset equal to the flash size is accepted and points just past the end; any program
        // or read there then fails its own bounds check.
        if (offset < 0 || offset > flash_.size()) {
            r.bytes = failed();
            break;
        }
        position_ = offset;
        r.bytes = ack();
        break;
    }
    case PROTO_PROG_MULTI: {
        const int count = length - 3;
        // A refused write leaves position_ unchanged.
        if (count == 0 || count > PROTO_PROG_MULTI_MAX || position_ + count > flash_.size()) {
            r.bytes = failed();
            break;
        }
        // Example: with failUpdates 2, erases_ is 1 and then 2 after the first two erases, so the
        // first write after each is refused; from the third erase on, writes go through.
        if (erases_ <= options_.failUpdates && !writeRefused_) {
            writeRefused_ = true;
            r.bytes = failed();
            break;
        }
        // Flash programming only clears bits: unerased cells do not take the new value.
        char *cell = flash_.data() + position_;
        // ANDing models this: programming 0x0F over a cell holding 0xF0 leaves 0x00.
        for (int k = 0; k < count; ++k)
            cell[k] = char(cell[k] & frame.at(2 + k));
        position_ += count;
        // highWater_ only grows between erases, so rewriting lower addresses never shortens the
        // image.
        highWater_ = std::max(highWater_, position_);
        r.bytes = ack();
        break;
    }
    case PROTO_READ_MULTI: {
        const int n = quint8(frame.at(1));
        if (n == 0 || position_ + n > flash_.size()) {
            r.bytes = failed();
            break;
        }
        QByteArray data = flash_.mid(int(position_), n);
        // Inverts every bit of that byte, on every read that covers it.
        const qint64 flip = options_.corruptOffset - position_;
        if (flip >= 0 && flip < n)
            data[int(flip)] = char(~data.at(int(flip)));
        const qint64 stray = options_.strayByteOffset - position_;
        // Only the first read that covers the offset gets the extra byte, making that reply one
        // byte longer than requested.
        if (!strayByteSent_ && stray >= 0 && stray < n) {
            strayByteSent_ = true;
            data.prepend('\0');
        }
        position_ += n;
        r.bytes = data + ack();
        break;
    }
    }
    return r;
}
