#include "platform/mailbox.h"

#include <utility>

void Mailbox::post(std::function<void()> function)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(function));
    }
    // By name: the queued call then holds nothing of ours for the sanitizer to miss.
    QMetaObject::invokeMethod(this, "deliver", Qt::QueuedConnection);
}

void Mailbox::deliver()
{
    std::function<void()> function;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty())
            return;
        function = std::move(queue_.front());
        queue_.pop_front();
    }
    function();
}
