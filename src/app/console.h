#pragma once

#include <QColor>
#include <QObject>
#include <QString>

class QTextEdit;

// The console pane: one line a paragraph, appended below what stands there, as plain text
// (a port name or a radio's reply shows as it is). The pane keeps its place when the user has
// scrolled up, and follows the new lines otherwise.
//
// The object lives on the pane's thread, the GUI thread; every member is for it, except print().
class Console : public QObject {
    Q_OBJECT
public:
    // Attached to `pane`, which owns it.
    explicit Console(QTextEdit *pane);

    // Safe from any thread: off the GUI thread the line is queued, behind everything queued
    // before it.
    void print(const QString &text);
    // In `colour`, or the palette's text colour when it is invalid. The colour only underlines
    // what the words already say.
    void append(const QString &text, const QColor &colour = QColor());
    void appendFailure(const QString &text);
    void clear();

private:
    QTextEdit *pane_;
};
