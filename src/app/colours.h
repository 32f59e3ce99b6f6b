#pragma once

#include "desktop/contrast.h"

#include <QColor>

// The colours of failures and of a verified image, for the console's lines and the progress bar,
// chosen against the console's background in the application's palette, light or dark. Every
// other line has the palette's text colour. GUI thread only: they read the application's palette.
QColor failureColour();
QColor successColour();
