/*
 * Picks the failure and success colours by contrast against the base colour that the application
 * palette gives QTextEdit widgets.
 */
#include "colours.h"

#include <QApplication>
#include <QPalette>

namespace {

QColor consoleBackground()
{
    return QApplication::palette("QTextEdit").color(QPalette::Active, QPalette::Base);
}

} // namespace

QColor failureColour()
{
    return failureColourOn(consoleBackground());
}

QColor successColour()
{
    return successColourOn(consoleBackground());
}
