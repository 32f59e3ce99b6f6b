#include "radiolink.h"

#include "bootloader.h"

namespace {

// The largest frame: program-multi with a count of 255, its code, count and end.
constexpr int kLargestFrame = 255 + 3;

// The line must be this quiet after an answer to the escape that was not "OK", waiting no
// longer than the limit in all.
constexpr std::chrono::milliseconds kEscapeQuiet { 20 };
constexpr std::chrono::milliseconds kEscapeQuietLimit { 200 };

bool validCount(int n)
{
    return n >= 1 && n <= 255;
}

} // namespace

RadioLink::RadioLink(SerialPort *port, const QByteArray &fileData, NoteCallback consolePrint)
    : port_(port), fileData_(fileData), consolePrint_(std::move(consolePrint))
{
    frame_.reserve(kLargestFrame);
    reply_.reserve(16);
    data_.reserve(255);
}

bool RadioLink::portUsable() const
{
    return port_ != nullptr && port_->isOpen();
}

QByteArray &RadioLink::newFrame()
{
    // Keeps the reserved capacity, unless a port kept the last frame (then it is copied anew).
    frame_.resize(0);
    return frame_;
}

// The command preamble: nothing left over from an earlier exchange may count toward this reply.
void RadioLink::sendFrame(const QByteArray &frame)
{
    port_->discardAndWrite(frame);
    port_->drain();
}

// INSYNC weighs 1 and OK weighs 2 against a count of 3; the check stops early only at exactly 0,
// so an overshoot keeps reading until the budget is spent.
bool RadioLink::replyCountCheck(int budget, bool reporting)
{
    int count = 3;
    for (int reads = 0; reads < budget && count != 0; ++reads) {
        port_->read(reply_, 1);
        if (reply_.isEmpty()) {
            if (reporting)
                note(RadioNote::Timeout);
            continue;
        }
        const auto b = quint8(reply_.at(0));
        if (b == PROTO_INSYNC)
            count -= 1;
        else if (b == PROTO_OK)
            count -= 2;
    }
    return count == 0;
}

bool RadioLink::replyPairCheck()
{
    port_->read(reply_, 2);
    if (reply_.isEmpty()) {
        note(RadioNote::Timeout);
        return false;
    }
    return reply_.size() == 2 && quint8(reply_.at(0)) == PROTO_INSYNC && quint8(reply_.at(1)) == PROTO_OK;
}

std::optional<QByteArray> RadioLink::readMultiReply(int n)
{
    port_->read(data_, n);
    if (data_.isEmpty())
        note(RadioNote::Timeout);
    const bool acknowledged = replyCountCheck(kCommandReplyReads, true);
    if (acknowledged && data_.size() == n)
        return data_;
    return std::nullopt;
}

// Nothing of the reply is weighed: each byte must be where the layout puts it.
bool RadioLink::exactReadMultiReply(int n)
{
    port_->read(data_, n);
    if (data_.isEmpty()) {
        note(RadioNote::Timeout);
        return false;
    }
    bool exact = data_.size() == n;
    if (exact) {
        port_->read(reply_, 2);
        if (reply_.isEmpty()) {
            note(RadioNote::Timeout);
            return false;
        }
        exact = reply_.size() == 2 && quint8(reply_.at(0)) == PROTO_INSYNC &&
                quint8(reply_.at(1)) == PROTO_OK && !port_->inputWaiting();
    }
    if (!exact)
        note(RadioNote::UnexpectedReply, n);
    return exact;
}

bool RadioLink::sendCommand_2(quint8 proto)
{
    if (!portUsable())
        return false;
    sendFrame(newFrame().append(char(proto)).append(char(PROTO_EOC)));
    return replyCountCheck(kCommandReplyReads, false);
}

bool RadioLink::sendCommand_multi(quint8 proto, const QByteArray &data, int n)
{
    if (!portUsable() || n < 0 || n > data.size())
        return false;
    sendFrame(newFrame().append(char(proto)).append(data.constData(), n).append(char(PROTO_EOC)));
    return replyPairCheck();
}

bool RadioLink::sendCommand_multi_file(quint8 proto, qint64 index, int count)
{
    if (!portUsable() || !validCount(count) || index < 0 || index + count > fileData_.size())
        return false;
    QByteArray &frame = newFrame();
    frame.append(char(proto)).append(char(count));
    frame.append(fileData_.constData() + index, count).append(char(PROTO_EOC));
    sendFrame(frame);
    return replyPairCheck();
}

std::optional<QByteArray> RadioLink::sendCommand_3_return(quint8 proto, int n)
{
    if (!portUsable() || !validCount(n))
        return std::nullopt;
    sendFrame(newFrame().append(char(proto)).append(char(quint8(n))).append(char(PROTO_EOC)));
    return readMultiReply(n);
}

bool RadioLink::isBootloaderModeActive()
{
    return sendCommand_2(PROTO_GET_SYNC);
}

bool RadioLink::eraseFlash()
{
    if (!portUsable())
        return false;
    sendFrame(newFrame().append(char(PROTO_CHIP_ERASE)).append(char(PROTO_EOC)));
    return replyCountCheck(kEraseReplyReads, false);
}

bool RadioLink::loadAddress()
{
    // Least significant byte first.
    const char address[] = {
        char(quint8(kFlashLoadAddress)),
        char(quint8(kFlashLoadAddress >> 8)),
        char(quint8(kFlashLoadAddress >> 16)),
        char(quint8(kFlashLoadAddress >> 24)),
    };
    return sendCommand_multi(PROTO_LOAD_ADDRESS, QByteArray::fromRawData(address, 4), 4);
}

bool RadioLink::writeFlash_multi(qint64 index, int n)
{
    return sendCommand_multi_file(PROTO_PROG_MULTI, index, n);
}

std::optional<QByteArray> RadioLink::readFlash_multi(int n)
{
    if (!portUsable() || !validCount(n))
        return std::nullopt;
    auto data = sendCommand_3_return(PROTO_READ_MULTI, n);
    if (!data)
        note(RadioNote::ReadFailed);
    return data;
}

std::optional<QByteArray> RadioLink::readFlash_exact(int n)
{
    if (!portUsable() || !validCount(n))
        return std::nullopt;
    sendFrame(newFrame().append(char(PROTO_READ_MULTI)).append(char(quint8(n))).append(char(PROTO_EOC)));
    if (exactReadMultiReply(n))
        return data_;
    note(RadioNote::ReadFailed);
    return std::nullopt;
}

bool RadioLink::reboot()
{
    return sendCommand_2(PROTO_REBOOT);
}

bool RadioLink::ATCommandMode()
{
    if (!portUsable())
        return false;
    sendFrame(QByteArrayLiteral("+++++"));
    bool answered = false;
    for (int reads = 0; reads < 2; ++reads) {
        const QByteArray reply = port_->read(2);
        if (reply == "OK")
            return true;
        answered = answered || !reply.isEmpty();
    }
    // A radio already in its bootloader answers every byte of the escape; what the two reads
    // left may still be arriving when the sync's preamble discards the input, and the sync
    // would read it for its reply.
    if (answered)
        port_->discardUntilQuiet(kEscapeQuiet, kEscapeQuietLimit);
    return false;
}

bool RadioLink::ATCommandUpdate()
{
    if (!portUsable())
        return false;
    const QByteArray command = QByteArrayLiteral("AT&UPDATE");
    sendFrame(command);
    port_->read(command.size()); // the radio's answer, if any, is not looked at
    return true;
}
