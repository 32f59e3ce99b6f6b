/*
 * Carries records from the owning thread to a writer thread through a queue guarded by mutex_ and
 * woken by queued_, and carries the results back through mailbox_. pending_ counts each submitted
 * record plus one for finish(). done() and finished() lower it on the owning thread and emit
 * drained() when it reaches zero. On each wake-up the writer thread takes the whole queue as one
 * batch. It calls retry() when the sink's retry time passes without a wake-up, and it returns only
 * once ending_ is set and nothing is queued.
 */
#include "recordwriter.h"

// thread_ is declared last, so it is built after sink_, mutex_, queued_ and mailbox_, and run()
// finds them all in place.
RecordWriter::RecordWriter(RecordSink *sink, QObject *parent)
    : QObject(parent), sink_(sink), thread_([this] { run(); })
{
}

RecordWriter::~RecordWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    // Setting the deadline makes a write that is already waiting give up within kEndPatience. The
    // thread still writes what is queued before it sees ending_ with an empty batch and returns.
    sink_->endBy(RecordSink::Clock::now() + kEndPatience);
    queued_.notify_one();
    thread_.join();
}

void RecordWriter::submit(const QJsonObject &record, const QString &port)
{
    // Counted on the owning thread before queuing, so idle() is false from this call until done()
    // accounts for the record.
    ++pending_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back({ record, port, std::chrono::steady_clock::now() });
    }
    queued_.notify_one();
}

void RecordWriter::finish()
{
    // A second call does nothing, so the extra count for finish() is added only once.
    if (finishing_)
        return;
    finishing_ = true;
    // finished() removes this count, so drained() after finish() also waits for the sink's own
    // finish().
    ++pending_;
    sink_->endBy(RecordSink::Clock::now() + kEndPatience);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finish_ = true;
    }
    queued_.notify_one();
}

// On the writer's thread.
void RecordWriter::run()
{
    sink_->begin();
    for (;;) {
        std::deque<RecordSink::Entry> batch;
        bool finish = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto wanted = [this] { return ending_ || finish_ || !queue_.empty(); };
            // When the sink wants a retry, the wait is bounded by that time. wait_until returns
            // false only if nothing was wanted when the time came.
            const RecordSink::Clock::time_point retryAt = sink_->retryAt();
            bool woken = true;
            if (retryAt == RecordSink::Clock::time_point::max())
                queued_.wait(lock, wanted);
            else
                woken = queued_.wait_until(lock, retryAt, wanted);
            // A timed-out wait retries with the lock released. Its notices are posted with no
            // ports, so done() emits no drained() for them.
            if (!woken) {
                lock.unlock();
                sink_->retry();
                const QStringList said = sink_->takeNotices();
                if (!said.isEmpty())
                    mailbox_.post([this, said] { done({}, {}, said); });
                continue;
            }
            batch.swap(queue_);
            // finish() runs only on a pass that finds the queue empty, so records queued with it
            // are written first. Clearing finish_ makes it run once.
            finish = finish_ && batch.empty();
            if (finish)
                finish_ = false;
            else if (batch.empty() && ending_)
                return;
        }
        if (!batch.empty()) {
            writeBatch(std::move(batch));
        } else if (finish) {
            const RecordSink::HeldBack held = sink_->finish();
            mailbox_.post([this, held, said = sink_->takeNotices()] { finished(held, said); });
        }
    }
}

// On the writer's thread.
void RecordWriter::writeBatch(std::deque<RecordSink::Entry> batch)
{
    // The deque is moved into the vector that RecordSink::write takes.
    std::vector<RecordSink::Entry> entries(std::make_move_iterator(batch.begin()),
                                           std::make_move_iterator(batch.end()));
    const QStringList errors = sink_->write(entries);
    // Only the ports travel back, and errors are matched to them by index.
    std::vector<QString> ports;
    ports.reserve(entries.size());
    for (const RecordSink::Entry &entry : entries)
        ports.push_back(entry.port);
    // Posted to a live object only: the destructor joins this thread before the object goes,
    // and what is still posted then goes with it.
    mailbox_.post(
        [this, ports = std::move(ports), errors, said = sink_->takeNotices()] { done(ports, errors, said); });
}

void RecordWriter::done(const std::vector<QString> &ports, const QStringList &errors, const QStringList &said)
{
    // One count goes per entry in the batch, whether it was written or not.
    pending_ -= int(ports.size());
    for (const QString &text : said)
        Q_EMIT notice(text);
    // An error list shorter than the batch leaves the remaining entries counted as written, with
    // no failed() signal.
    for (size_t k = 0; k < ports.size(); ++k)
        if (int(k) < errors.size() && !errors.at(int(k)).isEmpty())
            Q_EMIT failed(ports.at(k), errors.at(int(k)));
    // ports is empty for the notices posted by retry(), and these must not emit drained().
    if (!ports.empty() && pending_ == 0)
        Q_EMIT drained();
}

void RecordWriter::finished(const RecordSink::HeldBack &held, const QStringList &said)
{
    heldBack_ = held;
    --pending_;
    for (const QString &text : said)
        Q_EMIT notice(text);
    if (pending_ == 0)
        Q_EMIT drained();
}
