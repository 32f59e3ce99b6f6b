#pragma once

#include "serial/portScanner.h"
#include "serial/portname.h"
#include "update/radiobudget.h"
#include "update/updatesession.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <functional>

// A production line's eye on the ports: every radio that is plugged in is updated, once an
// appearance. Ports present when the watch starts are left alone; a radio that stays plugged in
// after its update is not taken again, and one that is unplugged and plugged in again is. Ports
// are found by polling the same enumeration as the window's port list, simulators included, and
// `match` says which new ports count. orvik-flash's station and orvik-line both run on it. Used on
// the main thread only.
class RadioWatch : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Which new ports count: "VVVV:PPPP" matches the USB id, anything else is a wildcard
        // pattern on the port's name. Empty: every new port counts.
        QStringList match;
        std::chrono::milliseconds interval { 500 };
    };
    // Each radio's session options, for its port; the watch adds the patience a freshly plugged
    // radio needs.
    using SessionOptions = std::function<UpdateSession::Options(const PortAddress &port)>;

    explicit RadioWatch(Options options, QObject *parent = nullptr);
    // Waits for the pool the sessions ran on: they must be gone by then.
    ~RadioWatch() override;

    // From now on every port that appears and matches is a radio to update with the options
    // `each` gives; the ports present now are left alone, and returned, in the scan's order.
    // Again after stopTaking(), the ports present then are left alone in turn.
    QList<PortDescription> start(SessionOptions each);
    // No new radio is taken; ports are still watched, and their going reported.
    void stopTaking();
    // Nothing is watched any more.
    void end();
    bool taking() const { return taking_; }
    // Whether a radio's update on `port` is under way.
    bool running(const QString &port) const { return running_.contains(port); }

    // Whether a port counts under `patterns`.
    static bool matches(const QStringList &patterns, const PortDescription &port);

Q_SIGNALS:
    // A new radio, and its session, made for it and not yet started: a receiver takes it over
    // (connects to it, owns it), and the watch starts it once the receivers have returned.
    void appeared(UpdateSession *session, const PortDescription &port);
    // A new radio that is left alone: the process has no room for another. It is taken at its
    // next appearance.
    void leftAlone(const PortDescription &port, const RadioShortage &shortage);
    // A port that has gone (unplugged, a simulator ended), whether or not its radio was taken.
    void vanished(const QString &port);

private:
    static QByteArray portsSignature();
    void poll();
    void take(const PortDescription &port);

    Options options_;
    SessionOptions each_;
    // A thread a radio: the updates wait on their lines, not the CPU, and none waits for another.
    QThreadPool pool_;
    QTimer timer_;
    QByteArray signature_;
    QElapsedTimer sinceFullScan_;
    QSet<QString> present_;
    QSet<QString> running_;
    bool taking_ = false;
};
