#include "connector.h"

#include "console.h"

#include "serial/portprovider.h"
#include "update/portopening.h"
#include "words/portwords.h"

#include <cstdio>
#include <utility>

Connector::Connector(PortProvider &ports, QThreadPool *pool, Console &console, StatusLine &status,
                     QObject *parent)
    : QObject(parent), ports_(ports), pool_(pool), console_(console), status_(status)
{
}

Connector::~Connector() = default;

StatusLine::Link Connector::link() const
{
    if (connection_.remote())
        return StatusLine::Link::RemoteAccepted;
    return connection_.openPort() ? StatusLine::Link::Connected : StatusLine::Link::None;
}

void Connector::connectPort(const QString &name)
{
    if (opening())
        return; // one opening at a time
    if (const SerialPort *open = connection_.openPort()) {
        sayConnected(open->name());
        return;
    }
    if (connection_.remote()) {
        // Like an open port, the accepted remote stays in use until Disconnect.
        sayRemote();
        return;
    }
    const PortAddress address = parsePortAddress(name); // read once, here
    if (!address.scheme().opensHere())
        acceptRemote(address);
    else
        open(address);
}

// Off the GUI thread, whatever the port: a network server may take seconds to answer, or never,
// and a local device's failure is looked into in /proc and the group database.
void Connector::open(const PortAddress &address)
{
    PortProvider *ports = &ports_;
    auto opening = std::make_unique<PortOpening>(
        address, [ports](const PortAddress &port, const StopToken &stop) { return ports->open(port, stop); });
    PortOpening *started = opening.get();
    connect(started, &PortOpening::finished, this, &Connector::opened);
    connection_.beginOpening(std::move(opening));
    Q_EMIT changed();
    status_.showMessage(QStringLiteral("Opening %1").arg(address.name));
    started->start(pool_);
}

void Connector::opened()
{
    PortOpening *opening = connection_.opening();
    if (!opening)
        return;
    std::unique_ptr<SerialPort> port = opening->takePort();
    const bool ok = port != nullptr;
    connection_.endOpening(std::move(port)).release()->deleteLater(); // it is still emitting
    if (opening->stopped()) {
        console_.appendFailure(QStringLiteral("Error. Unable to open port"));
        console_.print(QStringLiteral("Stopped before the port was opened"));
        status_.showMessage(QStringLiteral("Not opened: stopped"));
    } else if (opening->failure()) {
        reportOpenFailure(*opening->failure());
        status_.showMessage(QStringLiteral("Could not open %1").arg(opening->name()));
    } else if (!ok) {
        reportOtherFailure(opening->name(),
                           escapedFailureText(opening->otherFailure().value_or(EscapedFailure {})));
        status_.showMessage(QStringLiteral("Could not open %1").arg(opening->name()));
    } else {
        sayConnected(connection_.port()->name());
        status_.clearMessage();
        Q_EMIT newRadio();
    }
    Q_EMIT changed();
}

// A radio on another machine: nothing is opened here, and nothing is asked of that machine until
// Update, whose session logs in there and runs the update beside the radio. The name's form is
// checked now, in orvik-flash's words.
void Connector::acceptRemote(const PortAddress &address)
{
    const QString &name = address.name;
    if (!address.ok()) {
        const QString why = QStringLiteral("%1: %2").arg(name, portNameErrorText(address.error));
        std::fprintf(stderr, "%s\n", why.toLocal8Bit().constData());
        console_.appendFailure(QStringLiteral("Error. Unable to open port"));
        console_.print(why);
        status_.showMessage(QStringLiteral("Could not open %1").arg(name));
        return;
    }
    connection_.acceptRemote(address);
    sayRemote();
    status_.clearMessage();
    Q_EMIT newRadio();
    Q_EMIT changed();
}

void Connector::sayConnected(const QString &name)
{
    console_.print(name);
    console_.print(QStringLiteral("Connected"));
}

void Connector::sayRemote()
{
    const PortAddress &remote = *connection_.remote();
    console_.print(remote.name);
    console_.print(QStringLiteral("Not connected yet: nothing on %1 is checked until Update, which logs in "
                                  "there through ssh and runs the update with its orvik-flash")
                       .arg(remote.ssh.host));
}

void Connector::reportOpenFailure(const SerialError &e)
{
    std::fprintf(stderr, "%s\n", serialErrorLine(e).toLocal8Bit().constData());
    console_.appendFailure(QStringLiteral("Error. Unable to open port"));
    // Standard error is out of sight in a desktop session: say why, and what to do.
    QString advice = openFailureAdvice(e);
    if (!advice.isEmpty())
        advice[0] = advice[0].toUpper();
    console_.print(advice);
}

// Anything but the port's own failure, such as an exhausted memory.
void Connector::reportOtherFailure(const QString &name, const QString &why)
{
    std::fprintf(stderr, "%s: open: %s\n", name.toLocal8Bit().constData(), why.toLocal8Bit().constData());
    console_.appendFailure(QStringLiteral("Error. Unable to open port"));
}

void Connector::disconnectPort()
{
    if (opening())
        return;
    if (const PortAddress *remote = connection_.remote()) {
        console_.print(QStringLiteral("%1 is no longer used").arg(remote->name));
        connection_.forgetRemote();
        Q_EMIT changed();
        return;
    }
    SerialPort *port = connection_.openPort();
    if (!port) {
        console_.print(QStringLiteral("Port was already closed"));
        return;
    }
    if (closePort(*port))
        Q_EMIT changed();
}

void Connector::stopOpening()
{
    if (PortOpening *opening = connection_.opening())
        opening->requestStop();
}

void Connector::closeFailedPort()
{
    if (SerialPort *port = connection_.openPort(); port && closePort(*port))
        Q_EMIT changed();
}

// "Port closed", or the close's failure: the handle stays, closed or not.
bool Connector::closePort(SerialPort &port)
{
    try {
        port.close();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", exceptionText(e).toLocal8Bit().constData());
        console_.appendFailure(QStringLiteral("Error. Unable to close port"));
        return false;
    }
    console_.print(QStringLiteral("Port closed"));
    return true;
}
