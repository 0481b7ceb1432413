// The question flow on a scripted recogniser, the fake chat and speech
// services and a player that plays nothing.

#include "core/Graphemes.h"
#include "support/questions_support.h"

#include "services/pipeline/GenerationPipeline.h"
#include "services/pipeline/ServicesProvider.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/questions/AIQuestionService.h"
#include "services/questions/SpeechRecognitionService.h"
#include "services/speech/OpenAIClient.h"
#include "services/usage/EmailNotificationService.h"
#include "services/usage/UsageTracker.h"
#include "services/usage/UsageTrackingService.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/PermittedTest.h"
#include "support/speech_test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

using questions::chatAnswer;
using questions::ScriptedRecognizer;
using questions::ScriptedTask;
using questions::Transcripts;

namespace {

// The fake server answers these paths; SetUp points the client at it.
const QString chatPath = QStringLiteral("/v1/chat/completions");
const QString speechPath = QStringLiteral("/v1/audio/speech");
const QString contextText =
    QStringLiteral("The sky looks blue because air scatters the short waves of sunlight most.");
const QString answerText = QStringLiteral("Because shorter blue waves scatter more in the air.");
// The article that plays before each question; resuming reloads this URL.
const QUrl originalAudio = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");
const QUrl otherAudio = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/other.mp3");

// The text the flag records use, so the recorded sequence reads as true and false.
QString boolean(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The contents of a chat request's messages, as "role: content".
QStringList messagesOf(const RecordedRequest& request) {
    // Each message of the request body as role and content, in the order sent.
    QStringList result;
    for (const QJsonValue& value : request.json().object().value("messages").toArray()) {
        const QJsonObject message = value.toObject();
        result << message.value("role").toString() + ": " + message.value("content").toString();
    }
    return result;
}

// Runs the question flow with permissions granted, a scripted recogniser, the fake engine in the
// shared player and the fake server for chat and speech.
class QuestionTest : public questions::PermittedTest {
protected:
    void SetUp() override {
        PermittedTest::SetUp();
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
        recognizer = &installFake<SpeechRecognizer, ScriptedRecognizer>();
        engine = &FakeAudioEngine::installInSharedPlayer();

        // A status other than 200 gives an error body; otherwise the next scripted answer is used,
        // or answerText once the list is empty. When holding is this path the response waits until
        // the test releases it.
        server.on("POST", chatPath, [this](const RecordedRequest&) {
            FakeResponse answer =
                chatStatus != 200
                    ? FakeResponse::json(chatStatus, QByteArray(R"({"error":"down"})"))
                    : FakeResponse::json(
                          200, chatAnswer(answers.isEmpty() ? answerText : answers.takeFirst()));
            return holding == chatPath ? answer.held() : answer;
        });
        // A status other than 200 gives an error body; otherwise audio bytes as the spoken answer.
        // When holding names this path the response is held.
        server.on("POST", speechPath, [this](const RecordedRequest&) {
            FakeResponse answer =
                speechStatus != 200
                    ? FakeResponse::json(speechStatus, QByteArray(R"({"error":"busy"})"))
                    : FakeResponse::bytes(200, speech::audioAnswer("spoken answer"), "audio/mpeg");
            return holding == speechPath ? answer.held() : answer;
        });

        // Records every change of the three question flags in the order it happens, so a test can
        // compare the whole sequence.
        AppState& s = state();
        QObject::connect(&s, &AppState::isListeningForQuestionChanged, &s, [this] {
            flags << "listening=" + boolean(state().isListeningForQuestion());
        });
        QObject::connect(&s, &AppState::isReadyToSendQuestionChanged, &s,
                         [this] { flags << "ready=" + boolean(state().isReadyToSendQuestion()); });
        QObject::connect(&s, &AppState::isAnsweringQuestionChanged, &s, [this] {
            flags << "answering=" + boolean(state().isAnsweringQuestion());
        });
    }

    static AppState& state() { return AppState::shared(); }
    static AIQuestionService& questions() { return AIQuestionService::shared(); }
    static AudioPlayerManager& player() { return AudioPlayerManager::shared(); }
    static void flush() { QCoreApplication::processEvents(); }

    // The original audio plays, at `position` seconds of `duration`.
    void playOriginal(double position, double duration = 120.0) {
        player().play({originalAudio, {}, contextText});
        engine->completeLoad(duration);
        flush();
        engine->advanceTo(position);
        flush();
        ASSERT_TRUE(state().isPlaying());
        ASSERT_EQ(state().currentTime(), position);
    }

    // Starts listening; the recogniser hears `transcript` (nothing when
    // empty). Returns the running startListening().
    QFuture<void> listen(const QString& transcript) {
        QFuture<void> listening = questions().startListening();
        // Lets the recogniser's task start, since hear needs the last task.
        flush(); // it has started
        if (!transcript.isEmpty()) {
            recognizer->last()->hear(transcript);
        }
        return listening;
    }

    // Stops listening; the recogniser's final word follows.
    static void stop(const QFuture<void>& listening) {
        // The listening future ends only after the recogniser's final result, so this waits for
        // it.
        questions().stopListening();
        EXPECT_TRUE(waitUntil([&] { return listening.isFinished(); }));
    }

    // Sends the question and waits until its answer is in the player.
    QFuture<void> sendAndAwaitAnswer() {
        QFuture<void> sending = questions().sendQuestion();
        // Up to 10 s, since the answer needs a chat request and a speech request first.
        EXPECT_TRUE(waitUntil([&] { return answerLoaded(); }, 10000));
        return sending;
    }

    // The spoken answer is a local file loaded in place of the article, which tells it apart from
    // the article's URL.
    bool answerLoaded() const {
        return engine->isLoaded() && engine->loadedUrl() != originalAudio &&
               engine->loadedUrl().isLocalFile();
    }

    // The answer plays to its end.
    void hearAnswer() {
        // Loading with 4 s and then reaching the end is what ends the answer.
        engine->completeLoad(4.0);
        flush();
        engine->reachEnd();
        flush();
    }

    // A whole question while the original plays, up to the answer's end.
    QFuture<void> askAndHear(const QString& question) {
        // Listens for the question, stops, sends and hears the answer; returns the sending future
        // for the caller to check.
        const QFuture<void> listening = listen(question);
        stop(listening);
        QFuture<void> sending = sendAndAwaitAnswer();
        hearAnswer();
        return sending;
    }

    // The seeks the player made since the last look.
    QStringList takeSeeks() {
        // Clears every recorded engine call, not only the seeks, so a later check sees only what
        // came after.
        QStringList seeks = engine->calls().filter(QStringLiteral("seek "));
        engine->clearCalls();
        return seeks;
    }

    // Checks that each alert is a one-button warning titled Question Error, while collecting the
    // texts for the caller to compare.
    QStringList alertTexts() const {
        QStringList texts;
        for (const Alert& alert : desktop->alerts) {
            EXPECT_EQ(alert.messageText, "Question Error");
            EXPECT_EQ(alert.style, Alert::Style::warning);
            EXPECT_EQ(alert.buttons, QStringList{"OK"});
            texts << alert.informativeText;
        }
        return texts;
    }

public:
    // The knobs that the tables of cases turn.
    using PermittedTest::probe;
    FakeHttpServer server;
    ScriptedRecognizer* recognizer = nullptr;
    FakeAudioEngine* engine = nullptr;
    // Scripted chat answers, used from the front one per chat request.
    QStringList answers;
    // Statuses the fake server answers with; 200 gives a real answer.
    int chatStatus = 200;
    int speechStatus = 200;
    QString holding; // the path whose answers wait for the test
    // The question flag changes, recorded in SetUp.
    QStringList flags;
};

} // namespace

TEST_F(QuestionTest, OneQuestionRunsFromListeningToTheResumedAudio) {
    playOriginal(30.0);
    state().setSelectedVoice(TTSVoice::nova);
    state().setUserEmail("reader@example.com");
    LogCapture log;

    const QFuture<void> listening = listen("why is");
    EXPECT_FALSE(state().isPlaying()); // paused for the question
    // One pause, when listening starts.
    EXPECT_EQ(engine->calls().filter("pause").size(), 1);
    recognizer->last()->hear("why is the sky blue");
    // A partial transcript replaces the current question as it is heard.
    EXPECT_EQ(state().currentQuestion(), "why is the sky blue");
    flush();
    // The question is still open until stop, even after a transcript.
    EXPECT_FALSE(listening.isFinished());

    stop(listening);
    EXPECT_EQ(state().currentQuestion(), "why is the sky blue");
    // Cleared here, so the only seek seen later is the resume.
    engine->clearCalls();

    const QFuture<void> sending = sendAndAwaitAnswer();
    const QUrl answerFile = engine->loadedUrl();
    EXPECT_TRUE(QFile::exists(answerFile.toLocalFile()));
    EXPECT_TRUE(state().isAnsweringQuestion());

    // The question went to the chat service once, after the context.
    ASSERT_EQ(server.requests("POST", chatPath).size(), 1);
    const QStringList sent = messagesOf(server.requests("POST", chatPath).first());
    ASSERT_EQ(sent.size(), 2);
    // The system message carries the article's context, and the question follows it as the user's
    // message.
    EXPECT_TRUE(sent[0].startsWith("system: ") && sent[0].contains(contextText));
    EXPECT_EQ(sent[1], "user: why is the sky blue");
    const QJsonObject speech = server.requests("POST", speechPath).first().json().object();
    EXPECT_EQ(speech.value("input").toString(), answerText);
    EXPECT_EQ(speech.value("voice").toString(), "nova");
    // The voice chosen in the state is used at speed 1.0.
    EXPECT_EQ(speech.value("speed").toDouble(), 1.0);

    const QList<AIMessage> history = state().conversationHistory();
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[0].role, MessageRole::user);
    EXPECT_EQ(history[0].content, "why is the sky blue");
    EXPECT_EQ(history[1].role, MessageRole::assistant);
    EXPECT_EQ(history[1].content, answerText);
    // Question and answer are separate messages with their own ids.
    EXPECT_NE(history[0].id, history[1].id);

    // One usage record for the answer; its character count is the question's 19 plus the answer's
    // 51, so 70.
    const QList<TTSUsageLog> usage = UsageTrackingService::shared().exportUsageData();
    ASSERT_EQ(usage.size(), 1);
    EXPECT_EQ(usage[0].provider, "OpenAI");
    EXPECT_EQ(usage[0].modelName, "tts-1");
    EXPECT_EQ(usage[0].requestSource, "unknown");
    EXPECT_EQ(usage[0].characterCount, QString("why is the sky blue").size() + answerText.size());
    // The user's email is queued for an activity email once a question has been answered.
    EXPECT_EQ(EmailNotificationService::shared().pendingActivityEmail(), "reader@example.com");

    // The answer is heard; the original starts again and, once it has
    // loaded (not before), jumps back to where the question interrupted it.
    hearAnswer();
    EXPECT_FALSE(state().isAnsweringQuestion());
    EXPECT_EQ(engine->loadedUrl(), originalAudio);
    // No seek yet: the article has only been asked to load.
    EXPECT_TRUE(takeSeeks().isEmpty());
    engine->completeLoad(120.0);
    ASSERT_TRUE(waitUntil([&] { return !engine->calls().filter("seek ").isEmpty(); }));
    // The resume goes to 30 s, where the question paused the article.
    EXPECT_EQ(takeSeeks(), QStringList{"seek 30"});
    EXPECT_TRUE(sending.isFinished());
    EXPECT_EQ(state().currentPlayingContext(), contextText);
    // The answer's file is removed once it has played; the wait allows for the removal coming
    // later.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(answerFile.toLocalFile()); }))
        << "the answer's file is not removed";

    // Listening, then ready, then answering, each set and cleared once and in that order.
    EXPECT_EQ(flags, QStringList({"listening=true", "listening=false", "ready=true", "ready=false",
                                  "answering=true", "answering=false"}));
    // The log follows the flow; the first transcript, "why is", is 6 characters and the whole
    // question is 19.
    EXPECT_TRUE(
        appearInOrder(log.consoleLines(),
                      {"🎤 Starting to listen for question...",
                       "💾 Saved state - wasPlaying: true, position: 30.0, hasURL: true",
                       "📝 Transcription (6 characters)", "📝 Transcription (19 characters)",
                       "🛑 Stopping listening...", "✅ Speech recognition stream completed",
                       "📤 Sending question...", "💭 Answering question (19 characters)",
                       "✅ Answer received (" + QString::number(answerText.size()) + " characters)",
                       "🔊 Playing answer audio...", "✅ Answer audio finished",
                       "▶️ Resuming original playback at 30.0s"}));
}

// The article read aloud is a file of the run's own: it stays while the
// answer plays, and the article goes on where it was.
TEST_F(QuestionTest, AfterTheAnswerAReadArticleResumesWhereItWas) {
    // The read-aloud run makes the article's audio; it can take a while, hence 20 s.
    const QFuture<void> read = ServicesProvider::shared().processReadAloud(contextText).finished();
    ASSERT_TRUE(waitUntil([&] { return read.isFinished(); }, 20000));
    const QUrl article = engine->loadedUrl();
    ASSERT_TRUE(article.isLocalFile());
    engine->completeLoad(120.0);
    flush();
    engine->advanceTo(42.0);
    flush();
    ASSERT_TRUE(state().isPlaying());
    // The player must know the article's URL before a question, or there would be nothing to
    // resume.
    ASSERT_TRUE(waitUntil([] { return !AudioPlayerManager::shared().currentURL().isEmpty(); }));

    stop(listen("why is the sky blue"));
    const QFuture<void> sending = questions().sendQuestion();
    // The answer has loaded once the engine holds anything but the article.
    ASSERT_TRUE(waitUntil([&] { return engine->loadedUrl() != article; }, 10000));
    hearAnswer();
    EXPECT_TRUE(waitUntil([&] { return sending.isFinished(); }));
    // The article itself comes back, not a copy.
    EXPECT_EQ(engine->loadedUrl(), article);
    EXPECT_TRUE(QFile::exists(article.toLocalFile())) << "the article's file is gone";
    engine->completeLoad(120.0);
    ASSERT_TRUE(waitUntil([&] { return !engine->calls().filter("seek ").isEmpty(); }));
    // The resume goes to where the article was, 42 s.
    EXPECT_EQ(takeSeeks(), QStringList{"seek 42"});
    EXPECT_EQ(state().currentPlayingContext(), contextText);
    EXPECT_TRUE(alertTexts().isEmpty());
}

TEST_F(QuestionTest, TheResumeJumpsToTheSavedPositionWithinTheReloadedFile) {
    // Each case pauses the article at one position and reloads a file of another length, then
    // checks where the resume jumps.
    const struct {
        const char* name;
        double playing;  // where the original was when the question came
        double reloaded; // the duration the reloaded file reports
        QString seek;
    } cases[] = {
        {"inside the file", 42.5, 120.0, "seek 42.5"},
        {"beyond the reloaded file", 200.0, 100.0, "seek 100"},
        {"before the beginning", -5.0, 120.0, "seek 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake reports even a position before the start, which a real
        // engine never does: the resume keeps to the file all the same.
        playOriginal(c.playing, 300.0);
        // Silence: nothing to ask, so the original resumes at once.
        stop(listen(QString()));
        EXPECT_EQ(engine->loadedUrl(), originalAudio);
        // The position is only applied once the file has loaded.
        EXPECT_TRUE(takeSeeks().isEmpty()) << "no jump before the file has loaded";
        engine->completeLoad(c.reloaded);
        ASSERT_TRUE(waitUntil([&] { return !engine->calls().filter("seek ").isEmpty(); }));
        EXPECT_EQ(takeSeeks(), QStringList{c.seek});
    }
}

// Two cases in sequence: a paused article, then nothing loaded at all; in neither is the original
// loaded again.
TEST_F(QuestionTest, OnlyAudioThatWasPlayingResumes) {
    {
        SCOPED_TRACE("paused before the question");
        playOriginal(30.0);
        // Paused before the question, so there is nothing to resume afterwards.
        player().togglePlayPause();
        flush();
        engine->clearCalls();
        LogCapture log;
        const QFuture<void> sending = askAndHear("what is scattering");
        EXPECT_TRUE(log.hasConsoleLine("💾 Saved state - wasPlaying: false, position: 30.0, "
                                       "hasURL: true"));
        EXPECT_TRUE(sending.isFinished());
        // The player keeps the answer; the original is not loaded again.
        EXPECT_TRUE(answerLoaded());
        // The only load is the answer's, so the article is not reloaded.
        EXPECT_EQ(engine->calls().filter("load ").size(), 1); // the answer only
        EXPECT_EQ(state().currentPlayingContext(), contextText);
    }
    {
        SCOPED_TRACE("nothing loaded");
        // Stops and unloads, so no URL is saved for the question.
        player().stop(false);
        flush();
        engine->clearCalls();
        LogCapture log;
        const QFuture<void> sending = askAndHear("what is light");
        EXPECT_TRUE(log.hasConsoleLine("💾 Saved state - wasPlaying: false, position: 0.0, "
                                       "hasURL: false"));
        EXPECT_TRUE(sending.isFinished());
        EXPECT_EQ(engine->calls().filter("load ").size(), 1); // the answer only
        EXPECT_TRUE(answerLoaded());
    }
    EXPECT_TRUE(desktop->alerts.isEmpty());
}

TEST_F(QuestionTest, TwoQuestionsLeaveFourMessagesAndEachIsSentOnce) {
    // Two scripted answers, one for each chat request.
    answers = QStringList{"First answer.", "Second answer."};
    playOriginal(12.0);
    askAndHear("first question");
    // Lets the reloaded article finish loading, so the second question interrupts it playing.
    engine->completeLoad(120.0);
    flush();
    askAndHear("second question");

    const QList<AIMessage> history = state().conversationHistory();
    ASSERT_EQ(history.size(), 4);
    const QList<MessageRole> roles = {MessageRole::user, MessageRole::assistant, MessageRole::user,
                                      MessageRole::assistant};
    const QStringList contents = {"first question", "First answer.", "second question",
                                  "Second answer."};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(history[i].role, roles[i]) << i;
        EXPECT_EQ(history[i].content, contents[i]) << i;
    }
    const QList<RecordedRequest> chats = server.requests("POST", chatPath);
    ASSERT_EQ(chats.size(), 2);
    const QStringList second = messagesOf(chats[1]);
    // After the system message, the second request carries the first exchange and then the new
    // question, so the conversation is sent each time.
    EXPECT_EQ(second.mid(1), QStringList({"user: first question", "assistant: First answer.",
                                          "user: second question"}));
    // One usage record and one question counted for each answered question.
    EXPECT_EQ(UsageTrackingService::shared().exportUsageData().size(), 2);
    EXPECT_EQ(UsageTracker::shared().stats().totalQuestionsAsked, 2);
}

TEST_F(QuestionTest, SilenceOrAnEmptyQuestionResumesWithoutAnAlert) {
    playOriginal(20.0);
    // Silence: no question, so the article comes back without a ready state.
    stop(listen(QString()));
    EXPECT_FALSE(state().isReadyToSendQuestion());
    EXPECT_EQ(engine->loadedUrl(), originalAudio);
    engine->completeLoad(120.0);
    ASSERT_TRUE(waitUntil([&] { return !engine->calls().filter("seek ").isEmpty(); }));

    // The final transcript that came after the stop was empty too; sending
    // anyway asks nothing.
    playOriginal(25.0);
    const QFuture<void> listening = listen(QString());
    // The final result after the stop is empty as well, so nothing is heard at all.
    recognizer->last()->finalTranscript = QString();
    stop(listening);
    // Forcing ready checks that sendQuestion itself refuses an empty question.
    state().setIsReadyToSendQuestion(true);
    engine->clearCalls();
    const QFuture<void> sending = questions().sendQuestion();
    // The refusal finishes at once and clears ready.
    EXPECT_TRUE(sending.isFinished());
    EXPECT_FALSE(state().isReadyToSendQuestion());

    // Alerts are posted through the queue, so the queue is drained before checking there are none.
    ASSERT_TRUE(waitForPostedWork()); // an alert would be shown from the queue
    EXPECT_TRUE(desktop->alerts.isEmpty());
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(state().conversationHistory().isEmpty());
    EXPECT_EQ(UsageTracker::shared().stats().totalQuestionsAsked, 0) << "nothing was sent";

    // Only spaces or punctuation still make a question.
    stop(listen(QStringLiteral(" ?")));
    EXPECT_TRUE(state().isReadyToSendQuestion());
    EXPECT_EQ(state().currentQuestion(), " ?");
}

TEST_F(QuestionTest, EachFailureSaysWhyAndTheAudioResumes) {
    using Failure = RecognitionTask::StartFailure;
    // The expected texts come from the client's own error descriptions, so the test follows their
    // wording.
    const QString apiFailure = OpenAIError::apiError(500, "down").description();
    const QString speechFailure = OpenAIError::apiError(500, "busy").description();
    // A history size of 0 marks a failure at the start of listening; 1 keeps the question when the
    // chat fails; 2 keeps both messages when only the speech fails.
    const struct {
        const char* name;
        std::function<void(QuestionTest&)> arrange;
        QString alert;
        int historySize;
    } cases[] = {
        {"no recogniser", [](QuestionTest& t) { t.recognizer->available = false; },
         "Could not start speech recognition: Speech recognizer is not available.", 0},
        {"no speech model", [](QuestionTest& t) { t.probe->speechModel = false; },
         "Could not start speech recognition: The US English speech model is not installed. "
         "Install the package \"pocketsphinx-en-us\" and try again.",
         0},
        {"no microphone", [](QuestionTest& t) { t.probe->audioInput = false; },
         "Could not start speech recognition: No microphone was found. Connect a microphone (or "
         "turn it on in the sound settings) and try again.",
         0},
        {"the microphone does not open",
         [](QuestionTest& t) { t.recognizer->startFailure = Failure::audioInputUnavailable; },
         "Could not start speech recognition: The microphone could not be opened.", 0},
        {"the model does not load",
         [](QuestionTest& t) { t.recognizer->startFailure = Failure::recognizerUnavailable; },
         "Could not start speech recognition: Speech recognizer is not available.", 0},
        {"the chat service fails", [](QuestionTest& t) { t.chatStatus = 500; },
         "Could not answer question: " + apiFailure, 1},
        {"the speech service fails", [](QuestionTest& t) { t.speechStatus = 500; },
         "Could not answer question: " + speechFailure, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playOriginal(30.0);
        c.arrange(*this);
        state().setConversationHistory({});
        desktop->alerts.clear();
        flags.clear();
        engine->clearCalls();
        LogCapture log;

        const QFuture<void> listening = listen(QString());
        // Every start failure has a history size of 0, so the size also tells which path the case
        // takes.
        const bool startFails = c.historySize == 0;
        if (startFails) {
            ASSERT_TRUE(waitUntil([&] { return listening.isFinished(); }));
            // Back to idle at once, not a listening face that hears nothing.
            EXPECT_EQ(flags, QStringList({"listening=true", "listening=false"}));
            EXPECT_FALSE(SpeechRecognitionService::shared().isListening());
            // The log gives the reason without the alert's lead-in: everything after the first ":
            // ", so "The microphone could not be opened." for that case.
            EXPECT_TRUE(log.hasConsoleLine("❌ Speech recognition error: " +
                                           c.alert.mid(c.alert.indexOf(": ") + 2)));
        } else {
            recognizer->last()->hear("why");
            stop(listening);
            const QFuture<void> sending = questions().sendQuestion();
            ASSERT_TRUE(waitUntil([&] { return sending.isFinished(); }, 10000));
            EXPECT_FALSE(state().isAnsweringQuestion());
            EXPECT_EQ(state().conversationHistory().size(), c.historySize);
            // A failed answer is not recorded as usage, even when the chat part was answered.
            EXPECT_TRUE(UsageTrackingService::shared().exportUsageData().isEmpty());
            EXPECT_TRUE(log.hasConsoleLine("❌ Error answering question: " +
                                           c.alert.mid(c.alert.indexOf(": ") + 2)));
        }
        ASSERT_TRUE(waitUntil([&] { return !desktop->alerts.isEmpty(); }));
        EXPECT_EQ(alertTexts(), QStringList{c.alert});
        // The interrupted audio comes back where it was.
        EXPECT_EQ(engine->loadedUrl(), originalAudio);
        engine->completeLoad(120.0);
        ASSERT_TRUE(waitUntil([&] { return !engine->calls().filter("seek ").isEmpty(); }));
        // The article comes back at 30 s, as after a question that was answered.
        EXPECT_EQ(takeSeeks(), QStringList{"seek 30"});

        // Back as it was for the next case.
        recognizer->available = true;
        recognizer->startFailure.reset();
        probe->speechModel = probe->audioInput = true;
        chatStatus = speechStatus = 200;
    }
}

TEST_F(QuestionTest, TheAnswerEndsWhenItsPlaybackStopsFailsOrGivesWay) {
    // The answer's future must end in each case; only a file that cannot load brings back the
    // article and shows an alert.
    const struct {
        const char* name;
        bool playing; // the answer has started playing
        std::function<void(QuestionTest&)> act;
        bool resumes;
        QString alert;
    } cases[] = {
        {"stopped", true, [](QuestionTest&) { player().stop(false); }, false, {}},
        {"cannot be played", false, [](QuestionTest& t) { t.engine->failLoad("broken file"); },
         true, "Could not answer question: broken file"},
        {"other audio plays", true, [](QuestionTest&) { player().play({otherAudio}); }, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        playOriginal(30.0);
        desktop->alerts.clear();
        stop(listen("why"));
        const QFuture<void> sending = sendAndAwaitAnswer();
        // For the failing load the answer never starts playing, so load is not completed.
        if (c.playing) {
            engine->completeLoad(4.0);
            flush();
        }
        // Cleared here, so the check below sees only loads made after the act.
        engine->clearCalls();
        c.act(*this);
        ASSERT_TRUE(waitUntil([&] { return sending.isFinished(); }));
        EXPECT_FALSE(state().isAnsweringQuestion());
        if (c.resumes) {
            EXPECT_EQ(engine->loadedUrl(), originalAudio);
        } else {
            EXPECT_NE(engine->loadedUrl(), originalAudio);
            // No load of the original means it was not resumed behind the other audio or after the
            // stop.
            EXPECT_TRUE(engine->calls().filter("load " + originalAudio.toString()).isEmpty());
        }
        if (!c.alert.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] { return !desktop->alerts.isEmpty(); }));
            EXPECT_EQ(alertTexts(), QStringList{c.alert});
        }
    }

    // Pausing the answer is not its end.
    playOriginal(30.0);
    stop(listen("why"));
    const QFuture<void> sending = sendAndAwaitAnswer();
    engine->completeLoad(4.0);
    flush();
    engine->advanceTo(1.0);
    player().togglePlayPause();
    flush();
    EXPECT_FALSE(sending.isFinished());
    EXPECT_TRUE(state().isAnsweringQuestion());
    player().togglePlayPause();
    engine->reachEnd();
    flush();
    EXPECT_TRUE(sending.isFinished());
    EXPECT_EQ(engine->loadedUrl(), originalAudio);
}

// Stop while a question is being answered ends the answering where it is,
// as it ends a read: nothing more is asked for, said or played, and the
// interrupted audio stays stopped. Speech already asked for is let finish
// and recorded once, as the answer's.
// Whether the answer held at Stop then comes or fails, nothing more is said,
// asked for or played.
TEST_F(QuestionTest, StopWhileAnsweringEndsItWhereItIs) {
    // Each case holds one path's response, chat or speech, then stops and lets the held response
    // come with the case's status.
    const struct {
        QString path;
        int status;
    } cases[] = {{chatPath, 200}, {chatPath, 500}, {speechPath, 200}, {speechPath, 500}};
    for (const auto& [path, status] : cases) {
        SCOPED_TRACE(path.toStdString() + " answered " + std::to_string(status));
        playOriginal(30.0);
        holding = path;
        (path == chatPath ? chatStatus : speechStatus) = status;
        desktop->alerts.clear();
        stop(listen("why"));
        // An answer of its own, whose speech no earlier case has cached.
        answers = {answerText + u' ' + path + QString::number(status)};
        const qsizetype before = server.requestCount();
        LogCapture sentLog;
        const QFuture<void> sending = questions().sendQuestion();
        // For a held chat, one held request is enough; for a held speech response, the log must
        // show the speech request was sent, so stopping truly happens mid-speech.
        ASSERT_TRUE(waitUntil([&] {
            return server.heldRequests().size() == 1 &&
                   (path == chatPath || speech::requestsSent(sentLog, "/audio/speech") == 1);
        }));
        EXPECT_TRUE(state().isAnsweringQuestion());
        engine->clearCalls();

        // The stop that ends reads also ends the answering.
        GenerationPipeline::shared().stopAll();
        ASSERT_TRUE(waitUntil([&] { return sending.isFinished(); }));
        EXPECT_FALSE(state().isAnsweringQuestion());
        // The held response now arrives after the stop, and must change nothing.
        server.releaseAll();
        // The chat request, and the speech when it was asked for.
        const qsizetype sent = path == chatPath ? 1 : 2;
        // Waits half a second for any further request; none must come.
        EXPECT_FALSE(waitUntil([&] { return server.requestCount() > before + sent; }, 500))
            << "asked for more after the stop";
        EXPECT_TRUE(engine->calls().filter("load ").isEmpty()) << "something played";
        EXPECT_TRUE(desktop->alerts.isEmpty());
        // Nothing of the stopped answer is left running.
        EXPECT_EQ(GenerationPipeline::shared().runsInProgress(), 0);
        chatStatus = speechStatus = 200;
    }
    // Only the speech answered was paid for: one record of the question and its answer.
    ASSERT_TRUE(
        waitUntil([] { return UsageTrackingService::shared().exportUsageData().size() == 1; }));
    EXPECT_FALSE(
        waitUntil([] { return UsageTrackingService::shared().exportUsageData().size() > 1; }, 300));
    const TTSUsageLog record = UsageTrackingService::shared().exportUsageData().first();
    EXPECT_EQ(record.feature, "qa");
    // The answer whose speech was let finish: that of the case answered 200.
    const QString paid = answerText + u' ' + speechPath + QString::number(200);
    // "why" is 3 characters, added to the length of that case's answer text.
    EXPECT_EQ(record.characterCount, QString("why").size() + paid.size());
}

// The record of a spoken answer counts the question's and the answer's
// characters as the user sees them, beyond ASCII too: each length in its
// own field, their sum as the record's.
TEST_F(QuestionTest, TheAnswersRecordCountsWhatTheUserSees) {
    // Both texts go beyond ASCII; the globe and the family sign take more than one UTF-16 unit
    // each, so QString::size would count more than Graphemes::count.
    const QString question = QStringLiteral("pourquoi le ciel est-il bleu 🌍 ?");
    const QString answer = QStringLiteral(
        "Parce que la lumière bleue se diffuse davantage. 👩‍👩‍👧 Voilà !");
    answers = QStringList{answer};
    playOriginal(30.0);
    stop(listen(question));
    const QFuture<void> sending = sendAndAwaitAnswer();
    hearAnswer();
    ASSERT_TRUE(waitUntil([&] { return sending.isFinished(); }));
    ASSERT_TRUE(
        waitUntil([] { return UsageTrackingService::shared().exportUsageData().size() == 1; }));
    const TTSUsageLog record = UsageTrackingService::shared().exportUsageData().first();
    EXPECT_EQ(record.feature, "qa");
    ASSERT_TRUE(record.metadata);
    // Each length is kept in its own metadata field as text.
    EXPECT_EQ(record.metadata->value("question_length"),
              QString::number(Graphemes::count(question)));
    EXPECT_EQ(record.metadata->value("answer_length"), QString::number(Graphemes::count(answer)));
    // The record's count is the sum of the two grapheme counts.
    EXPECT_EQ(record.characterCount, Graphemes::count(question) + Graphemes::count(answer));
}

// ---- The recogniser service on its own

class RecognitionServiceTest : public questions::PermittedTest {
protected:
    void SetUp() override {
        PermittedTest::SetUp();
        recognizer = &installFake<SpeechRecognizer, ScriptedRecognizer>();
    }

    static SpeechRecognitionService& service() { return SpeechRecognitionService::shared(); }
    static AppState& state() { return AppState::shared(); }

    ScriptedRecognizer* recognizer = nullptr;
};

TEST_F(RecognitionServiceTest, ASecondStartFailsAndLeavesTheFirstRecordingRunning) {
    // The first start stays open for the whole test.
    Transcripts first(service().startListening());
    Transcripts second(service().startListening());
    ASSERT_TRUE(second.waitForEnd());
    // The second start fails at once with its own message and starts no second task.
    EXPECT_EQ(second.failure(), "Already listening for speech.");
    EXPECT_EQ(recognizer->tasks.size(), 1);
    EXPECT_TRUE(service().isListening());
    recognizer->last()->hear("still here");
    // The first recording still delivers text.
    EXPECT_EQ(service().getRecognizedText(), "still here");
    EXPECT_FALSE(first.ended());
}

TEST_F(RecognitionServiceTest, TheStopEndsTheRecordingAndTheFinalResultStillCounts) {
    state().setQuestionAudioAmplitude(0.5f);
    // Stopping when idle does not reset the level.
    service().stopListening(); // idle: nothing changes
    EXPECT_EQ(state().questionAudioAmplitude(), 0.5f);

    Transcripts transcripts(service().startListening());
    ScriptedTask* task = recognizer->last();
    task->finalTranscript = QStringLiteral("what is this text");
    task->sendLevel(0.25f);
    // Levels reach the state while listening.
    EXPECT_EQ(state().questionAudioAmplitude(), 0.25f);
    task->hear("what");
    task->hear("what is this");
    EXPECT_EQ(state().currentQuestion(), "what is this");

    service().stopListening();
    EXPECT_FALSE(service().isListening());
    // The stop ends the task's audio once; the level drops to 0 and a level arriving afterwards is
    // ignored.
    EXPECT_EQ(task->endAudios, 1);
    EXPECT_EQ(state().questionAudioAmplitude(), 0.0f);
    EXPECT_EQ(service().getRecognizedText(), "what is this");
    task->sendLevel(0.75f); // a level still on its way
    EXPECT_EQ(state().questionAudioAmplitude(), 0.0f);

    ASSERT_TRUE(transcripts.waitForEnd());
    // The final transcript arrives after the stop and still ends the sequence, replacing the
    // question.
    EXPECT_EQ(transcripts.items, QStringList({"what", "what is this", "what is this text"}));
    EXPECT_EQ(service().getRecognizedText(), "what is this text");
    EXPECT_EQ(state().currentQuestion(), "what is this text");
    // The fake's pointer to the task becomes null once the service lets the ended task go.
    EXPECT_TRUE(waitUntil([&] { return recognizer->tasks.last().isNull(); }))
        << "the ended task is released";
}

TEST_F(RecognitionServiceTest, ARecognitionErrorEndsTheSequenceQuietly) {
    LogCapture log;
    Transcripts transcripts(service().startListening());
    recognizer->last()->hear("half a");
    // An error ends the sequence without a failure, keeping what was heard so far.
    recognizer->last()->breakOff("decoder gave up");
    ASSERT_TRUE(transcripts.waitForEnd());
    EXPECT_EQ(transcripts.failure(), QString());
    EXPECT_EQ(transcripts.items, QStringList{"half a"});
    EXPECT_FALSE(service().isListening());
    // The error is only logged.
    EXPECT_TRUE(log.hasConsoleLine("Recognition error: decoder gave up"));
    EXPECT_EQ(service().getRecognizedText(), "half a");
}

TEST_F(RecognitionServiceTest, ALateResultOfAnEarlierRecordingLeavesTheNewOneAlone) {
    // Ending does not make the old task answer at once, so its result can come after a new start.
    recognizer->silentAfterEnd = true;
    Transcripts first(service().startListening());
    ScriptedTask* old = recognizer->last();
    old->hear("old words");
    service().stopListening();
    Transcripts second(service().startListening());
    recognizer->last()->hear("new words");
    // The old task's late result goes to the first sequence only.
    old->end("old words at last");
    ASSERT_TRUE(first.waitForEnd());
    EXPECT_EQ(first.items.last(), "old words at last");
    EXPECT_EQ(service().getRecognizedText(), "new words");
    // The new recording's text and the question are untouched by the old result.
    EXPECT_EQ(state().currentQuestion(), "new words");
    EXPECT_TRUE(service().isListening());
}

TEST_F(RecognitionServiceTest, PermissionsAskForTheMicrophoneOnlyAfterSpeechRecognition) {
    // Counts each query for a microphone, to show when one is made.
    class CountingProbe : public FakePermissionProbe {
    public:
        int audioQueries = 0;
        bool hasAudioInput() override {
            ++audioQueries;
            return FakePermissionProbe::hasAudioInput();
        }
    };
    auto& counting = installFake<PermissionProbe, CountingProbe>();
    const struct {
        bool model, microphone;
        QString failure;
        // With no model the microphone is never asked for; otherwise it is asked once.
        int audioQueries;
    } cases[] = {
        {false, true,
         "The US English speech model is not installed. Install the package \"pocketsphinx-en-us\" "
         "and try again.",
         0},
        {true, false,
         "No microphone was found. Connect a microphone (or turn it on in the sound settings) and "
         "try again.",
         1},
        {true, true, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.toStdString());
        counting.speechModel = c.model;
        counting.audioInput = c.microphone;
        counting.audioQueries = 0;
        QFuture<void> request = service().requestPermissions();
        // The fakes answer at once, so the request has already finished.
        ASSERT_TRUE(request.isFinished());
        QString failure;
        try {
            // A refusal comes out as a DescribedError thrown from the finished future.
            request.waitForFinished();
        } catch (const DescribedError& error) {
            failure = error.description();
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(counting.audioQueries, c.audioQueries);
        // The service reports permissions only when nothing was refused.
        EXPECT_EQ(service().hasPermissions(), c.failure.isEmpty());
    }
    // Asking for permissions starts no recording.
    EXPECT_TRUE(recognizer->tasks.isEmpty());
}
