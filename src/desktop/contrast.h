#pragma once

#include <QColor>

// The colours that the windows add to their words: a failure, and a verified image. Each is read
// against the background it is drawn on, light or dark, so that it keeps a contrast of at least
// 4.5:1 (WCAG's for normal text) in any palette. The colour only underlines what the words say.

// The WCAG contrast ratio of two colours, 1 to 21.
double contrastRatio(const QColor &a, const QColor &b);

// `wanted`'s hue, made lighter on a dark background or darker on a light one until it reads at
// 4.5:1; white or black when no shade of it does.
QColor readableOn(const QColor &wanted, const QColor &background);

QColor failureColourOn(const QColor &background);
QColor successColourOn(const QColor &background);

// Black or white, whichever reads better on `background` (a bar's chunk in one of the above).
QColor textOn(const QColor &background);
