#pragma once

#include "update/updateevents.h"
#include "update/updatemode.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

// Several ports' progress on a terminal's standard error: one line a port, redrawn in place a few
// times a second. Used on the main thread only.
class ProgressBoard {
public:
    explicit ProgressBoard(const QStringList &ports);

    // percent -1: the pass begins.
    void progress(const QString &port, UpdatePass pass, int percent);
    // The port's latest console line, shown at the end of its row.
    void note(const QString &port, const QString &text);
    void done(const QString &port, const QString &outcome);
    // Draws the last state for good; later output goes below it.
    void close();

private:
    struct Row {
        QString port;
        QString pass = QStringLiteral("waiting");
        int percent = 0;
        QString text;
    };
    Row *row(const QString &port);
    void draw(bool force);

    QList<Row> rows_;
    int width_ = 0;
    bool drawn_ = false;
    bool closed_ = false;
    QElapsedTimer clock_;
};
