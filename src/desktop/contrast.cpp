/*
 * Computes WCAG relative luminance and contrast ratio, and from them picks readable colours:
 * readableOn walks a colour's HSL lightness away from the background in steps until the ratio
 * reaches 4.5, and falls back to white or black when it does not.
 */
#include "contrast.h"

#include <algorithm>
#include <cmath>

namespace {

double luminance(const QColor &c)
{
    const auto channel = [](double v) {
        v /= 255.0;
        // Linearises an sRGB channel as WCAG defines it; the weights below then sum to 0 for black
        // and 1 for white.
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

} // namespace

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    // Example: white on black gives (1 + 0.05) / (0 + 0.05) = 21, the top of the range.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOn(const QColor &wanted, const QColor &background)
{
    if (contrastRatio(wanted, background) >= 4.5)
        return wanted;
    const bool darkBackground = luminance(background) < 0.2;
    QColor colour = wanted.toHsl();
    // At most 60 steps of 4 in lightness; the clamp keeps lightness within 0–255, so steps past an
    // end change nothing.
    for (int step = 0; step < 60 && contrastRatio(colour, background) < 4.5; ++step) {
        const int lightness = std::clamp(colour.lightness() + (darkBackground ? 4 : -4), 0, 255);
        colour.setHsl(colour.hslHue(), colour.hslSaturation(), lightness);
    }
    if (contrastRatio(colour, background) < 4.5)
        return darkBackground ? QColor(Qt::white) : QColor(Qt::black);
    return colour.toRgb();
}

QColor failureColourOn(const QColor &background)
{
    return readableOn(QColor(0xb0, 0x1c, 0x1c), background);
}

QColor successColourOn(const QColor &background)
{
    return readableOn(QColor(0x1a, 0x7f, 0x2e), background);
}

QColor textOn(const QColor &background)
{
    return contrastRatio(Qt::white, background) >= contrastRatio(Qt::black, background) ? QColor(Qt::white)
                                                                                        : QColor(Qt::black);
}
