/*
 * Keeps one row for each port given to the constructor and redraws every row in place on standard
 * error. progress, note and done find the row by port name, change it and ask draw to repaint;
 * names that were not given are ignored. draw skips repaints that come less than 100 ms after the
 * last one unless forced, and done and close force one. After close nothing is drawn again.
 */
#include "board.h"

#include <algorithm>
#include <cstdio>

ProgressBoard::ProgressBoard(const QStringList &ports)
{
    for (const QString &port : ports) {
        Row row;
        row.port = port;
        rows_.append(row);
        width_ = std::max(width_, int(port.size()));
    }
}

ProgressBoard::Row *ProgressBoard::row(const QString &port)
{
    for (Row &r : rows_)
        if (r.port == port)
            return &r;
    return nullptr;
}

void ProgressBoard::progress(const QString &port, UpdatePass pass, int percent)
{
    if (Row *r = row(port)) {
        // Any pass other than Read or Write shows as "verifying".
        r->pass = pass == UpdatePass::Read    ? QStringLiteral("reading")
                  : pass == UpdatePass::Write ? QStringLiteral("writing")
                                              : QStringLiteral("verifying");
        // The -1 that marks a pass's start is shown as 0%.
        r->percent = std::max(percent, 0);
        draw(false);
    }
}

void ProgressBoard::note(const QString &port, const QString &text)
{
    if (Row *r = row(port)) {
        r->text = text;
        draw(false);
    }
}

void ProgressBoard::done(const QString &port, const QString &outcome)
{
    if (Row *r = row(port)) {
        r->pass = QStringLiteral("done");
        r->text = outcome;
        draw(true);
    }
}

void ProgressBoard::close()
{
    draw(true);
    closed_ = true;
}

void ProgressBoard::draw(bool force)
{
    if (closed_)
        return;
    // Redrawing at every chunk of every radio would cost more than the transfers.
    if (!force && clock_.isValid() && clock_.elapsed() < 100)
        return;
    clock_.restart();
    constexpr int barWidth = 20;
    QString text;
    // From the second draw on, the cursor first moves up one line for each row, so the rows
    // overwrite themselves: with 3 rows this writes "\x1b[3A".
    if (drawn_)
        text += QStringLiteral("\x1b[%1A").arg(rows_.size());
    for (const Row &r : rows_) {
        // With barWidth 20, 45% gives 45*20/100 = 9 '#' and 11 '.'. A negative field width
        // left-aligns the port and pass names. \x1b[K erases what is left of a longer earlier
        // line, and the text is cut to 60 characters.
        const int filled = r.percent * barWidth / 100;
        text += QStringLiteral("\r%1  %2 [%3%4] %5%  %6\x1b[K\n")
                    .arg(r.port, -width_)
                    .arg(r.pass, -9)
                    .arg(QString(filled, QLatin1Char('#')), QString(barWidth - filled, QLatin1Char('.')))
                    .arg(r.percent, 3)
                    .arg(r.text.left(60));
    }
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}
