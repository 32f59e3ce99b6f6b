#include "filereading.h"

#include "platform/handoff.h"
#include "words/portwords.h"

#include <mutex>

// What the reading's thread and the object share. The thread posts its result under the lock,
// and the object, before it goes or when it is abandoned, takes the lock to say nobody waits any
// more: so a result is posted to a live object or not at all.
struct FileReading::Shared {
    std::mutex mutex;
    bool abandoned = false;
};

FileReading::FileReading(QString path, QObject *parent)
    : QObject(parent), path_(std::move(path)), shared_(std::make_shared<Shared>())
{
}

FileReading::~FileReading()
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->abandoned = true;
}

void FileReading::start(QThreadPool *pool)
{
    if (started_)
        return;
    started_ = true;
    startInPool(pool, [this, shared = shared_, path = path_] {
        std::shared_ptr<const ImageReading> reading;
        QString failure;
        try {
            reading = std::make_shared<const ImageReading>(readFirmwareFile(path));
        } catch (const std::exception &e) {
            failure = exceptionText(e);
        } catch (...) {
            failure = QStringLiteral("unknown failure");
        }
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->abandoned)
            return;
        mailbox_.post([this, reading, failure] {
            if (done_)
                return;
            done_ = true;
            reading_ = reading;
            failure_ = failure;
            Q_EMIT finished();
        });
    });
}

void FileReading::abandon()
{
    if (!started_ || done_)
        return;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->abandoned = true;
    }
    done_ = true;
    abandoned_ = true;
    QMetaObject::invokeMethod(this, &FileReading::finished, Qt::QueuedConnection);
}
