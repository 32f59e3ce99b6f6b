/*
 * Writes lines into a QTextEdit on the GUI thread. print from another thread re-posts itself as a
 * queued call that holds a copy of the text, while append does the insertion and keeps the scroll
 * position.
 */
#include "console.h"

#include "colours.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QThread>

Console::Console(QTextEdit *pane) : QObject(pane), pane_(pane)
{
    pane_->setAccessibleName(QStringLiteral("Console"));
    pane_->setAccessibleDescription(QStringLiteral("What the program and the update report"));
}

void Console::print(const QString &text)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, text] { append(text); }, Qt::QueuedConnection);
        return;
    }
    append(text);
}

void Console::append(const QString &text, const QColor &colour)
{
    QScrollBar *bar = pane_->verticalScrollBar();
    // This is read before inserting, because the insertion raises the maximum and the check would
    // then fail.
    const bool atBottom = bar->value() == bar->maximum();
    QTextCursor cursor(pane_->document());
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    if (colour.isValid())
        format.setForeground(colour);
    // A new block is started only after existing text, so the first line leaves no empty paragraph
    // above it.
    if (!pane_->document()->isEmpty())
        cursor.insertBlock(QTextBlockFormat(), format);
    cursor.insertText(text, format);
    if (atBottom)
        bar->setValue(bar->maximum());
}

void Console::appendFailure(const QString &text)
{
    append(text, failureColour());
}

void Console::clear()
{
    pane_->clear();
}
