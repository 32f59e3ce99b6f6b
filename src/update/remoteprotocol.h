#pragma once

#include "radio/reporting.h"
#include "update/firmwareimage.h"
#include "update/firmwareupdate.h"
#include "update/updateoutcome.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>

enum class UpdatePhase;

// What orvik-flash says to the orvik-flash that runs an update for it on another machine, and
// what it hears back. The local side starts `orvik-flash --remote-session DEVICE` there and
// writes on its standard input one request line (JSON), then the image's bytes, then "stop"
// lines when a stop is requested; the end of that input is a stop too (the connection is gone).
// The remote side writes one JSON event a line on its standard output: "hello" first, then the
// update's lines, phases, passes and progress as its session signals them, "outcome" last.
// A change to any of this, or to the enums it carries as numbers, raises kRemoteProtocol.
// Pure functions: safe from any thread.

constexpr int kRemoteProtocol = 1;
// The remote side's option; it is not shown in --help.
constexpr const char *kRemoteSessionOption = "remote-session";

struct RemoteRequest {
    UpdateMode mode = UpdateMode::Update;
    // The local reading, the image itself apart: the remote says the same file line.
    ImageReading reading;
    qint64 imageBytes = 0; // how many bytes of image follow the request line
};

// The request line, newline included.
QByteArray remoteRequestLine(const ImageReading &reading, UpdateMode mode);
// Nothing when the line is no request of this protocol.
std::optional<RemoteRequest> parseRemoteRequest(const QByteArray &line);

// One event as a line, newline included.
QByteArray remoteEvent(const QJsonObject &event);
QJsonObject helloEvent();
QJsonObject lineEvent(const ConsoleLine &line);
QJsonObject phaseEvent(UpdatePhase phase, std::chrono::seconds wait);
QJsonObject passEvent(UpdatePass pass);
QJsonObject progressEvent(int percent);
QJsonObject outcomeEvent(const UpdateOutcome &outcome);

ConsoleLine lineFrom(const QJsonObject &event);
UpdatePhase phaseFrom(const QJsonObject &event);
std::chrono::seconds waitFrom(const QJsonObject &event);
UpdatePass passFrom(const QJsonObject &event);
UpdateOutcome outcomeFrom(const QJsonObject &event);
