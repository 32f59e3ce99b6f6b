#pragma once

#include <QList>

class QWidget;

// The forms place their widgets at fixed pixels for the usual desktop font. A larger font (the
// desktop's settings, QT_FONT_DPI) would cut their captions; these make the form as much larger
// as the font needs, so that the layout stays the same and every caption is whole.

// The least factor, 1 or more, by which the geometry of `widgets` must grow for each caption
// (labels, buttons, the fields' and the bar's text lines) to fit inside its widget.
double captionScale(const QList<QWidget *> &widgets);

// Each of `parent`'s child widgets moved and sized by `factor` (none when it is 1), and `parent`
// resized from `size` by the same factor.
void scaleForm(QWidget *parent, const QList<QWidget *> &children, double factor);

// Whether the caption of `widget` fits inside it, as captionScale measures it.
bool captionFits(const QWidget *widget);
