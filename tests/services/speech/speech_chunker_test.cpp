#include "services/speech/OpenAIClient.h"
#include "services/speech/TextChunker.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

namespace {

struct ChunkCase {
    const char* name;
    QString text;
    qsizetype maxSize;
    QStringList expected;
};

void PrintTo(const ChunkCase& c, std::ostream* os) {
    *os << c.name;
}

// One character each, of five and two code points.
const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
const QString france = QStringLiteral("\U0001F1EB\U0001F1F7");
const QString germany = QStringLiteral("\U0001F1E9\U0001F1EA");

class ChunkerTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(ChunkerTest, SplitsAsExpected) {
    const ChunkCase& c = GetParam();
    EXPECT_EQ(splitTextIntoChunks(c.text, c.maxSize), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkerTest,
    ::testing::Values(
        // Within the limit: whole and untouched.
        ChunkCase{"AtLimitUntouched", " Hi.  there ", 12, {" Hi.  there "}},
        ChunkCase{"EmptyText", "", 10, {""}},
        // Sentences keep their own marks; the over-long one falls back to
        // words and its last word is joined by the next sentence.
        ChunkCase{"MarksKeptAndWordFallback",
                  "Hello! How are you? Fine.",
                  10,
                  {"Hello!", "How are", "you? Fine."}},
        ChunkCase{"DecimalNumberSurvives",
                  "Pi is 3.14 today. Then more.",
                  20,
                  {"Pi is 3.14 today.", "Then more."}},
        ChunkCase{"AbbreviationAndAddressSurvive",
                  "Fruit, e.g. apples, is good. See www.example.com today.",
                  30,
                  {"Fruit, e.g. apples, is good.", "See www.example.com today."}},
        ChunkCase{"RunsOfMarksStayWhole", "Wait... what?! Yes.", 14, {"Wait... what?!", "Yes."}},
        ChunkCase{"NothingSpeakable", " ... !? \n . ", 5, {}},
        ChunkCase{
            "LastPieceGetsAFullStop", "Hi there. No mark here", 15, {"Hi there.", "No mark here."}},
        ChunkCase{"OneSpaceBetweenSentences", "One.\n\n  Two.  ", 9, {"One. Two."}},
        // A word too long for a chunk is cut: at a line break where it has
        // one, else between characters; no chunk is ever over the limit.
        ChunkCase{"LongWordIsCut",
                  "Supercalifragilistic is long.",
                  5,
                  {"Super", "calif", "ragil", "istic", "is", "long."}},
        ChunkCase{"LineBreakCutsAWordTooLong",
                  "alpha\nbeta gamma delta.",
                  8,
                  {"alpha", "beta", "gamma", "delta."}},
        ChunkCase{"NoLineBreakCutForAWordThatFits",
                  "alpha\nbeta gamma delta.",
                  10,
                  {"alpha\nbeta", "gamma", "delta."}},
        ChunkCase{"TextWithoutSpacesIsCutBetweenClusters",
                  family + family + family + QStringLiteral("\u4e2d\u6587"),
                  8,
                  {family, family, family + QStringLiteral("\u4e2d\u6587.")}},
        // Only a character longer than a whole chunk is cut inside.
        ChunkCase{"CharacterLongerThanAChunk",
                  QStringLiteral("x") + QString(5, QChar(0x0301)),
                  4,
                  {QStringLiteral("x\u0301\u0301\u0301"), QStringLiteral("\u0301\u0301.")}},
        // Marks outside the Basic Multilingual Plane are surrogate pairs:
        // a cut between marks never falls between the two halves of one.
        ChunkCase{"AstralMarksOnACharacterLongerThanAChunk",
                  QStringLiteral("x") + QString(QStringLiteral("\U0001D167")).repeated(5),
                  4,
                  {QStringLiteral("x") + QString(QStringLiteral("\U0001D167")).repeated(3),
                   QString(QStringLiteral("\U0001D167")).repeated(2) + u'.'}},
        ChunkCase{"TabSeparatesWords", "alpha\tbeta gamma.", 6, {"alpha", "beta", "gamma."}},
        ChunkCase{"NoChunkOfWhiteSpaceAlone", "abcd    efgh.", 3, {"abc", "d", "efg", "h."}},
        // A character counts its code points, as the services count them.
        ChunkCase{"DecomposedAccentsCountTheirMarks",
                  QStringLiteral("A\u0301b. C\u0301d. Ef."),
                  9,
                  {QStringLiteral("A\u0301b. C\u0301d."), "Ef."}},
        ChunkCase{"EmojiAndFlagsAtLimitUntouched",
                  family + france + QStringLiteral("!?"),
                  9,
                  {family + france + QStringLiteral("!?")}},
        ChunkCase{"EmojiSentencesAtLimit",
                  family + QStringLiteral(" hi. ") + france + QStringLiteral(" ok."),
                  9,
                  {family + QStringLiteral(" hi."), france + QStringLiteral(" ok.")}},
        ChunkCase{"EmojiWordFallback",
                  france + germany + u' ' + family + family + u'.',
                  11,
                  {france + germany, family + family + u'.'}},
        // Marks left over from a word that had to be cut say nothing alone.
        ChunkCase{"NoLoneFullStopAfterACutWord", "abcde fghij", 5, {"abcde", "fghij"}},
        ChunkCase{"NoLoneMarksAfterACutWord",
                  "Supercalifragilistic!!! Yes.",
                  5,
                  {"Super", "calif", "ragil", "istic", "Yes."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkerTest, LongTextStaysWithinTheLimitAndLosesNoWord) {
    QString text;
    for (int i = 0; i < 400; ++i) {
        text +=
            QStringLiteral("Sentence %1 has caf\u00e9 and na\u0131ve words, 3.5 of them? ").arg(i);
    }
    const QStringList chunks = splitTextIntoChunks(text, 4000);
    ASSERT_GT(chunks.size(), 1);
    for (const QString& chunk : chunks) {
        EXPECT_LE(chunk.toUcs4().size(), 4000);
        EXPECT_TRUE(chunk.endsWith(u'?'));
    }
    EXPECT_EQ(chunks.join(u' '), text.trimmed());
    EXPECT_EQ(OpenAIClient::splitTextIntoChunks(text, 4000), chunks);
}

// Texts the sentence rule cannot cut, and characters of several code
// points, still go out in pieces that fit, cut between characters.
TEST(ChunkerTest, EveryChunkFitsWhateverTheText) {
    QString cjk;
    for (int i = 0; i < 10'500; ++i) {
        cjk += QChar(0x4e00 + i % 2000);
    }
    const QString token(20'000, u'x');
    QList<speech::ScriptText> texts = speech::textsInScripts(4000);
    texts += QList<speech::ScriptText>{
        {"CJK", cjk}, {"one token", token}, {"CJK and a token", cjk + u'\n' + token}};
    for (const speech::ScriptText& text : texts) {
        SCOPED_TRACE(text.name);
        const QStringList chunks = splitTextIntoChunks(text.text, 4000);
        ASSERT_GT(chunks.size(), 1);
        speech::expectChunksFit(chunks, text.text, 4000);
    }
}

} // namespace
