// PocketSphinx itself: the file-backed recogniser on a flite recording, and
// the ways a start can fail.

#include "support/PermittedTest.h"
#include "support/questions_support.h"

#include "platform/SpeechRecognizer.h"
#include "services/questions/SpeechRecognitionService.h"

#include <QDir>
#include <QFile>

using questions::fixture;
using questions::Transcripts;

namespace {

const QStringList keyWords = {"what", "is", "the", "main", "idea", "of", "this", "text"};

class RecognitionTest : public questions::PermittedTest {
protected:
    static SpeechRecognitionService& service() { return SpeechRecognitionService::shared(); }

    static void useWavFile(const QString& path) {
        Replaceable<SpeechRecognizer>::replace(SpeechRecognizer::makeFromWavFile(path));
    }

    static int keyWordsIn(const QString& transcript) {
        const QStringList words = transcript.split(u' ', Qt::SkipEmptyParts);
        int found = 0;
        for (const QString& word : keyWords) {
            found += words.contains(word) ? 1 : 0;
        }
        return found;
    }
};

} // namespace

TEST_F(RecognitionTest, RecognisesASpokenQuestionWithPartialResultsOnTheWay) {
    ASSERT_TRUE(SpeechRecognizer::isModelInstalled()) << "pocketsphinx-en-us is missing";
    useWavFile(fixture("main-idea.wav"));
    QList<float> levels;
    QObject::connect(&AppState::shared(), &AppState::questionAudioAmplitudeChanged,
                     &AppState::shared(),
                     [&] { levels << AppState::shared().questionAudioAmplitude(); });

    Transcripts transcripts(service().startListening());
    EXPECT_TRUE(service().isListening());
    ASSERT_TRUE(transcripts.waitForEnd(60000));
    EXPECT_EQ(transcripts.failure(), QString());

    // Partial transcripts came first, each the whole text so far, and the
    // sequence ends with the final one.
    ASSERT_GE(transcripts.items.size(), 3) << transcripts.items.join(" | ").toStdString();
    const QString final = transcripts.items.last();
    EXPECT_GE(keyWordsIn(final), 6) << final.toStdString();
    EXPECT_EQ(service().getRecognizedText(), final);
    EXPECT_EQ(AppState::shared().currentQuestion(), final);

    // The end of the file ended the recording: idle, and the meter at rest
    // after it moved while the words were heard.
    EXPECT_FALSE(service().isListening());
    EXPECT_EQ(AppState::shared().questionAudioAmplitude(), 0.0f);
    ASSERT_FALSE(levels.isEmpty());
    EXPECT_GT(*std::max_element(levels.cbegin(), levels.cend()), 0.0f);
}

TEST_F(RecognitionTest, AStopMidwayStillBringsTheFinalTranscript) {
    useWavFile(fixture("main-idea.wav"));
    Transcripts transcripts(service().startListening());
    ASSERT_TRUE(waitUntil([&] { return !transcripts.items.isEmpty(); }, 60000));
    service().stopListening();
    EXPECT_FALSE(service().isListening());
    EXPECT_EQ(AppState::shared().questionAudioAmplitude(), 0.0f);

    ASSERT_TRUE(transcripts.waitForEnd(60000));
    // What was heard up to the stop, decoded to the end.
    const QString final = transcripts.items.last();
    EXPECT_FALSE(final.isEmpty());
    EXPECT_EQ(service().getRecognizedText(), final);
    EXPECT_EQ(AppState::shared().currentQuestion(), final);
    EXPECT_EQ(AppState::shared().questionAudioAmplitude(), 0.0f);
}

TEST_F(RecognitionTest, AStartThatFailsSaysWhyAndLeavesTheServiceIdle) {
    const QString model = root() + "/model";
    ASSERT_TRUE(QDir().mkpath(model + "/en-us"));
    for (const char* name : {"en-us.lm.bin", "cmudict-en-us.dict"}) {
        QFile file(model + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QFile wrongRate(root() + "/8khz.wav");
    ASSERT_TRUE(wrongRate.open(QIODevice::WriteOnly));
    QByteArray header = QByteArray("RIFF") + QByteArray(4, '\0') + "WAVEfmt ";
    header += QByteArray::fromHex("10000000"
                                  "0100"
                                  "0100"
                                  "401f0000"
                                  "803e0000"
                                  "0200"
                                  "1000");
    wrongRate.write(header + "data" + QByteArray::fromHex("04000000") + QByteArray(4, '\0'));
    wrongRate.close();

    const struct {
        const char* name;
        QString wavFile;
        QString modelDirectory; // empty: the installed one
        QString description;
    } cases[] = {
        {"no model installed", fixture("main-idea.wav"), root() + "/nothing-here",
         "Speech recognizer is not available."},
        {"a model that does not load", fixture("main-idea.wav"), model,
         "Speech recognizer is not available."},
        {"audio that cannot be opened",
         root() + "/missing.wav",
         {},
         "The microphone could not be opened."},
        {"audio in another format",
         root() + "/8khz.wav",
         {},
         "The microphone could not be opened."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.modelDirectory.isEmpty()) {
            unsetEnv("LECTORIA_SPEECH_MODEL_DIR");
        } else {
            setEnv("LECTORIA_SPEECH_MODEL_DIR", c.modelDirectory.toUtf8());
        }
        useWavFile(c.wavFile);
        Transcripts transcripts(service().startListening());
        ASSERT_TRUE(transcripts.waitForEnd(60000));
        EXPECT_EQ(transcripts.failure(), c.description);
        EXPECT_TRUE(transcripts.items.isEmpty());
        EXPECT_FALSE(service().isListening()); // ready for another try
    }
}
