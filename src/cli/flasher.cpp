#include "flasher.h"

#include "serial/portScanner.h"

#include <QFileInfo>

#include <algorithm>

namespace {

constexpr uint kRadioThreadStack = 512 * 1024;

// A port named through a link (/dev/serial/by-id/...) is found by the device it leads to.
const PortDescription *describe(const QList<PortDescription> &ports, const QString &name)
{
    const QString device = QFileInfo(name).canonicalFilePath();
    for (const PortDescription &port : ports)
        if (port.name == name || (!device.isEmpty() && QFileInfo(port.name).canonicalFilePath() == device))
            return &port;
    return nullptr;
}

} // namespace

Flasher::Flasher(const Options &o)
{
    RunReporter::Options run;
    run.shape = o.ports.size() == 1 ? RunReporter::Shape::OnePort : RunReporter::Shape::SeveralPorts;
    run.mode = o.mode;
    run.record = o.record;
    run.radio = o.radio;
    for (const PortAddress &address : o.ports)
        run.ports.append(address.name);
    reporter_ = std::make_unique<RunReporter>(run);
    // The ports as the enumeration sees them, for the records.
    const QList<PortDescription> described =
        o.record ? scanAllPorts(EchoNames::No) : QList<PortDescription>();
    pool_.setMaxThreadCount(std::max(1, int(o.ports.size())));
    // The main thread starts every radio's thread in turn, and mapping a default 8 MiB stack
    // costs it about twice as much as a small one: with a thousand radios, the last one starts
    // a tenth of a second sooner. A session's job keeps its buffers on the heap and uses a few
    // tens of KiB of stack.
    pool_.setStackSize(kRadioThreadStack);
    // Each radio's thread ends with its update rather than idling until the pool is destroyed,
    // where a thousand idle threads would be woken and joined one after another.
    pool_.setExpiryTimeout(0);
    for (const PortAddress &address : o.ports) {
        auto *session = new UpdateSession(sessionOptions(o.radio, address));
        reporter_->follow(session, describe(described, address.name));
        sessions_.append(session);
    }
}

Flasher::~Flasher()
{
    reporter_.reset(); // the sessions, before the pool they run on
}

void Flasher::start()
{
    PoolLaunch launch(&pool_);
    for (UpdateSession *session : qAsConst(sessions_))
        session->start(launch);
    launch.start();
    sessions_.clear(); // the reporter's from now on
    reporter_->close();
}
