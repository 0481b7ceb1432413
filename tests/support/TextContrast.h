#pragma once

#include <QColor>
#include <QList>
#include <QRect>
#include <QString>

#include <functional>

class QWidget;

// How well text reads against what is behind it, by the WCAG 2 formula, and
// a reading of every text a window shows, taken from its picture.
namespace TextContrast {

// The relative luminance of an opaque colour (0 black … 1 white).
double luminance(const QColor& color);
// (lighter + 0.05) / (darker + 0.05): 1 for equal colours, 21 for black
// on white.
double ratio(const QColor& a, const QColor& b);
// `color`, with its alpha, drawn over the opaque `ground`.
QColor over(const QColor& color, const QColor& ground);

struct Reading {
    QString what; // the widget and its text, and the state it was read in
    QColor text;
    QColor ground;
    double ratio = 0.0;
};

// Every enabled text of the window on show: labels, buttons (also hovered
// and pressed), fields, drop-downs and list entries; a widget scrolled out
// of sight is scrolled to first. Fonts are drawn without antialiasing, so a
// glyph's pixels are the text's colour as drawn; the ground is the colour
// most of the widget shows, the text the most frequent colour that stands
// out from it. A text drawn in nearly the ground's colour reads as such.
QList<Reading> readTexts(QWidget* window);

// The readings below `minimum`, one per line, for a failure message.
QString below(const QList<Reading>& readings, double minimum);

} // namespace TextContrast
