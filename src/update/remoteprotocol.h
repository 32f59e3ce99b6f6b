#pragma once

#include "update/firmwareimage.h"
#include "update/updateevents.h"
#include "update/updatemode.h"
#include "update/updateoutcome.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>

// What orvik-flash says to the orvik-flash that runs an update for it on another machine, and
// what it hears back. The local side starts `orvik-flash --remote-session DEVICE` there and
// writes on its standard input one request line (JSON), then the image's bytes, then "stop"
// lines when a stop is requested; the end of that input is a stop too (the connection is gone).
// The remote side writes one JSON object a line on its standard output: "hello" first, then the
// update's events as its session tells them, "outcome" last. Every value travels by a stable
// name (steps, phases, passes, kinds, stages), never by an enumeration's number, and a reader
// takes nothing it does not know. A change that an older reader would misread raises
// kRemoteProtocol. Pure functions: safe from any thread.

constexpr int kRemoteProtocol = 2;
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
