#pragma once

#include "platform/mailbox.h"
#include "update/firmwareimage.h"

#include <QObject>
#include <QString>

#include <memory>

class QThreadPool;

// The firmware file read on a pool thread, as orvik-flash reads it (readFirmwareFile): a large
// Intel HEX file takes a second, which the window must not stand still for. An abandoned reading
// runs to its end on its own thread, and what it brings is dropped there.
//
// The object lives on the thread that made it; finished() reaches receivers there, once. Every
// member is for that thread.
class FileReading : public QObject {
    Q_OBJECT
public:
    explicit FileReading(QString path, QObject *parent = nullptr);
    // A reading still under way is abandoned.
    ~FileReading() override;

    // Once only.
    void start(QThreadPool *pool);
    // finished() follows, queued, and no reading will come.
    void abandon();

    bool abandoned() const { return abandoned_; }
    // Valid once finished() has come: the reading (a refused file is a reading too, with its
    // error), or null when it was abandoned or something escaped the reader, which `failure`
    // then names (an exhausted memory).
    const std::shared_ptr<const ImageReading> &reading() const { return reading_; }
    const QString &failure() const { return failure_; }

Q_SIGNALS:
    void finished();

private:
    struct Shared;

    QString path_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<const ImageReading> reading_;
    QString failure_;
    bool started_ = false;
    bool done_ = false;
    bool abandoned_ = false;
    Mailbox mailbox_; // the reading to this thread
};
