// The ssh:// link's readers, on whatever the other machine sends: a request the far side takes
// asks for what an update can do (a mode, an image it can hold, 1 to 1000 attempts, a copy with
// its file and a length, a read with a copy and no image) and reads back the same once written; an
// event or an outcome taken has its enumerations in range and its numbers where they can be, and
// is written back and taken again the same; the streams of lines and copies give the same items
// however their bytes are split into reads, hold no more than a line and the copy asked for, and
// give a copy only whole, with the bytes its line says.
#include "update/flashcopy.h"
#include "update/remoteprotocol.h"

#include <QCryptographicHash>
#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

bool sane(qint64 n)
{
    return n >= -9e15 && n <= 9e15;
}

struct CheckEvent {
    void operator()(const PhaseChange &e) const
    {
        require(int(e.phase) >= 0 && int(e.phase) <= int(UpdatePhase::Reading));
        require(e.wait.count() >= 0 && e.wait.count() <= 3600);
    }
    void operator()(const PassStart &e) const
    {
        require(int(e.pass) >= 0 && int(e.pass) <= int(UpdatePass::Read));
    }
    void operator()(const Progress &e) const
    {
        require(int(e.pass) >= 0 && int(e.pass) <= int(UpdatePass::Read));
        require(e.percent >= 0 && e.percent <= 100);
    }
    void operator()(const Step &e) const
    {
        require(int(e.id) >= 0 && int(e.id) <= int(StepId::UnexpectedReply));
        require(*stepName(e.id) != '\0');
        require(sane(e.n0) && sane(e.n1));
    }
    void operator()(const Mismatch &e) const
    {
        require(e.offset >= 0 && sane(e.offset));
        require(e.expected >= 0 && e.expected <= 255 && e.found >= 0 && e.found <= 255);
    }
    void operator()(const Notice &e) const { require(e.id == Notice::Id::HeldBackReplies); }
    void operator()(const AttemptStart &e) const
    {
        require(e.attempt >= 2 && e.attempt <= e.attempts && e.attempts <= 1000);
    }
};

void checkEvent(const QJsonObject &message)
{
    const std::optional<UpdateEvent> event = eventFromMessage(message);
    if (!event)
        return;
    std::visit(CheckEvent {}, *event);
    const QJsonObject written = eventMessage(*event);
    const std::optional<UpdateEvent> again = eventFromMessage(written);
    require(again && eventMessage(*again) == written);
}

void checkOutcome(const QJsonObject &message)
{
    const UpdateOutcome o = outcomeFromMessage(message);
    require(int(o.kind) >= 0 && int(o.kind) <= int(UpdateOutcome::Kind::DeviceError));
    require(int(o.stage) >= 0 && int(o.stage) <= int(UpdateOutcome::Stage::Read));
    require(int(o.path) >= 0 && int(o.path) <= int(UpdateOutcome::Path::Bootloader));
    require(o.format != ImageFormat::Auto);
    require(o.mismatchExpected >= -1 && o.mismatchExpected <= 255);
    require(o.mismatchFound >= -1 && o.mismatchFound <= 255);
    for (const qint64 n : { o.mismatchOffset, o.imageBytes, o.bytesRead })
        require(n >= -1 && sane(n));
    require(o.attempts >= 0 && o.attempts <= 1000);
    if (const std::optional<RemoteFailure> &f = o.remoteFailure) {
        require(int(f->kind) >= 0 && int(f->kind) <= int(RemoteFailure::Kind::DoctorEnded));
        require(*remoteFailureKindName(f->kind) != '\0');
        require(f->status >= -1 && f->status <= 255 && f->error >= 0 && f->error <= 4095);
        require(f->remoteProtocol >= 0);
    }
    const QJsonObject written = outcomeMessage(o);
    require(outcomeMessage(outcomeFromMessage(written)) == written);
}

void checkCopy(const QJsonObject &message)
{
    const std::optional<RemoteCopy> copy = copyFromMessage(message);
    if (!copy)
        return;
    require(copy->bytes >= 0 && copy->bytes <= kLongestFlashCopy && copy->sha256.size() == 32);
}

// Each reader where the other side's reader takes it: by the message's "event".
void checkMessage(const QJsonObject &message)
{
    const QString event = message.value("event").toString();
    if (event == QLatin1String("outcome"))
        checkOutcome(message);
    else if (event == QLatin1String("copy"))
        checkCopy(message);
    else
        checkEvent(message);
}

void checkRequest(const QByteArray &line)
{
    const std::optional<RemoteRequest> request = parseRemoteRequest(line);
    if (!request)
        return;
    const bool read = request->mode == UpdateMode::Read;
    require(!modeName(request->mode).isEmpty());
    require(request->imageBytes >= 0 && request->imageBytes <= (read ? 0 : kLargestFirmwareImage));
    require(request->attempts >= 1 && request->attempts <= 1000);
    if (request->flashCopy.isEmpty())
        require(request->flashCopyLength == 0 && !read);
    else
        require(request->flashCopyLength >= 1 && request->flashCopyLength <= kLongestFlashCopy);
    require(request->reading.format != ImageFormat::Auto && request->reading.image.isEmpty());
    // Written back, with no image after it, it reads the same.
    const std::optional<RemoteRequest> again = parseRemoteRequest(remoteRequestLine(*request));
    require(again.has_value());
    const ImageReading &a = request->reading, &b = again->reading;
    require(again->mode == request->mode && again->imageBytes == 0 && again->attempts == request->attempts &&
            again->flashCopy == request->flashCopy && again->flashCopyLength == request->flashCopyLength);
    require(a.format == b.format && a.path == b.path && a.fileBytes == b.fileBytes &&
            a.fileSha256 == b.fileSha256 && a.imageSha256 == b.imageSha256 && a.address == b.address);
}

// Reads of 1 to 64 bytes as a seeded sequence picks them; the seed 0 takes all at once.
std::vector<int> splits(int size, quint32 seed)
{
    std::vector<int> parts;
    for (int at = 0; at < size;) {
        seed = seed * 1103515245u + 12345u;
        const int take = seed == 12345u ? size - at : std::min(size - at, int(1 + (seed >> 16) % 64));
        parts.push_back(take);
        at += take;
    }
    return parts;
}

std::vector<RemoteInput> inputsOf(const char *bytes, int size, quint32 seed)
{
    RemoteInputLines lines;
    std::vector<RemoteInput> inputs;
    int at = 0;
    for (const int part : splits(size, seed)) {
        lines.add(bytes + at, part, [&](RemoteInput input) { inputs.push_back(input); });
        require(lines.held() <= kLongestRemoteLine);
        at += part;
    }
    return inputs;
}

std::vector<RemoteOutput> outputsOf(const char *bytes, int size, qint64 expected, quint32 seed)
{
    RemoteOutputReader reader(expected);
    std::vector<RemoteOutput> outputs;
    int at = 0;
    for (const int part : splits(size, seed)) {
        reader.add(bytes + at, part, [&](const RemoteOutput &output) { outputs.push_back(output); });
        require(reader.held() <= kLongestRemoteLine + expected);
        at += part;
    }
    return outputs;
}

bool same(const std::vector<RemoteOutput> &a, const std::vector<RemoteOutput> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].kind != b[k].kind || a[k].message != b[k].message || a[k].copy != b[k].copy)
            return false;
    return true;
}

void checkStreams(const char *bytes, int size, qint64 expected, quint32 seed)
{
    require(inputsOf(bytes, size, seed) == inputsOf(bytes, size, 0));
    const std::vector<RemoteOutput> outputs = outputsOf(bytes, size, expected, 0);
    require(same(outputsOf(bytes, size, expected, seed), outputs));
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const RemoteOutput &o = outputs[k];
        switch (o.kind) {
        case RemoteOutput::Kind::Message:
            require(!o.message.isEmpty() && o.message.value("event").toString() != QLatin1String("copy"));
            checkMessage(o.message);
            break;
        case RemoteOutput::Kind::Copy:
            require(expected > 0 && o.copy.size() == expected);
            break;
        case RemoteOutput::Kind::DamagedCopy:
            require(o.copy.isEmpty());
            break;
        case RemoteOutput::Kind::Lost:
            require(k + 1 == outputs.size());
            break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    // The first byte: the copy the stream's reader expects, in 4-byte steps; the second: how the
    // stream is split into reads.
    if (size < 2 || size > 256 * 1024)
        return 0;
    const qint64 expected = qint64(input[0]) * 4;
    const quint32 seed = input[1];
    const char *bytes = reinterpret_cast<const char *>(input + 2);
    const int count = int(size - 2);
    const QByteArray data = QByteArray::fromRawData(bytes, count);
    // The far side takes its request up to the line's end, as it reads it.
    checkRequest(data.left(data.indexOf('\n')));
    checkMessage(QJsonDocument::fromJson(data).object());
    if (const std::optional<RemoteInput> line = parseRemoteInput(data))
        require(parseRemoteInput(remoteInputLine(*line)) == line);
    checkStreams(bytes, count, expected, seed);
    return 0;
}
