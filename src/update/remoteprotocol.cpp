/*
 * Turns the remote session's requests, events, outcomes, copy headers and control words into JSON
 * lines and back, and splits the byte streams of both directions into those lines. Every incoming
 * number goes through whole(), so text, fractions and huge values fall back instead of overflowing
 * a qint64 or an int. Names go through the *FromName functions, so an unknown name becomes nothing
 * or a default. RemoteLineSplitter holds at most one line. RemoteInputLines feeds the far side's
 * standard input through it, and RemoteOutputReader switches between it and counting out the raw
 * bytes that follow a "copy" line.
 */
#include "remoteprotocol.h"

#include "update/flashcopy.h"

#include <QCryptographicHash>
#include <QJsonDocument>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

// As many attempts as orvik-flash --attempts takes.
constexpr qint64 kMostAttempts = 1000;
// The length of a SHA-256 digest: a copy line whose hash unhexes to any other length is refused.
constexpr int kSha256Bytes = 32;

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// A missing or non-string value reads as empty text, which gives an empty array.
QByteArray unhex(const QJsonValue &value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

// A whole number from the other side, or `fallback` for anything else (text, a fraction, a
// number beyond what a file or an image can hold).
qint64 whole(const QJsonValue &value, qint64 fallback)
{
    if (!value.isDouble())
        return fallback;
    const double d = value.toDouble();
    // 9.0e15 stays below 2^53, where every whole double is exact, so the cast to qint64 loses
    // nothing. For example, 3.5, NaN and 1e20 all give the fallback.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15)
        return fallback;
    return qint64(d);
}

// A count or an offset, or -1 for none.
qint64 count(const QJsonValue &value)
{
    // Negative whole numbers become -1 as well, so -5 and "x" both read as none.
    const qint64 n = whole(value, -1);
    return n >= 0 ? n : -1;
}

int byteValue(const QJsonValue &value)
{
    // Anything outside 0..255 gives -1, so 256 or 1.5 is refused as a byte.
    const qint64 n = whole(value, -1);
    return n >= 0 && n <= 255 ? int(n) : -1;
}

// A name that is unknown or not a string gives the fallback, so one odd field does not fail the
// whole message.
template <typename Enum>
Enum named(const QJsonValue &value, std::optional<Enum> (*fromName)(const QString &), Enum fallback)
{
    return fromName(value.toString()).value_or(fallback);
}

std::optional<ImageFormat> formatFromName(const QString &name)
{
    // Auto is treated as unknown, so on reading it becomes the caller's fallback, which is Raw in
    // every use in this file.
    const std::optional<ImageFormat> format = imageFormatFromName(name);
    return format == ImageFormat::Auto ? std::nullopt : format;
}

} // namespace

// Sizes and the address are written as JSON numbers (doubles), which parseRemoteRequest reads back
// through whole(). The hashes go as hex text, and the image's bytes are not in the line.
QByteArray remoteRequestLine(const RemoteRequest &request)
{
    const ImageReading &reading = request.reading;
    const QJsonObject line {
        { "protocol", kRemoteProtocol },
        { "mode", modeName(request.mode) },
        { "bytes", double(reading.image.size()) },
        { "format", imageFormatName(reading.format) },
        { "path", reading.path },
        { "fileBytes", double(reading.fileBytes) },
        { "fileSha256", hex(reading.fileSha256) },
        { "imageSha256", hex(reading.imageSha256) },
        { "address", double(reading.address) },
        { "attempts", request.attempts },
        { "flashCopy", request.flashCopy },
        { "flashCopyLength", double(request.flashCopyLength) },
    };
    return remoteLine(line);
}

std::optional<RemoteRequest> parseRemoteRequest(const QByteArray &line)
{
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    // A line that is not a JSON object gives an empty object, whose protocol reads as -1. So a
    // malformed line and a request of another protocol version are both refused here, before
    // anything else is read.
    if (whole(o.value("protocol"), -1) != kRemoteProtocol)
        return std::nullopt;
    RemoteRequest request;
    const std::optional<UpdateMode> mode = modeFromName(o.value("mode").toString());
    if (!mode)
        return std::nullopt;
    request.mode = *mode;
    // A read sends no image, so its byte count must be exactly 0. Every other mode allows 0 up to
    // kLargestFirmwareImage.
    const bool read = request.mode == UpdateMode::Read;
    request.imageBytes = whole(o.value("bytes"), -1);
    if (request.imageBytes < 0 || request.imageBytes > (read ? 0 : kLargestFirmwareImage))
        return std::nullopt;
    // Attempts must be 1 to kMostAttempts: 0, a negative count or a fraction refuses the request.
    const qint64 attempts = whole(o.value("attempts"), -1);
    if (attempts < 1 || attempts > kMostAttempts)
        return std::nullopt;
    request.attempts = int(attempts);
    // A copy has its file and its length, or neither; a read is nothing but a copy.
    request.flashCopy = o.value("flashCopy").toString();
    request.flashCopyLength = whole(o.value("flashCopyLength"), -1);
    const bool copies = !request.flashCopy.isEmpty();
    // For example, flashCopy "a.bin" with length 0 is refused, and so is a Read with no flashCopy
    // and length 0.
    if (copies ? request.flashCopyLength < 1 || request.flashCopyLength > kLongestFlashCopy
               : request.flashCopyLength != 0 || read)
        return std::nullopt;
    ImageReading &r = request.reading;
    r.format = named(o.value("format"), formatFromName, ImageFormat::Raw);
    r.path = o.value("path").toString();
    // The file's size and hashes are taken as sent; bad values become -1 or empty without refusing
    // the request.
    r.fileBytes = count(o.value("fileBytes"));
    r.fileSha256 = unhex(o.value("fileSha256"));
    r.imageSha256 = unhex(o.value("imageSha256"));
    const qint64 address = whole(o.value("address"), -1);
    // The address must fit in 32 bits: 0x100000000 is refused rather than wrapped to 0.
    if (address < 0 || address > 0xFFFFFFFFLL)
        return std::nullopt;
    r.address = quint32(address);
    return request;
}

QByteArray remoteLine(const QJsonObject &object)
{
    // Compact JSON escapes newlines inside strings, so the added '\n' is the only one and marks
    // the line's end for RemoteLineSplitter.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject helloMessage()
{
    return { { "event", "hello" }, { "protocol", kRemoteProtocol }, { "version", ORVIK_VERSION } };
}

namespace {

// There is one overload for each alternative of UpdateEvent, so std::visit stops compiling if an
// event type is added without its message.
struct ToMessage {
    QJsonObject operator()(const PhaseChange &e) const
    {
        // The wait is written as its duration's count; eventFromMessage reads it back as seconds,
        // from 0 to 3600.
        return { { "event", "phase" },
                 { "phase", QLatin1String(phaseName(e.phase)) },
                 { "wait", double(e.wait.count()) } };
    }
    QJsonObject operator()(const PassStart &e) const
    {
        return { { "event", "pass" }, { "pass", QLatin1String(passName(e.pass)) } };
    }
    QJsonObject operator()(const Progress &e) const
    {
        return { { "event", "progress" },
                 { "pass", QLatin1String(passName(e.pass)) },
                 { "percent", e.percent } };
    }
    QJsonObject operator()(const Step &e) const
    {
        // Fields at their defaults (zero, empty, Raw) are left out, and eventFromMessage reads a
        // missing field back as that same default, so leaving it out loses nothing.
        QJsonObject o { { "event", "step" }, { "step", QLatin1String(stepName(e.id)) } };
        if (e.n0 != 0)
            o.insert("n0", double(e.n0));
        if (e.n1 != 0)
            o.insert("n1", double(e.n1));
        if (!e.text.isEmpty())
            o.insert("text", e.text);
        if (!e.data.isEmpty())
            o.insert("data", hex(e.data));
        if (e.format != ImageFormat::Raw)
            o.insert("format", imageFormatName(e.format));
        return o;
    }
    QJsonObject operator()(const Mismatch &e) const
    {
        return { { "event", "mismatch" },
                 { "address", double(e.address) },
                 { "offset", double(e.offset) },
                 { "expected", e.expected },
                 { "found", e.found } };
    }
    QJsonObject operator()(const Notice &e) const
    {
        // The notice is always written as held-back-replies, which is the only notice
        // eventFromMessage accepts back.
        return { { "event", "notice" },
                 { "notice", "held-back-replies" },
                 { "where", e.text },
                 { "rfc2217", e.rfc2217 },
                 { "port", int(e.port) } };
    }
    QJsonObject operator()(const AttemptStart &e) const
    {
        return { { "event", "attempt" }, { "attempt", e.attempt }, { "attempts", e.attempts } };
    }
};

} // namespace

QJsonObject eventMessage(const UpdateEvent &event)
{
    return std::visit(ToMessage {}, event);
}

std::optional<UpdateEvent> eventFromMessage(const QJsonObject &m)
{
    // An object whose event is not a string gives empty text, falls through every branch and gives
    // nothing.
    const QString kind = m.value("event").toString();
    if (kind == QLatin1String("step")) {
        const std::optional<StepId> id = stepFromName(m.value("step").toString());
        // Why a file was refused, or not written, is said on the side that has the file: the
        // image is refused before it is sent, and nothing here can word such a step without its
        // why.
        if (!id || *id == StepId::FileRefused || *id == StepId::FileRefusedDetail ||
            *id == StepId::CopyNotWritten)
            return std::nullopt;
        Step step;
        step.id = *id;
        step.n0 = whole(m.value("n0"), 0);
        step.n1 = whole(m.value("n1"), 0);
        step.text = m.value("text").toString();
        step.data = unhex(m.value("data"));
        step.format = named(m.value("format"), formatFromName, ImageFormat::Raw);
        return step;
    }
    if (kind == QLatin1String("phase")) {
        const std::optional<UpdatePhase> phase = phaseFromName(m.value("phase").toString());
        const qint64 wait = whole(m.value("wait"), 0);
        // A wait below zero or beyond 3600 is refused rather than clamped.
        if (!phase || wait < 0 || wait > 3600)
            return std::nullopt;
        return PhaseChange { *phase, std::chrono::seconds(wait) };
    }
    if (kind == QLatin1String("pass")) {
        const std::optional<UpdatePass> pass = passFromName(m.value("pass").toString());
        if (!pass)
            return std::nullopt;
        return PassStart { *pass };
    }
    if (kind == QLatin1String("progress")) {
        const std::optional<UpdatePass> pass = passFromName(m.value("pass").toString());
        const qint64 percent = whole(m.value("percent"), -1);
        // The percent must be a whole number from 0 to 100; 101 or 50.5 refuses the event.
        if (!pass || percent < 0 || percent > 100)
            return std::nullopt;
        return Progress { *pass, int(percent) };
    }
    if (kind == QLatin1String("mismatch")) {
        const qint64 address = whole(m.value("address"), -1);
        const qint64 offset = whole(m.value("offset"), -1);
        const int expected = byteValue(m.value("expected"));
        const int found = byteValue(m.value("found"));
        // The offset needs only to be non-negative; both bytes must be 0..255 after byteValue.
        if (address < 0 || address > 0xFFFFFFFFLL || offset < 0 || expected < 0 || found < 0)
            return std::nullopt;
        return Mismatch { quint32(address), offset, expected, found };
    }
    if (kind == QLatin1String("notice")) {
        const qint64 port = whole(m.value("port"), -1);
        if (m.value("notice").toString() != QLatin1String("held-back-replies") || port < 0 || port > 65535)
            return std::nullopt;
        return Notice { Notice::Id::HeldBackReplies, m.value("where").toString(), m.value("rfc2217").toBool(),
                        quint16(port) };
    }
    if (kind == QLatin1String("attempt")) {
        const qint64 attempt = whole(m.value("attempt"), -1);
        const qint64 attempts = whole(m.value("attempts"), -1);
        // Only attempts from 2 on are taken, and the total must be between the attempt and
        // kMostAttempts. For example, attempt 3 of 2 is refused.
        if (attempt < 2 || attempts < attempt || attempts > kMostAttempts)
            return std::nullopt;
        return AttemptStart { int(attempt), int(attempts) };
    }
    return std::nullopt;
}

namespace {

QJsonObject failureMessage(const RemoteFailure &f)
{
    return { { "kind", QLatin1String(remoteFailureKindName(f.kind)) },
             { "host", f.host },
             { "command", f.command },
             { "said", f.said },
             { "status", f.status },
             { "error", f.error },
             { "version", f.version },
             { "remoteVersion", f.remoteVersion },
             { "remoteProtocol", f.remoteProtocol } };
}

// Nothing for a failure of a kind this side does not know: the outcome's kind still says how the
// update ended.
std::optional<RemoteFailure> failureFromMessage(const QJsonObject &m)
{
    const std::optional<RemoteFailure::Kind> kind = remoteFailureKindFromName(m.value("kind").toString());
    if (!kind)
        return std::nullopt;
    RemoteFailure f;
    f.kind = *kind;
    f.host = m.value("host").toString();
    f.command = m.value("command").toString();
    f.said = m.value("said").toString();
    // Values are clamped into range rather than refused: status to -1..255, the errno to 0..4095
    // and the protocol to 0..2^20. For example, a status of 300 becomes 255.
    f.status = int(std::clamp<qint64>(whole(m.value("status"), -1), -1, 255));
    f.error = int(std::clamp<qint64>(whole(m.value("error"), 0), 0, 4095));
    f.version = m.value("version").toString();
    f.remoteVersion = m.value("remoteVersion").toString();
    f.remoteProtocol = int(std::clamp<qint64>(whole(m.value("remoteProtocol"), 0), 0, 1 << 20));
    return f;
}

} // namespace

// Absent optionals (portError, remoteFailure) are written as JSON null.
QJsonObject outcomeMessage(const UpdateOutcome &o)
{
    return {
        { "event", "outcome" },
        { "kind", kindName(o.kind) },
        { "stage", stageName(o.stage) },
        { "path", pathName(o.path) },
        { "flashErased", o.flashErased },
        { "written", o.written },
        { "verified", o.verified },
        { "rebootConfirmed", o.rebootConfirmed },
        { "unchanged", o.unchanged },
        { "mismatchOffset", double(o.mismatchOffset) },
        { "mismatchExpected", o.mismatchExpected },
        { "mismatchFound", o.mismatchFound },
        { "portError", o.portError ? QJsonValue(serialErrorKindName(*o.portError)) : QJsonValue() },
        { "reason", o.reason },
        { "description", o.description },
        { "format", imageFormatName(o.format) },
        { "imageBytes", double(o.imageBytes) },
        { "attempts", o.attempts },
        { "bytesRead", double(o.bytesRead) },
        { "restarted", o.restarted },
        { "reached", o.reached },
        { "stateUnknown", o.stateUnknown },
        { "remoteFailure", o.remoteFailure ? QJsonValue(failureMessage(*o.remoteFailure)) : QJsonValue() },
    };
}

UpdateOutcome outcomeFromMessage(const QJsonObject &e)
{
    UpdateOutcome o;
    // An unreadable kind counts as Failed, so an outcome this side cannot read is never taken for
    // success.
    o.kind = named(e.value("kind"), kindFromName, UpdateOutcome::Kind::Failed);
    o.stage = named(e.value("stage"), stageFromName, UpdateOutcome::Stage::Setup);
    o.path = named(e.value("path"), pathFromName, UpdateOutcome::Path::None);
    o.flashErased = e.value("flashErased").toBool();
    o.written = e.value("written").toBool();
    o.verified = e.value("verified").toBool();
    o.rebootConfirmed = e.value("rebootConfirmed").toBool();
    o.unchanged = e.value("unchanged").toBool();
    o.mismatchOffset = count(e.value("mismatchOffset"));
    o.mismatchExpected = byteValue(e.value("mismatchExpected"));
    o.mismatchFound = byteValue(e.value("mismatchFound"));
    if (const std::optional<SerialError::Kind> kind =
            serialErrorKindFromName(e.value("portError").toString()))
        o.portError = kind;
    o.reason = e.value("reason").toString();
    o.description = e.value("description").toString();
    o.format = named(e.value("format"), formatFromName, ImageFormat::Raw);
    o.imageBytes = count(e.value("imageBytes"));
    // Attempts are clamped to 0..kMostAttempts, so a huge count from the far side still fits an
    // int.
    o.attempts = int(std::clamp<qint64>(whole(e.value("attempts"), 0), 0, kMostAttempts));
    o.bytesRead = count(e.value("bytesRead"));
    o.restarted = e.value("restarted").toBool();
    o.reached = e.value("reached").toBool();
    o.stateUnknown = e.value("stateUnknown").toBool();
    // A null or missing remoteFailure reads as an empty object, whose kind matches no table name,
    // so it comes back as none.
    o.remoteFailure = failureFromMessage(e.value("remoteFailure").toObject());
    return o;
}

QJsonObject copyMessage(const QByteArray &flash)
{
    // The flash's raw bytes are not part of this message; on the link they follow its line.
    return { { "event", "copy" },
             { "bytes", double(flash.size()) },
             { "sha256", hex(QCryptographicHash::hash(flash, QCryptographicHash::Sha256)) } };
}

std::optional<RemoteCopy> copyFromMessage(const QJsonObject &message)
{
    if (message.value("event").toString() != QLatin1String("copy"))
        return std::nullopt;
    RemoteCopy copy;
    copy.bytes = whole(message.value("bytes"), -1);
    copy.sha256 = unhex(message.value("sha256"));
    // The hash must unhex to exactly 32 bytes. A missing length, or one beyond kLongestFlashCopy,
    // refuses the header, and RemoteOutputReader then treats the stream as lost.
    if (copy.bytes < 0 || copy.bytes > kLongestFlashCopy || copy.sha256.size() != kSha256Bytes)
        return std::nullopt;
    return copy;
}

QByteArray remoteInputLine(RemoteInput input)
{
    switch (input) {
    case RemoteInput::Stop:
        return QByteArrayLiteral("stop\n");
    case RemoteInput::Kept:
        return QByteArrayLiteral("kept\n");
    case RemoteInput::NotKept:
        return QByteArrayLiteral("not-kept\n");
    }
    // Reached only for a value outside the enumeration; the empty result writes nothing.
    return {};
}

std::optional<RemoteInput> parseRemoteInput(const QByteArray &line)
{
    // trimmed() drops surrounding whitespace, so "kept\r" or " stop " still parse.
    const QByteArray word = line.trimmed();
    if (word == "stop")
        return RemoteInput::Stop;
    if (word == "kept")
        return RemoteInput::Kept;
    if (word == "not-kept")
        return RemoteInput::NotKept;
    return std::nullopt;
}

std::optional<QByteArray> RemoteLineSplitter::next(const char *bytes, int count, int &at)
{
    // memchr searches only the part not yet taken, from at to count. The length is up to the
    // newline, or the rest of the buffer when there is none.
    const char *end = static_cast<const char *>(std::memchr(bytes + at, '\n', size_t(count - at)));
    const int length = end ? int(end - (bytes + at)) : count - at;
    // Once the held part plus this piece passes kLongestRemoteLine, the line is marked overlong
    // and nothing more of it is kept until its newline. For example, 60 KiB held plus 5 KiB new is
    // 65 KiB, over the 64 KiB limit, so all of it is dropped.
    overlong_ = overlong_ || pending_.size() + length > kLongestRemoteLine;
    if (overlong_)
        pending_.clear();
    else
        pending_.append(bytes + at, length);
    // The newline is consumed but never stored in the line.
    at += length + (end ? 1 : 0);
    ended_ = end != nullptr;
    if (!ended_)
        return std::nullopt;
    QByteArray line = std::exchange(pending_, QByteArray());
    // An overlong line ends as nothing, and the flag is reset so the next line starts fresh.
    if (std::exchange(overlong_, false))
        return std::nullopt;
    return line;
}

void RemoteInputLines::add(const char *bytes, int count, const std::function<void(RemoteInput)> &take)
{
    // Every whole line in the buffer is handled in turn. When the splitter has not ended a line,
    // at has reached count, and the partial line waits there for the next add.
    for (int at = 0; at < count;) {
        // No line of the protocol is that long: whatever it is, it is no concern of the update's.
        const std::optional<QByteArray> line = lines_.next(bytes, count, at);
        if (!lines_.ended())
            return;
        if (line)
            if (const std::optional<RemoteInput> input = parseRemoteInput(*line))
                take(*input);
    }
}

// A copy is kept only when one was asked for and its header announces exactly that length. For
// example, with 4096 expected and a header of 8192, the 8192 bytes are counted past and not kept.
bool RemoteOutputReader::wanted() const
{
    return expected_ > 0 && header_->bytes == expected_;
}

void RemoteOutputReader::copyEnds(const std::function<void(const RemoteOutput &)> &take)
{
    RemoteOutput out;
    // A wanted copy whose bytes hash to the header's SHA-256 is a Copy. An unwanted copy, or any
    // hash mismatch, is a DamagedCopy and carries no bytes.
    out.kind = wanted() && QCryptographicHash::hash(copy_, QCryptographicHash::Sha256) == header_->sha256
                   ? RemoteOutput::Kind::Copy
                   : RemoteOutput::Kind::DamagedCopy;
    if (out.kind == RemoteOutput::Kind::Copy)
        out.copy = std::move(copy_);
    // The copy and header are reset before take, so the reader is back in line mode when the
    // receiver runs.
    copy_ = QByteArray();
    header_.reset();
    take(out);
}

void RemoteOutputReader::add(const char *bytes, int count,
                             const std::function<void(const RemoteOutput &)> &take)
{
    int at = 0;
    while (at < count && !lost_) {
        if (header_) {
            // While a header is set, the bytes are raw copy data and are never split into lines.
            // The part is bounded by what remains of both the copy and this buffer, so a copy
            // split across several add calls resumes here.
            const int part = int(std::min<qint64>(left_, count - at));
            if (wanted())
                copy_.append(bytes + at, part);
            left_ -= part;
            at += part;
            if (left_ == 0)
                copyEnds(take);
            continue;
        }
        // A line too long to be a message is passed over whole, up to its end.
        const std::optional<QByteArray> line = lines_.next(bytes, count, at);
        if (!lines_.ended())
            return;
        if (!line)
            continue;
        const QJsonObject message = QJsonDocument::fromJson(*line).object();
        // Lines that are not a JSON object, blank ones included, are skipped.
        if (message.isEmpty())
            continue;
        if (message.value("event").toString() != QLatin1String("copy")) {
            take({ RemoteOutput::Kind::Message, message, {} });
            continue;
        }
        header_ = copyFromMessage(message);
        // A copy line that cannot be read gives no length, so the raw bytes after it cannot be
        // skipped. The reader reports Lost once and takes nothing more.
        if (!header_) {
            lost_ = true;
            take({ RemoteOutput::Kind::Lost, {}, {} });
            return;
        }
        left_ = header_->bytes;
        // The reservation uses expected_, which equals the header's length whenever wanted()
        // holds.
        if (wanted())
            copy_.reserve(int(expected_));
        // A zero-length copy ends at once; because wanted() needs expected_ above 0, it is
        // reported as a DamagedCopy.
        if (left_ == 0)
            copyEnds(take);
    }
}
