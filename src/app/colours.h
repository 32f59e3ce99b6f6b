#pragma once

#include <QColor>

// The colours of failures and of a verified image, for the console's lines and the progress bar.
// Chosen against the console's background in the application's palette, light or dark, so that
// they keep a contrast of at least 4.5:1. Every other line has the palette's text colour. GUI
// thread only: they read the application's palette.
QColor failureColour();
QColor successColour();

// The WCAG contrast ratio of two colours, 1 to 21.
double contrastRatio(const QColor &a, const QColor &b);
