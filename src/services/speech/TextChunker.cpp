#include "services/speech/TextChunker.h"

#include "core/Graphemes.h"

#include <algorithm>

namespace {

bool isSentenceMark(QChar c) {
    return c == u'.' || c == u'!' || c == u'?';
}

// Spaces and tabs, but no line breaks: a line break inside a sentence does
// not separate two words.
bool isWordSeparator(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

// Cuts after a sentence mark only where white space or the end of the text
// follows, so "3.14", "e.g." inside a word and "?!" stay whole.
QStringList sentencePieces(const QString& text) {
    QStringList pieces;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isSentenceMark(text.at(i))) {
            continue;
        }
        if (i + 1 == text.size() || text.at(i + 1).isSpace()) {
            pieces.append(text.mid(start, i + 1 - start));
            start = i + 1;
        }
    }
    pieces.append(text.mid(start));
    return pieces;
}

QStringList words(const QString& sentence) {
    QStringList result;
    qsizetype start = 0;
    for (qsizetype i = 0; i < sentence.size(); ++i) {
        if (isWordSeparator(sentence.at(i))) {
            result.append(sentence.mid(start, i - start));
            start = i + 1;
        }
    }
    result.append(sentence.mid(start));
    return result;
}

// A cluster as its code points, a surrogate pair kept whole.
QStringList codePoints(const QString& cluster) {
    QStringList result;
    for (qsizetype i = 0; i < cluster.size(); ++i) {
        const bool pair = cluster.at(i).isHighSurrogate() && i + 1 < cluster.size() &&
                          cluster.at(i + 1).isLowSurrogate();
        result.append(cluster.mid(i, pair ? 2 : 1));
        i += pair ? 1 : 0;
    }
    return result;
}

// A word longer than the limit (a text without spaces, such as Chinese or
// Japanese, or one endless token), in pieces of at most maxSize code points:
// each cut after the last white space of the piece (line breaks count
// here), or between two clusters when there is none. A cluster longer than
// a whole chunk (hundreds of combining marks on one letter) can only go in
// parts. Pieces with nothing to say, such as the full stop at the end of a
// cut word, are left out: a request for a lone "." speaks nothing.
QStringList fitting(const QString& word, qsizetype maxSize) {
    if (speechLength(word) <= maxSize) {
        return {word};
    }
    QStringList characters;
    for (const QString& cluster : Graphemes::split(word)) {
        if (speechLength(cluster) > maxSize) {
            characters.append(codePoints(cluster));
        } else {
            characters.append(cluster);
        }
    }
    QStringList pieces;
    qsizetype start = 0;
    while (start < characters.size()) {
        qsizetype end = start;
        qsizetype length = 0;
        while (end < characters.size() && length + speechLength(characters.at(end)) <= maxSize) {
            length += speechLength(characters.at(end));
            ++end;
        }
        if (end < characters.size()) {
            for (qsizetype i = end - 1; i > start; --i) {
                if (characters.at(i).front().isSpace()) {
                    end = i + 1;
                    break;
                }
            }
        }
        QString piece;
        for (qsizetype i = start; i < end; ++i) {
            piece += characters.at(i);
        }
        if (hasSpeakableText(piece)) {
            pieces.append(piece);
        }
        start = end;
    }
    return pieces;
}

// A chunk under construction; its length is the sum of its parts' lengths.
struct Chunk {
    QString text;
    qsizetype length = 0;

    void add(const QString& part, qsizetype partLength) {
        text += part;
        text += u' ';
        length += partLength + 1;
    }
    bool isEmpty() const { return text.isEmpty(); }
    // Moves the trimmed text to the list; white space alone is nothing to say.
    void flushInto(QStringList& chunks) {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty()) {
            chunks.append(trimmed);
        }
        text.clear();
        length = 0;
    }
};

} // namespace

qsizetype speechLength(const QString& text) {
    qsizetype length = text.size();
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (text.at(i).isLowSurrogate() && text.at(i - 1).isHighSurrogate()) {
            --length;
        }
    }
    return length;
}

bool hasSpeakableText(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t point = text.at(i).unicode();
        if (QChar::isHighSurrogate(point) && i + 1 < text.size() &&
            text.at(i + 1).isLowSurrogate()) {
            point = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        if (!QChar::isSpace(point) && !QChar::isPunct(point) &&
            QChar::category(point) != QChar::Other_Format) {
            return true;
        }
    }
    return false;
}

QStringList splitTextIntoChunks(const QString& text, qsizetype maxSize) {
    if (speechLength(text) <= maxSize) {
        return {text};
    }

    QStringList chunks;
    Chunk current;
    for (const QString& piece : sentencePieces(text)) {
        QString sentence = piece.trimmed();
        if (std::all_of(sentence.cbegin(), sentence.cend(), isSentenceMark)) {
            continue;
        }
        if (!isSentenceMark(sentence.back())) {
            sentence += u'.';
        }
        const qsizetype length = speechLength(sentence);

        if (current.length + length <= maxSize) {
            current.add(sentence, length);
            continue;
        }
        if (!current.isEmpty()) {
            current.flushInto(chunks);
        }
        if (length <= maxSize) {
            current.add(sentence, length);
            continue;
        }

        // Too long on its own: pack its words instead. The last words stay in
        // the current chunk so that the next sentences can join them.
        Chunk wordChunk;
        for (const QString& whole : words(sentence)) {
            for (const QString& word : fitting(whole, maxSize)) {
                const qsizetype wordLength = speechLength(word);
                if (wordChunk.length + wordLength + 1 > maxSize && !wordChunk.isEmpty()) {
                    wordChunk.flushInto(chunks);
                }
                wordChunk.add(word, wordLength);
            }
        }
        current = wordChunk;
    }
    if (!current.isEmpty()) {
        current.flushInto(chunks);
    }
    return chunks;
}
