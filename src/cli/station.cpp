#include "station.h"

#include "filebudget.h"

#include "platform/openfiles.h"
#include "serial/simulatorregistry.h"

#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

constexpr std::chrono::milliseconds kOpenPatience { 3000 };
constexpr std::chrono::milliseconds kFullScanEvery { 30000 };

const QRegularExpression usbId(QStringLiteral("^([0-9a-fA-F]{4}):([0-9a-fA-F]{4})$"));

// '*' for any run of characters, '/' included (a port's whole path is matched), '?' for one.
QRegularExpression wildcard(const QString &pattern)
{
    QString regex = QRegularExpression::escape(pattern);
    regex.replace(QLatin1String("\\*"), QLatin1String(".*"))
        .replace(QLatin1String("\\?"), QLatin1String("."));
    return QRegularExpression(QRegularExpression::anchoredPattern(regex));
}

} // namespace

Station::Station(Options options, QObject *parent) : QObject(parent), options_(std::move(options))
{
    pool_.setMaxThreadCount(1024);
    RunReporter::Options run;
    run.shape = RunReporter::Shape::Station;
    run.mode = options_.mode;
    run.record = options_.record;
    run.radio = options_.radio;
    reporter_ = std::make_unique<RunReporter>(run);
    // No radio whose run nobody records: the running ones finish, then the station ends.
    connect(reporter_.get(), &RunReporter::recordBroken, this, &Station::takeNoMore);
    timer_.setInterval(options_.interval);
    connect(&timer_, &QTimer::timeout, this, &Station::poll);
}

Station::~Station()
{
    reporter_.reset(); // the sessions, before the pool they run on
    pool_.waitForDone();
}

bool Station::matches(const QStringList &patterns, const PortDescription &port)
{
    if (patterns.isEmpty())
        return true;
    for (const QString &pattern : patterns) {
        const QRegularExpressionMatch id = usbId.match(pattern);
        if (id.hasMatch()) {
            if (port.hasIds && port.vendorId == id.captured(1).toUShort(nullptr, 16) &&
                port.productId == id.captured(2).toUShort(nullptr, 16))
                return true;
            continue;
        }
        if (wildcard(pattern).match(port.name).hasMatch())
            return true;
    }
    return false;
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
    signature_ = portsSignature();
    sinceFullScan_.start();
    for (const PortDescription &port : scanAllPorts(EchoNames::No))
        present_.insert(port.name);
    reporter_->stationWaits(image, present_.values());
    timer_.start();
}

void Station::stop()
{
    takeNoMore();
    reporter_->requestStop();
}

void Station::takeNoMore()
{
    stopping_ = true;
    timer_.stop();
    reporter_->close();
}

// Changes whenever a device node or a simulator's entry comes or goes: the directories' times.
QByteArray Station::portsSignature()
{
    QByteArray signature;
    for (const QByteArray &dir : { QByteArray("/dev"), QFile::encodeName(SimulatorRegistry::folder()) }) {
        struct stat info {};
        if (::stat(dir.constData(), &info) == 0)
            signature += QByteArray::number(qint64(info.st_mtim.tv_sec)) + '.' +
                         QByteArray::number(qint64(info.st_mtim.tv_nsec)) + ' ';
        else
            signature += "- ";
    }
    return signature;
}

void Station::poll()
{
    // A full enumeration costs milliseconds; two stat() calls tell whether one is worth it. Now
    // and then it runs anyway, for a change no directory time shows.
    const QByteArray signature = portsSignature();
    if (signature == signature_ && sinceFullScan_.isValid() &&
        sinceFullScan_.elapsed() < kFullScanEvery.count())
        return;
    signature_ = signature;
    sinceFullScan_.start();
    QSet<QString> now;
    for (const PortDescription &port : scanAllPorts(EchoNames::No)) {
        now.insert(port.name);
        if (!stopping_ && !present_.contains(port.name) && !running_.contains(port.name) &&
            matches(options_.match, port))
            launch(port);
    }
    present_ = now;
}

void Station::launch(const PortDescription &port)
{
    // Out of open files, a radio would fail halfway or take the station down: it is left as it
    // is, and taken at its next appearance.
    if (const QString why = filesShortFor(1, openFileLimit()); !why.isEmpty()) {
        reporter_->notice(QStringLiteral("%1 is left alone: too few open files are left for another radio "
                                         "(%2 open of at most %3, a radio needs about %4 more); plug it "
                                         "in again once a radio has finished")
                              .arg(port.name)
                              .arg(openDescriptors())
                              .arg(openFileLimit())
                              .arg(kFilesPerRadio + kFilesSpare),
                          port.name);
        return;
    }
    if (const long limit = threadLimit(); limit >= 0) {
        const long running = userThreads();
        if (!threadsShortFor(1, limit, running).isEmpty()) {
            reporter_->notice(
                QStringLiteral("%1 is left alone: this user may run no more threads (%2 of at most %3); "
                               "plug it in again once a radio has finished")
                    .arg(port.name)
                    .arg(running)
                    .arg(limit),
                port.name);
            return;
        }
    }
    RadioChoices choices = options_.radio;
    // A radio that has just been plugged in is often held for a moment by udev or ModemManager.
    choices.openPatience = kOpenPatience;
    UpdateSession::Options options = sessionOptions(choices, parsePortAddress(port.name));
    options.wantsProgress = reporter_->wantsProgress();
    auto *session = new UpdateSession(options);
    running_.insert(port.name);
    connect(session, &UpdateSession::finished, this, [this, name = port.name] { running_.remove(name); });
    reporter_->follow(session, &port);
    session->start(&pool_);
}
