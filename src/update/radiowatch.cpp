#include "radiowatch.h"

#include "serial/simulatorregistry.h"

#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>

namespace {

// A radio that has just been plugged in is often held for a moment by udev or ModemManager.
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

RadioWatch::RadioWatch(Options options, QObject *parent) : QObject(parent), options_(std::move(options))
{
    pool_.setMaxThreadCount(1024);
    timer_.setInterval(options_.interval);
    connect(&timer_, &QTimer::timeout, this, &RadioWatch::poll);
}

RadioWatch::~RadioWatch()
{
    pool_.waitForDone();
}

bool RadioWatch::matches(const QStringList &patterns, const PortDescription &port)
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

QList<PortDescription> RadioWatch::start(SessionOptions each)
{
    each_ = std::move(each);
    signature_ = portsSignature();
    sinceFullScan_.start();
    present_.clear();
    const QList<PortDescription> ports = scanAllPorts(EchoNames::No);
    for (const PortDescription &port : ports)
        present_.insert(port.name);
    taking_ = true;
    timer_.start();
    return ports;
}

void RadioWatch::stopTaking()
{
    taking_ = false;
}

void RadioWatch::end()
{
    taking_ = false;
    timer_.stop();
}

// Changes whenever a device node or a simulator's entry comes or goes: the directories' times.
QByteArray RadioWatch::portsSignature()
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

void RadioWatch::poll()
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
        if (taking_ && !present_.contains(port.name) && !running_.contains(port.name) &&
            matches(options_.match, port))
            take(port);
    }
    const QSet<QString> gone = present_ - now;
    present_ = now;
    for (const QString &name : gone)
        Q_EMIT vanished(name);
}

void RadioWatch::take(const PortDescription &port)
{
    // Out of room, a radio would fail halfway or take the program down: it is left as it is.
    if (const std::optional<RadioShortage> shortage = shortageForAnotherRadio()) {
        Q_EMIT leftAlone(port, *shortage);
        return;
    }
    UpdateSession::Options options = each_(parsePortAddress(port.name));
    options.openPatience = kOpenPatience;
    auto *session = new UpdateSession(options);
    running_.insert(port.name);
    connect(session, &UpdateSession::finished, this, [this, name = port.name] { running_.remove(name); });
    Q_EMIT appeared(session, port);
    session->start(&pool_);
}
