#include "flasher.h"

#include "serial/portScanner.h"

#include <QFileInfo>
#include <QThread>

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
    // One pool per core at most: a pool creates its threads under its own lock, and a thousand
    // radios' threads are created at once (see PoolLaunch).
    const int radios = int(o.ports.size());
    const int pools = std::clamp(QThread::idealThreadCount(), 1, std::max(1, radios));
    for (int k = 0; k < pools; ++k) {
        auto pool = std::make_unique<QThreadPool>();
        pool->setMaxThreadCount((radios + pools - 1) / pools);
        // Mapping a default 8 MiB stack costs about twice as much as a small one; a session's
        // job keeps its buffers on the heap and uses a few tens of KiB of stack.
        pool->setStackSize(kRadioThreadStack);
        // Each radio's thread ends with its update rather than idling until the pool is
        // destroyed, where a thousand idle threads would be woken and joined one after another.
        pool->setExpiryTimeout(0);
        pools_.push_back(std::move(pool));
    }
    for (const PortAddress &address : o.ports) {
        UpdateSession::Options options = sessionOptions(o.radio, address);
        options.wantsProgress = reporter_->wantsProgress();
        auto *session = new UpdateSession(options);
        reporter_->follow(session, describe(described, address.name));
        sessions_.append(session);
    }
}

Flasher::~Flasher()
{
    reporter_.reset(); // the sessions, before the pools they run on
}

void Flasher::start()
{
    std::vector<QThreadPool *> pools;
    for (const auto &pool : pools_)
        pools.push_back(pool.get());
    PoolLaunch launch(std::move(pools));
    for (UpdateSession *session : qAsConst(sessions_))
        session->start(launch);
    launch.start();
    sessions_.clear(); // the reporter's from now on
    reporter_->close();
}
