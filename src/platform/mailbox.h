#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

// Runs functions on the thread this object lives on, in the order posted, from any thread, as
// QMetaObject::invokeMethod(context, function, Qt::QueuedConnection) does, for as long as the
// mailbox exists. The functions pass through a std::mutex, which ThreadSanitizer sees: Debian's
// Qt is not built with it, so a functor handed over by Qt's own queue looks like a race.
class Mailbox : public QObject {
    Q_OBJECT
public:
    void post(std::function<void()> function);

private:
    Q_INVOKABLE void deliver();

    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};
