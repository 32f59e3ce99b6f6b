#include "station.h"

Station::Station(Options options, QObject *parent)
    : QObject(parent), options_(std::move(options)),
      watch_(std::make_unique<RadioWatch>(RadioWatch::Options { options_.match, options_.interval }))
{
    RunReporter::Options run;
    run.shape = RunReporter::Shape::Station;
    run.mode = options_.mode;
    run.record = options_.record;
    run.radio = options_.radio;
    reporter_ = std::make_unique<RunReporter>(run);
    // No radio whose run nobody records: the running ones finish, then the station ends.
    connect(reporter_.get(), &RunReporter::recordBroken, this, &Station::takeNoMore);
    connect(
        watch_.get(), &RadioWatch::appeared, this,
        [this](UpdateSession *session, const PortDescription &port) { reporter_->follow(session, &port); });
    connect(watch_.get(), &RadioWatch::leftAlone, this, &Station::leftAlone);
}

Station::~Station()
{
    reporter_.reset(); // the sessions, before the pool they run on
    watch_.reset();
}

void Station::start()
{
    const ImageReading &image = *options_.radio.image;
    // An empty file is refused as every radio's update would refuse it.
    if (!image.ok() || image.image.isEmpty()) {
        reporter_->stationRefuses(image);
        takeNoMore();
        return;
    }
    const QList<PortDescription> present = watch_->start([this](const PortAddress &port) {
        UpdateSession::Options options = sessionOptions(options_.radio, port);
        options.wantsProgress = reporter_->wantsProgress();
        return options;
    });
    QStringList ignored;
    for (const PortDescription &port : present)
        ignored.append(port.name);
    reporter_->stationWaits(image, ignored);
}

void Station::stop()
{
    takeNoMore();
    reporter_->requestStop();
}

void Station::takeNoMore()
{
    watch_->end();
    reporter_->close();
}

// Out of open files or threads, a radio would fail halfway or take the station down: it is left
// as it is, and taken at its next appearance.
void Station::leftAlone(const PortDescription &port, const RadioShortage &shortage)
{
    if (shortage.kind == RadioShortage::Kind::Files)
        reporter_->notice(QStringLiteral("%1 is left alone: too few open files are left for another radio "
                                         "(%2 open of at most %3, a radio needs about %4 more); plug it "
                                         "in again once a radio has finished")
                              .arg(port.name)
                              .arg(shortage.inUse)
                              .arg(shortage.limit)
                              .arg(shortage.needed),
                          port.name);
    else
        reporter_->notice(
            QStringLiteral("%1 is left alone: this user may run no more threads (%2 of at most %3); "
                           "plug it in again once a radio has finished")
                .arg(port.name)
                .arg(shortage.inUse)
                .arg(shortage.limit),
            port.name);
}
