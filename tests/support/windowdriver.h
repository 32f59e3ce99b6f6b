#pragma once

#include "mainwindow.h"

#include <QAbstractButton>
#include <QStringList>
#include <QTest>
#include <QTextBlock>

// The console's lines, one a paragraph.
inline QStringList consoleLines(MainWindow &w)
{
    QStringList lines;
    const QTextDocument *doc = w.ui.txt_console->document();
    if (doc->isEmpty())
        return lines;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        lines.append(b.text());
    return lines;
}

// A click as the user makes it; the handlers act on the press.
inline void press(QAbstractButton *button)
{
    QTest::mousePress(button, Qt::LeftButton);
    QTest::mouseRelease(button, Qt::LeftButton);
}
