#include "flasher.h"

#include "board.h"
#include "exitcodes.h"
#include "portjob.h"
#include "portlist.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

Flasher::Flasher(const QStringList &ports, const QString &firmware, qint64 imageBytes, Reporter::Mode mode)
    : mode_(mode), single_(ports.size() == 1)
{
    pool_.setMaxThreadCount(std::max(1, int(ports.size())));
    const bool terminal = ::isatty(STDERR_FILENO);
    // Several ports on a terminal: a line a port, redrawn in place; the console lines go to
    // standard output too when that is no terminal, each behind its port.
    if (!single_ && mode == Reporter::Mode::Text && terminal)
        board_ = std::make_unique<ProgressBoard>(ports);
    const bool linesToo = !board_ || !::isatty(STDOUT_FILENO);
    for (const QString &port : ports) {
        auto *job = new PortJob(port, firmware, &pool_, {}, this);
        jobs_.append(job);
        std::shared_ptr<Reporter> reporter;
        if (linesToo)
            reporter = std::make_shared<Reporter>(mode, single_ && terminal, imageBytes, port, !single_);
        connect(job, &PortJob::line, this, [this, reporter, port](const QString &text) {
            if (reporter)
                reporter->line(text);
            if (board_)
                board_->note(port, text);
        });
        // Quiet shows no progress: not listening spares the main thread a wake-up per chunk.
        if (mode != Reporter::Mode::Quiet)
            connect(job, &PortJob::progress, this, [this, reporter, port](UpdatePass pass, int percent) {
                if (reporter)
                    reporter->progress(pass, percent);
                if (board_)
                    board_->progress(port, pass, percent);
            });
        connect(job, &PortJob::failure, this, [this, reporter, port](const QString &text) {
            if (reporter)
                reporter->failure(text);
            if (board_)
                board_->note(port, text);
        });
        connect(job, &PortJob::finished, this, [this, reporter, job] { jobDone(job, reporter.get()); });
        reporters_.append(reporter);
    }
}

Flasher::~Flasher() = default;

void Flasher::start()
{
    for (PortJob *job : qAsConst(jobs_))
        job->start();
}

void Flasher::requestStop()
{
    for (int k = 0; k < jobs_.size(); ++k) {
        if (jobs_[k]->done())
            continue;
        if (reporters_[k])
            reporters_[k]->line(QStringLiteral("Stopping firmware update..."));
        if (board_)
            board_->note(jobs_[k]->port(), QStringLiteral("Stopping firmware update..."));
        jobs_[k]->requestStop();
    }
}

// The result line for a second signal, which ends the program at once.

void Flasher::abandon()
{
    if (board_)
        board_->close();
    if (mode_ == Reporter::Mode::Json)
        emitJson({ { "event", "result" }, { "ok", false }, { "exit", int(Interrupted) } });
}

void Flasher::jobDone(PortJob *job, Reporter *reporter)
{
    const PortResult &r = job->result();
    if (board_)
        board_->done(r.port, r.outcome);
    if (single_) {
        if (r.exitCode == PortUnavailable && mode_ == Reporter::Mode::Text)
            std::fprintf(stderr, "%s\n", portListing().toLocal8Bit().constData());
        if (reporter)
            reporter->result(r.exitCode == Verified, r.exitCode);
        QCoreApplication::exit(r.exitCode);
        return;
    }
    if (mode_ == Reporter::Mode::Json)
        emitJson({ { "event", "done" },
                   { "port", r.port },
                   { "outcome", r.outcome },
                   { "exit", r.exitCode },
                   { "seconds", r.seconds } });
    if (std::all_of(jobs_.begin(), jobs_.end(), [](PortJob *j) { return j->done(); }))
        summarise();
}

void Flasher::summarise()
{
    QList<int> codes;
    QJsonArray ports;
    QStringList lines;
    int width = 0;
    for (PortJob *job : qAsConst(jobs_))
        width = std::max(width, int(job->port().size()));
    for (PortJob *job : qAsConst(jobs_)) {
        const PortResult &r = job->result();
        codes.append(r.exitCode);
        ports.append(QJsonObject {
            { "port", r.port }, { "outcome", r.outcome }, { "exit", r.exitCode }, { "seconds", r.seconds } });
        lines.append(
            QStringLiteral("  %1  %2 s  %3").arg(r.port, -width).arg(r.seconds, 6, 'f', 1).arg(r.outcome));
    }
    const int code = mostSerious(codes);
    if (board_)
        board_->close();
    if (mode_ == Reporter::Mode::Json) {
        emitJson({ { "event", "result" }, { "ok", code == Verified }, { "exit", code }, { "ports", ports } });
    } else if (mode_ == Reporter::Mode::Text) {
        std::printf("Summary:\n%s\n", lines.join(QLatin1Char('\n')).toLocal8Bit().constData());
        std::fflush(stdout);
    }
    QCoreApplication::exit(code);
}
