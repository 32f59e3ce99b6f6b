#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGINT, SIGTERM and SIGHUP into a Qt signal on the thread that made the watcher, so that
// Ctrl-C, a service manager's stop and a closed terminal all take the program's orderly path.
// The handler itself only writes one byte into a socket pair. One watcher per process.
class SignalWatcher : public QObject {
    Q_OBJECT
public:
    // The first call of main(): holds the signals back until the watcher takes them, so that one
    // that comes while the program starts is neither lost nor fatal.
    static void holdSignals();

    explicit SignalWatcher(QObject *parent = nullptr);
    // Takes the signals held back since holdSignals(), if any, as they come now.
    // From its end on, one of these signals ends the process at once with 128 plus its number.
    ~SignalWatcher() override;

Q_SIGNALS:
    // `count` is how many of these signals have come so far, this one included.
    void caught(int signalNumber, int count);

private:
    void drain();

    QSocketNotifier *notifier_ = nullptr;
    int count_ = 0;
};
