/*
 * Builds deterministic benchmark texts by drawing words from a fixed list with a Mersenne Twister
 * seeded from the salt. prose() and runOn() share build() and differ only in whether each sentence
 * ends with a mark.
 */
#include "TextSamples.h"

#include <QStringList>

#include <array>
#include <random>

namespace {

const std::array<QString, 24> wordList = {
    QStringLiteral("the"),      QStringLiteral("reader"),
    QStringLiteral("selected"), QStringLiteral("text"),
    QStringLiteral("voice"),    QStringLiteral("quietly"),
    QStringLiteral("café"),     QStringLiteral("naïve"),
    QStringLiteral("over"),     QStringLiteral("a"),
    QStringLiteral("long"),     QStringLiteral("paragraph"),
    QStringLiteral("of"),       QStringLiteral("numbers"),
    QStringLiteral("3.14"),     QStringLiteral("e\u0301t\u0301e\u0301"),
    QStringLiteral("👋🏽"), QStringLiteral("and"),
    QStringLiteral("speaks"),   QStringLiteral("clearly"),
    QStringLiteral("while"),    QStringLiteral("listening"),
    QStringLiteral("🇫🇷"),       QStringLiteral("again"),
};

QString build(qsizetype length, int salt, bool marks) {
    // Seeded from the salt only, so the same length and salt give the same text on every run.
    std::mt19937 random(static_cast<unsigned>(12345 + salt));
    std::uniform_int_distribution<int> word(0, static_cast<int>(wordList.size()) - 1);
    std::uniform_int_distribution<int> sentenceLength(4, 30);
    std::uniform_int_distribution<int> mark(0, 9);
    QString text;
    text.reserve(length + 256);
    qsizetype sentence = 0;
    // Stops only once the text has reached `length`, so the result can overshoot by up to one
    // sentence.
    while (text.size() < length) {
        const int words = sentenceLength(random);
        // Each sentence starts with a tag such as S0n0, S0n1 or S3n0. The tag is unique per salt
        // and sentence index, which keeps texts of different salts from sharing a sentence.
        text += QStringLiteral("S%1n%2").arg(salt).arg(sentence++);
        for (int i = 0; i < words; ++i) {
            text += u' ';
            text += wordList.at(static_cast<size_t>(word(random)));
        }
        if (marks) {
            // Draws 0 to 9. A 0 gives "!", a 1 gives "?" and any other value gives ".". Only a 2
            // is followed by a newline, so about one sentence in ten ends a line.
            const int which = mark(random);
            text += which == 0 ? u'!' : which == 1 ? u'?' : u'.';
            text += which == 2 ? u'\n' : u' ';
        } else {
            text += u' ';
        }
    }
    return text;
}

} // namespace

namespace TextSamples {

QString prose(qsizetype length, int salt) {
    return build(length, salt, true);
}

QString runOn(qsizetype length, int salt) {
    return build(length, salt, false);
}

} // namespace TextSamples
