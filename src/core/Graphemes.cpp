/*
 * Counts, cuts and splits text at grapheme-cluster boundaries, stepping a QTextBoundaryFinder from
 * one boundary to the next; since the finder starts at position 0, each step ends exactly one
 * cluster.
 */
#include "core/Graphemes.h"

#include <QTextBoundaryFinder>

namespace Graphemes {

qsizetype count(const QString& text) {
    if (text.isEmpty()) {
        return 0;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype clusters = 0;
    while (finder.toNextBoundary() != -1) {
        ++clusters;
    }
    return clusters;
}

QString prefix(const QString& text, qsizetype n) {
    if (n <= 0) {
        return {};
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype clusters = 0;
    qsizetype position = 0;
    while (clusters < n) {
        const qsizetype next = finder.toNextBoundary();
        // The text runs out before n clusters: all of it is the prefix, so prefix("ab", 5) gives
        // "ab".
        if (next == -1) {
            return text;
        }
        position = next;
        ++clusters;
    }
    return text.left(position);
}

QStringList split(const QString& text) {
    QStringList clusters;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    qsizetype next = 0;
    // Each boundary closes the cluster begun at the previous one, whose start is carried in start.
    while ((next = finder.toNextBoundary()) != -1) {
        clusters.append(text.mid(start, next - start));
        start = next;
    }
    return clusters;
}

} // namespace Graphemes
