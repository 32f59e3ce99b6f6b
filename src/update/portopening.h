#pragma once

#include "platform/errortext.h"
#include "serial/serialport.h"
#include "update/updatesession.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QThreadPool;

// One port opened on a pool thread, so that a slow device or a network server that never answers
// holds up nobody, and that a stop is honoured at once: the opening is abandoned, and whatever it
// brings later is closed on its own thread.
//
// The object lives on the thread that made it; finished() reaches receivers there, once. Every
// member is for that thread.
class PortOpening : public QObject {
    Q_OBJECT
public:
    // `open` defaults to openSerialPort.
    PortOpening(PortAddress address, UpdateSession::Opener open = {}, QObject *parent = nullptr);
    // An opening still under way is abandoned; its thread ends on its own.
    ~PortOpening() override;

    // Once only.
    void start(QThreadPool *pool);
    // finished() follows at once, and no port will come.
    void requestStop();

    const QString &name() const { return address_.name; }
    bool stopped() const { return stopped_; }
    // Valid once finished() has come: the port, or why there is none (no failure when stopped).
    std::unique_ptr<SerialPort> takePort() { return std::move(port_); }
    const std::optional<SerialError> &failure() const { return failure_; }
    // Anything else that went wrong, such as an exhausted memory.
    const std::optional<EscapedFailure> &otherFailure() const { return otherFailure_; }

Q_SIGNALS:
    void finished();

private:
    struct Shared;

    PortAddress address_;
    UpdateSession::Opener open_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<SerialPort> port_;
    std::optional<SerialError> failure_;
    std::optional<EscapedFailure> otherFailure_;
    bool started_ = false;
    bool done_ = false;
    bool stopped_ = false;
    Mailbox mailbox_; // the opening's result to this thread
};
