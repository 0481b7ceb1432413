#pragma once

#include <QString>
#include <QStringList>

// Lengths in user-perceived characters (extended grapheme clusters), so that
// "é" written as e + U+0301, a flag or a family emoji each count as one.
namespace Graphemes {
qsizetype count(const QString& text);
// The first `n` characters of text (all of it when shorter).
QString prefix(const QString& text, qsizetype n);
QStringList split(const QString& text);
} // namespace Graphemes
