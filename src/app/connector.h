#pragma once

#include "connection.h"
#include "statusline.h"

#include <QObject>
#include <QString>

#include <memory>

class Console;
class PortProvider;
class QThreadPool;
class SerialError;

// Connect and Disconnect: the window's Connection, changed as they ask and reported on the
// console and the status bar. Every open runs on the window's pool through a PortOpening, a
// failure's look into the machine (who holds the port, its group) included, so that the window
// never waits on a port; Cancel abandons it.
//
// GUI thread only.
class Connector : public QObject {
    Q_OBJECT
public:
    Connector(PortProvider &ports, QThreadPool *pool, Console &console, StatusLine &status,
              QObject *parent = nullptr);
    ~Connector() override;

    const Connection &connection() const { return connection_; }
    bool opening() const { return connection_.state() == Connection::State::Opening; }
    // What the port label says of the connection when no update holds it.
    StatusLine::Link link() const;

    // Connect on the port `name` (the list's text): an open port or an accepted remote one stays
    // in use; otherwise the name is read and opened, or accepted as an ssh:// port.
    void connectPort(const QString &name);
    // Disconnect: the open port closed, or the remote one no longer used.
    void disconnectPort();
    // Cancel: an opening under way is given up.
    void stopOpening();

    // For an update, which holds the local port until it gives it back (Connection::lend).
    std::unique_ptr<SerialPort> lend() { return connection_.lend(); }
    void giveBack(std::unique_ptr<SerialPort> port) { connection_.giveBack(std::move(port)); }
    // A failed device stays failed: the handle would only fail the next Update at once. Closed,
    // Connect opens the port afresh once the device is back.
    void closeFailedPort();

Q_SIGNALS:
    // The connection changed state (the buttons and the port label follow).
    void changed();
    // A port was opened or a remote one accepted: the last radio's outcome is not this one's.
    void newRadio();

private:
    void open(const PortAddress &address);
    void opened();
    void acceptRemote(const PortAddress &address);
    void sayConnected(const QString &name);
    void sayRemote();
    void reportOpenFailure(const SerialError &e);
    void reportOtherFailure(const QString &name, const QString &why);
    bool closePort(SerialPort &port);

    PortProvider &ports_;
    QThreadPool *pool_;
    Console &console_;
    StatusLine &status_;
    Connection connection_;
};
