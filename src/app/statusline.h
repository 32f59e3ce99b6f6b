#pragma once

#include <QObject>
#include <QString>

class ConnectionLabel;
class QStatusBar;

// The status bar: on the left what the update is doing or how it ended, on the right the port in
// use (the label "lbl_connection", whose tooltip and accessible name hold the whole name when it
// is cut).
//
// GUI thread only.
class StatusLine : public QObject {
    Q_OBJECT
public:
    // What the port label says.
    enum class Link {
        None,             // "Not connected"
        Connected,        // an open port, or a remote radio its machine talks to
        RemoteAccepted,   // an ssh:// port, not yet looked at
        RemoteConnecting, // an ssh:// port, while the login and the remote's opening go on
    };

    // Adds the port label to `bar`, which owns both.
    explicit StatusLine(QStatusBar *bar);

    void showMessage(const QString &text);
    void clearMessage();
    // `port` is the name shown with every link but None.
    void showLink(Link link, const QString &port = QString());

private:
    QStatusBar *bar_;
    ConnectionLabel *link_;
};
