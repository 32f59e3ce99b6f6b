#include "recordwriter.h"

#include "record.h"

RecordWriter::RecordWriter(RecordFile *file, QObject *parent)
    : QObject(parent), file_(file), thread_([this] { run(); })
{
}

RecordWriter::~RecordWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void RecordWriter::submit(const QJsonObject &record, const QString &port)
{
    ++pending_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({ record, port, std::chrono::steady_clock::now() });
    }
    queued_.notify_one();
}

// On the writer's thread.
void RecordWriter::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            queued_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        const QString error = file_->append(job.record, job.handedOver);
        // Posted to a live object only: the destructor joins this thread before the object goes,
        // and what is still posted then goes with it.
        mailbox_.post([this, port = job.port, error, said = file_->notice()] { done(port, error, said); });
    }
}

void RecordWriter::done(const QString &port, const QString &error, const QString &said)
{
    --pending_;
    if (!said.isEmpty())
        Q_EMIT notice(said);
    if (!error.isEmpty())
        Q_EMIT failed(port, error);
    if (pending_ == 0)
        Q_EMIT drained();
}
