#pragma once

#include <QString>
#include <QStringList>

// Cuts a long text into pieces a speech service accepts: whole sentences are
// packed together up to maxSize characters, and a sentence too long on its
// own falls back to word boundaries, and a word too long on its own to white
// space and then to character boundaries, so that every chunk fits. A text
// within the limit comes back whole and untouched. A sentence ends at ".",
// "!" or "?" followed by white space or the end of the text, and keeps its
// own mark.
//
// Characters are counted as the services count them, in code points (an
// emoji family is five, "é" written as e + U+0301 two), but a chunk is cut
// only between grapheme clusters, so no character is broken in two.
QStringList splitTextIntoChunks(const QString& text, qsizetype maxSize);

// The length of a text as a speech service counts it: code points.
qsizetype speechLength(const QString& text);

// Whether the text has anything to say: a character that is neither white
// space, punctuation, nor a format character (zero-width spaces and joiners,
// marks of direction, byte-order marks), which no one can see or hear.
bool hasSpeakableText(const QString& text);
