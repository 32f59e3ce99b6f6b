/*
 * Prints one port's update for a person or for a program. emitJson writes one compact JSON object
 * per line, and Reporter routes console lines, progress and failures by its mode. In text mode a
 * progress bar sits on the last line of standard error: every printed line clears it first and
 * redraws it after, so text stays above the bar. Quiet mode prints only errors, plus the last
 * outcome line at ended() when the run did not verify. progress() with -1 marks a new pass and
 * hides the bar until real percentages arrive.
 */
#include "reporter.h"

#include "platform/osname.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

void emitJson(const QJsonObject &object)
{
    // Flushed after each line so that a reader on a pipe sees every event as it happens.
    std::fputs(QJsonDocument(validUnicode(object)).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QJsonObject errorEvent(const QString &text, const QString &port)
{
    return { { "event", "error" },
             { "port", port.isEmpty() ? QJsonValue() : QJsonValue(port) },
             { "text", text } };
}

QJsonObject attemptEvent(const QString &port, int attempt, int attempts)
{
    return { { "event", "attempt" }, { "port", port }, { "attempt", attempt }, { "attempts", attempts } };
}

namespace {

QString humanBytes(double bytes)
{
    // One decimal from a KiB up: 1536 gives "1.5 KiB" and 1572864 gives "1.5 MiB"; below 1024 it
    // shows whole bytes.
    if (bytes >= 1024 * 1024)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024), 0, 'f', 1);
    if (bytes >= 1024)
        return QStringLiteral("%1 KiB").arg(bytes / 1024, 0, 'f', 1);
    return QStringLiteral("%1 B").arg(qint64(bytes));
}

QString passWord(UpdatePass pass)
{
    if (pass == UpdatePass::Read)
        return QStringLiteral("reading");
    return pass == UpdatePass::Write ? QStringLiteral("writing") : QStringLiteral("verifying");
}

} // namespace

// The bar is kept only in text mode, whatever was asked. The pass clock starts here.
Reporter::Reporter(Mode mode, bool bar, qint64 imageBytes, const QString &port, bool prefixLines)
    : mode_(mode), bar_(bar && mode == Mode::Text), imageBytes_(imageBytes), port_(port), prefix_(prefixLines)
{
    passClock_.start();
}

QString Reporter::prefixed(const QString &text) const
{
    return prefix_ ? port_ + QStringLiteral(": ") + text : text;
}

void Reporter::line(const ConsoleLine &line, const QString &step)
{
    const QString &text = line.text;
    // Advice on the setup goes with the other words about this program's run, not the update's.
    if (line.kind == LineKind::Notice && mode_ != Mode::Json) {
        clearBar();
        std::fprintf(stderr, "%s\n", prefixed(text).toLocal8Bit().constData());
        std::fflush(stderr);
        drawBar(true);
        return;
    }
    switch (mode_) {
    case Mode::Json: {
        QJsonObject event { { "event", "line" },
                            { "port", port_ },
                            { "kind", QLatin1String(lineKindName(line.kind)) },
                            { "text", text } };
        if (!step.isEmpty())
            event.insert("step", step);
        emitJson(event);
        return;
    }
    case Mode::Quiet:
        // Kept for ended(), which shows it only when the run did not verify.
        if (line.kind == LineKind::Outcome)
            lastOutcome_ = text;
        if (line.kind == LineKind::Error) {
            std::fprintf(stderr, "%s\n", prefixed(text).toLocal8Bit().constData());
            std::fflush(stderr);
        }
        return;
    case Mode::Text:
        clearBar();
        std::fprintf(stdout, "%s\n", prefixed(text).toLocal8Bit().constData());
        std::fflush(stdout);
        drawBar(true);
        return;
    }
}

void Reporter::progress(UpdatePass pass, int percent)
{
    pass_ = pass;
    // The clock restarts here, so the rate and the ETA count only this pass's bytes.
    if (percent < 0) {
        percent_ = -1;
        passClock_.restart();
        return;
    }
    percent_ = percent;
    if (mode_ == Mode::Json)
        emitJson({ { "event", "progress" },
                   { "port", port_ },
                   { "pass", passWord(pass_) },
                   { "percent", percent } });
    else
        drawBar(percent == 100);
}

void Reporter::failure(const QString &message, const QJsonObject &portProblem)
{
    if (mode_ == Mode::Json) {
        QJsonObject event = errorEvent(message, port_);
        if (!portProblem.isEmpty())
            event.insert("portProblem", portProblem);
        emitJson(event);
        return;
    }
    clearBar();
    std::fprintf(stderr, "orvik-flash: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
}

void Reporter::ended(bool verified)
{
    clearBar();
    // Switched off for good, so a late progress call draws nothing after the end.
    bar_ = false;
    if (mode_ != Mode::Quiet || verified || lastOutcome_.isEmpty())
        return;
    std::fprintf(stderr, "%s\n", prefixed(lastOutcome_).toLocal8Bit().constData());
    std::fflush(stderr);
}

qint64 Reporter::passBytes() const
{
    // The read pass uses readBytes_ when it is known, and the image size otherwise.
    return pass_ == UpdatePass::Read && readBytes_ > 0 ? readBytes_ : imageBytes_;
}

QString Reporter::eta(double bytesPerSecond, qint64 done) const
{
    if (bytesPerSecond <= 0)
        return QStringLiteral("--:--");
    // A pass still writing has the whole read-back ahead of it too.
    const qint64 left = passBytes() - done + (pass_ == UpdatePass::Write ? imageBytes_ : 0);
    // Example: a 1 MiB image half written at 64 KiB/s has 512 KiB left plus 1024 KiB of read-back.
    // That is 24 s, shown as "0:24".
    const qint64 seconds = qint64(left / bytesPerSecond);
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void Reporter::drawBar(bool force)
{
    if (!bar_ || percent_ < 0)
        return;
    // Redrawing at every chunk would cost more than the transfer; a few times a second is plenty.
    if (!force && drawClock_.isValid() && drawClock_.elapsed() < 100)
        return;
    drawClock_.restart();
    constexpr int width = 30;
    // Integer arithmetic: 45% fills 13 of the 30 cells, and done is the same share of the pass's
    // bytes.
    const int filled = percent_ * width / 100;
    const qint64 total = passBytes();
    const qint64 done = total * percent_ / 100;
    const double elapsed = passClock_.elapsed() / 1000.0;
    const double rate = elapsed > 0 ? done / elapsed : 0;
    // The leading \r returns to the start of the line, and \x1b[K erases whatever a longer earlier
    // bar left behind. The pass word is padded to 9 characters so the bar does not shift between
    // passes.
    const QString text =
        QStringLiteral("\r%1 [%2%3] %4%  %5/%6  %7/s  ETA %8\x1b[K")
            .arg(passWord(pass_), -9)
            .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
            .arg(percent_, 3)
            .arg(humanBytes(done), humanBytes(total), humanBytes(rate), eta(rate, done));
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    barShown_ = true;
}

void Reporter::clearBar()
{
    if (!barShown_)
        return;
    // Erases the bar's line so that the next text starts at column zero.
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    barShown_ = false;
}
