#pragma once

#include <QString>
#include <QStringList>

// Cuts a long text into pieces a speech service accepts: whole sentences are
// packed together up to maxSize characters (grapheme clusters), and a sentence
// too long on its own falls back to word boundaries, and a word too long on
// its own to white space and then to character boundaries, so that every
// chunk fits. A text within the limit
// comes back whole and untouched. A sentence ends at ".", "!" or "?" followed
// by white space or the end of the text, and keeps its own mark.
QStringList splitTextIntoChunks(const QString& text, qsizetype maxSize);
