#pragma once

#include "update/firmwareimage.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
#include "update/updateoutcome.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

// What orvik-flash says to the orvik-flash that runs an update for it on another machine, and
// what it hears back. The local side starts `orvik-flash --remote-session DEVICE` there and
// writes on its standard input one request line (JSON), then the image's bytes, then lines of
// its own: "stop" when a stop is requested, "kept" or "not-kept" for each copy of the flash; the
// end of that input is a stop too (the connection is gone). The remote side writes one JSON
// object a line on its standard output: "hello" first, then the update's events as its session
// tells them, "outcome" last. A copy of the flash (a read's, or the backup before the first erase)
// is a "copy" line followed by its bytes, raw; the remote side then waits for "kept" or
// "not-kept" and goes on only with "kept" (a backup that is not kept ends the update before the
// erase). Every value travels by a stable name (steps, phases, passes, kinds, stages), never by an
// enumeration's number, and a reader takes nothing it does not know. A change that an older
// reader would misread raises kRemoteProtocol; each side refuses any other version. Pure
// functions: safe from any thread.
//
// Protocol 2: the update's events by name and the whole outcome; the request asks for an update,
// a verify or a comparison, run once.
// Protocol 3: the request also asks for a read of the flash (no image follows), for a backup
// before the first erase, and for up to 1000 attempts; the copies of the flash come back on the
// link as "copy" and their answers go as "kept" and "not-kept"; the outcome carries why the far
// side could not go on (`remoteFailure`), as data.
constexpr int kRemoteProtocol = 3;
// The remote side's option; it is not shown in --help.
constexpr const char *kRemoteSessionOption = "remote-session";

struct RemoteRequest {
    UpdateMode mode = UpdateMode::Update;
    // The local reading, the image itself apart: the remote says the same file line. Sent, its
    // image is the bytes that follow the line; parsed, it holds none yet.
    ImageReading reading;
    qint64 imageBytes = 0; // parsed: how many bytes of image follow the request line
    int attempts = 1;      // 1 to 1000
    // The file on the asking machine that a copy of the flash goes into, as the remote's lines name
    // it: a read's, or the backup's before the first erase; none when empty.
    QString flashCopy;
    qint64 flashCopyLength = 0; // 1 to kLongestFlashCopy bytes from the load address, with a file
};

// The request line, newline included; the image's bytes follow it.
QByteArray remoteRequestLine(const RemoteRequest &request);
// Nothing when the line is no request of this protocol, or asks for what no update does.
std::optional<RemoteRequest> parseRemoteRequest(const QByteArray &line);

// One JSON object as a line, newline included.
QByteArray remoteLine(const QJsonObject &object);
QJsonObject helloMessage();

// An event as the link carries it, and back; nothing for an object that is no event this side
// knows (another version's, or damaged).
QJsonObject eventMessage(const UpdateEvent &event);
std::optional<UpdateEvent> eventFromMessage(const QJsonObject &message);

// The whole outcome, and back; a field that is missing or not understood keeps its default.
QJsonObject outcomeMessage(const UpdateOutcome &outcome);
UpdateOutcome outcomeFromMessage(const QJsonObject &message);

// The line in front of a copy of the flash: how many raw bytes follow it, and their SHA-256.
struct RemoteCopy {
    qint64 bytes = 0; // 0 to kLongestFlashCopy
    QByteArray sha256;
};
QJsonObject copyMessage(const QByteArray &flash);
// Nothing for a line that is no copy's, or announces more than any copy holds.
std::optional<RemoteCopy> copyFromMessage(const QJsonObject &message);

// The local side's lines after the image, each with its newline, and back: nothing for any other.
enum class RemoteInput { Stop, Kept, NotKept };
QByteArray remoteInputLine(RemoteInput input);
std::optional<RemoteInput> parseRemoteInput(const QByteArray &line);

// The longest line either side takes: far longer than any message of the protocol, so that a
// stream without a line's end sends no message and is not kept in memory.
constexpr int kLongestRemoteLine = 64 * 1024;

// Lines of a stream that comes in parts of any size, each at most kLongestRemoteLine long: a
// longer one is passed over whole, up to its end, and never held.
class RemoteLineSplitter {
public:
    // Takes the bytes from `at` up to the next line's end, or all of them; `at` moves past what
    // was taken. A line that has ended, without its "\n"; nothing while one is under way, and for
    // a line that was too long.
    std::optional<QByteArray> next(const char *bytes, int count, int &at);
    // Whether the last call ended a line (taken or passed over).
    bool ended() const { return ended_; }
    int held() const { return int(pending_.size()); }

private:
    QByteArray pending_;
    bool overlong_ = false; // the line under way is longer than any: it is passed over
    bool ended_ = false;
};

// The local side's lines as the far side reads them, in parts of any size: each of them in
// order; any other line is passed over, and no more than a line is held.
class RemoteInputLines {
public:
    void add(const char *bytes, int count, const std::function<void(RemoteInput)> &take);
    int held() const { return lines_.held(); }

private:
    RemoteLineSplitter lines_;
};

// What the far side writes, as the local side reads it in parts of any size: its messages, one a
// line, and the copies of the flash, each a "copy" line and its raw bytes, which are never read
// as lines.
struct RemoteOutput {
    enum class Kind {
        Message,     // `message`: a line's object (never a copy's line)
        Copy,        // `copy`: the copy expected, whole: its length, and its bytes' SHA-256
        DamagedCopy, // a copy of another length than expected, or other bytes than its line says
        Lost,        // a copy's line with no length to read past: nothing after it can be told apart
    };
    Kind kind = Kind::Message;
    QJsonObject message;
    QByteArray copy;
};

class RemoteOutputReader {
public:
    // `expectedCopy`: the length of the copies asked for (0 for none); a copy of another length is
    // read past without being kept, its bytes never held.
    explicit RemoteOutputReader(qint64 expectedCopy) : expected_(expectedCopy) {}

    // Each whole item of what has come, in order; after Lost, nothing more.
    void add(const char *bytes, int count, const std::function<void(const RemoteOutput &)> &take);
    // What is held of a line not yet ended or a copy not yet whole: at most kLongestRemoteLine,
    // or the expected copy's length.
    qint64 held() const { return lines_.held() + copy_.size(); }

private:
    bool wanted() const;
    void copyEnds(const std::function<void(const RemoteOutput &)> &take);

    qint64 expected_;
    RemoteLineSplitter lines_;
    bool lost_ = false;
    // The copy under way: its line, what has come of it, and how much is to come.
    std::optional<RemoteCopy> header_;
    QByteArray copy_;
    qint64 left_ = 0;
};
