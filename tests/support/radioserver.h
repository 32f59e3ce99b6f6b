#pragma once

#include "radiomodel.h"
#include "support/joiningthread.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>

// A simulated radio behind a network serial server on loopback, as ser2net exports one: raw TCP,
// or Telnet with the COM-PORT option. Serves one connection at a time on its own thread, until
// destroyed; an unplug the model asks for closes the connection, as a dropped link does.
class RadioServer {
public:
    enum class Protocol { Raw, Rfc2217 };
    // `negotiates` false: an RFC 2217 server that accepts the connection and never answers.
    RadioServer(Protocol protocol, const RadioOptions &radio, bool negotiates = true);
    ~RadioServer();
    RadioServer(const RadioServer &) = delete;
    RadioServer &operator=(const RadioServer &) = delete;

    // The name orvik-flash and the window open it by.
    QString url() const;
    // The bootloader frames received, as the simulator logs them ("23 20" for an erase).
    QStringList frames() const;
    int framesOf(const QString &code) const;
    QByteArray writtenImage() const;
    // Whether a client has connected and sent its first bytes (for RFC 2217, its negotiation).
    bool heardFromAClient() const { return heard_; }

private:
    void serve(int fd);
    void answer(int fd, const QByteArray &data);

    Protocol protocol_;
    bool negotiates_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic_bool stopping_ { false };
    std::atomic_bool heard_ { false };
    mutable std::mutex mutex_;
    RadioModel model_;
    QStringList frames_;
    JoiningThread thread_;
};
