#include "remoteprotocol.h"

#include "update/updatesession.h"

#include <QJsonDocument>

namespace {

// Numbers from the other side index no table here unchecked.
template <typename Enum> Enum enumFrom(const QJsonValue &value, Enum last, Enum fallback)
{
    const int n = value.toInt(-1);
    return n >= 0 && n <= int(last) ? Enum(n) : fallback;
}

QString hex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QByteArray unhex(const QJsonValue &value)
{
    return QByteArray::fromHex(value.toString().toLatin1());
}

} // namespace

QByteArray remoteRequestLine(const ImageReading &reading, UpdateMode mode)
{
    const QJsonObject request {
        { "protocol", kRemoteProtocol },
        { "mode", int(mode) },
        { "bytes", double(reading.image.size()) },
        { "format", int(reading.format) },
        { "path", reading.path },
        { "fileBytes", double(reading.fileBytes) },
        { "fileSha256", hex(reading.fileSha256) },
        { "imageSha256", hex(reading.imageSha256) },
        { "announcement", reading.announcement },
    };
    return remoteEvent(request);
}

std::optional<RemoteRequest> parseRemoteRequest(const QByteArray &line)
{
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value("protocol").toInt() != kRemoteProtocol)
        return std::nullopt;
    RemoteRequest request;
    request.mode = enumFrom(o.value("mode"), UpdateMode::SkipIdentical, UpdateMode::Update);
    request.imageBytes = qint64(o.value("bytes").toDouble(-1));
    if (request.imageBytes < 0 || request.imageBytes > kLargestFirmwareImage)
        return std::nullopt;
    ImageReading &r = request.reading;
    r.format = enumFrom(o.value("format"), ImageFormat::Elf, ImageFormat::Raw);
    r.path = o.value("path").toString();
    r.fileBytes = qint64(o.value("fileBytes").toDouble(-1));
    r.fileSha256 = unhex(o.value("fileSha256"));
    r.imageSha256 = unhex(o.value("imageSha256"));
    r.announcement = o.value("announcement").toString();
    return request;
}

QByteArray remoteEvent(const QJsonObject &event)
{
    return QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n';
}

QJsonObject helloEvent()
{
    return { { "event", "hello" }, { "protocol", kRemoteProtocol }, { "version", ORVIK_VERSION } };
}

QJsonObject lineEvent(const ConsoleLine &line)
{
    return { { "event", "line" }, { "kind", int(line.kind) }, { "text", line.text } };
}

QJsonObject phaseEvent(UpdatePhase phase, std::chrono::seconds wait)
{
    return { { "event", "phase" }, { "phase", int(phase) }, { "wait", double(wait.count()) } };
}

QJsonObject passEvent(UpdatePass pass)
{
    return { { "event", "pass" }, { "pass", int(pass) } };
}

QJsonObject progressEvent(int percent)
{
    return { { "event", "progress" }, { "percent", percent } };
}

QJsonObject outcomeEvent(const UpdateOutcome &o)
{
    return {
        { "event", "outcome" },
        { "kind", int(o.kind) },
        { "stage", int(o.stage) },
        { "path", int(o.path) },
        { "flashErased", o.flashErased },
        { "verified", o.verified },
        { "unchanged", o.unchanged },
        { "mismatchOffset", double(o.mismatchOffset) },
        { "reason", o.reason },
        { "description", o.description },
        { "format", int(o.format) },
        { "imageBytes", double(o.imageBytes) },
        { "written", o.written },
        { "rebootConfirmed", o.rebootConfirmed },
        { "mismatchExpected", o.mismatchExpected },
        { "mismatchFound", o.mismatchFound },
        { "portError", o.portError ? QJsonValue(int(*o.portError)) : QJsonValue() },
    };
}

ConsoleLine lineFrom(const QJsonObject &event)
{
    return { enumFrom(event.value("kind"), LineKind::Outcome, LineKind::Step),
             event.value("text").toString() };
}

UpdatePhase phaseFrom(const QJsonObject &event)
{
    return enumFrom(event.value("phase"), UpdatePhase::Verifying, UpdatePhase::Contacting);
}

std::chrono::seconds waitFrom(const QJsonObject &event)
{
    return std::chrono::seconds(qint64(event.value("wait").toDouble()));
}

UpdatePass passFrom(const QJsonObject &event)
{
    return enumFrom(event.value("pass"), UpdatePass::Verify, UpdatePass::Write);
}

UpdateOutcome outcomeFrom(const QJsonObject &e)
{
    UpdateOutcome o;
    o.kind = enumFrom(e.value("kind"), UpdateOutcome::Kind::DeviceError, UpdateOutcome::Kind::Failed);
    o.stage = enumFrom(e.value("stage"), UpdateOutcome::Stage::Read, UpdateOutcome::Stage::Setup);
    o.path = enumFrom(e.value("path"), UpdateOutcome::Path::Bootloader, UpdateOutcome::Path::None);
    o.flashErased = e.value("flashErased").toBool();
    o.verified = e.value("verified").toBool();
    o.unchanged = e.value("unchanged").toBool();
    o.mismatchOffset = qint64(e.value("mismatchOffset").toDouble(-1));
    o.reason = e.value("reason").toString();
    o.description = e.value("description").toString();
    o.format = enumFrom(e.value("format"), ImageFormat::Elf, ImageFormat::Raw);
    o.imageBytes = qint64(e.value("imageBytes").toDouble(-1));
    o.written = e.value("written").toBool();
    o.rebootConfirmed = e.value("rebootConfirmed").toBool();
    o.mismatchExpected = e.value("mismatchExpected").toInt(-1);
    o.mismatchFound = e.value("mismatchFound").toInt(-1);
    if (e.value("portError").isDouble())
        o.portError = enumFrom(e.value("portError"), SerialError::Kind::Other, SerialError::Kind::Other);
    return o;
}
