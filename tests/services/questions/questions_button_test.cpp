// The floating player's Question button on the X display: its four faces
// through one real question, and what a press does in each state.

#include "support/questions_support.h"

#include "services/pipeline/PermissionManager.h"
#include "services/questions/AIQuestionService.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "support/FakeHotKeyRegistry.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/speech_test_support.h"
#include "ui/player/FloatingPlayerActions.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QTest>

using questions::chatAnswer;
using questions::ScriptedRecognizer;

namespace {

// The paths that the fake server answers; the client reaches them through OPENAI_BASE_URL.
const QString chatPath = QStringLiteral("/v1/chat/completions");
const QString speechPath = QStringLiteral("/v1/audio/speech");

// Runs the floating player with fake desktop, permission probe and recogniser installed, and a
// fake HTTP server for chat and speech.
class QuestionButtonTest : public FloatingPlayerTest {
protected:
    void SetUp() override {
        // The fakes go in before the window is shown, so the player only ever sees them.
        FloatingPlayerTest::SetUp();
        desktop = &installFake<Desktop, FakeDesktop>();
        probe = &installFake<PermissionProbe, FakePermissionProbe>();
        recognizer = &installFake<SpeechRecognizer, ScriptedRecognizer>();
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
        // The chat answer is delayed, which keeps the button in its answering face long enough to
        // be checked.
        server.on("POST", chatPath,
                  FakeResponse::json(200, chatAnswer("Light scatters.")).after(300));
        server.on("POST", speechPath,
                  FakeResponse::bytes(200, speech::audioAnswer("answer"), "audio/mpeg"));
        // The article's context text is 20 characters long, which is the currentPlayingContext
        // length the button logs.
        showWindow();
        startPlaying(120.0, {}, "Why the sky is blue.");
        flush();
    }

    // The desktop has (or lacks) a microphone and the speech model, and the
    // permission manager has looked.
    void grant(bool microphone, bool model) {
        // The probe says what the desktop has, and the two checks make PermissionManager read it;
        // without them the manager keeps its earlier result.
        probe->audioInput = microphone;
        probe->speechModel = model;
        PermissionManager::shared().checkMicrophonePermission();
        PermissionManager::shared().checkSpeechRecognitionPermission();
        // Lets queued permission results land before the test goes on.
        flush();
    }

    static ActionButton* button() { return controls()->questionButton(); }

    // A click on a disabled button does nothing, so a disabled button is caught here instead of by
    // a later check that would fail for no clear reason.
    static void press() {
        ASSERT_TRUE(button()->isEnabled());
        QTest::mouseClick(button(), Qt::LeftButton);
        flush();
    }

    // The face shows `caption` on `color`, and the picture of it is saved.
    static void expectFace(const char* name, const char* caption, SystemColor color) {
        // Names the face in a failure, since one test checks several faces.
        SCOPED_TRACE(name);
        // The expected background is the system colour for the button's current scheme at 40%
        // opacity.
        QColor background = systemColor(color, isDarkScheme(button()));
        background.setAlphaF(0.4f);
        EXPECT_EQ(button()->caption(), QString::fromUtf8(caption));
        EXPECT_EQ(button()->background(), background);
        // Lets the layout settle before the screenshot, so the picture shows the new face.
        flush(); // the layout follows the new face
        EXPECT_FALSE(screenshot(window(), QStringLiteral("question-") + name).isEmpty());
    }

    // Set in SetUp; the tests read and change these fakes directly.
    FakeDesktop* desktop = nullptr;
    FakePermissionProbe* probe = nullptr;
    ScriptedRecognizer* recognizer = nullptr;
    FakeHttpServer server;
};

} // namespace

TEST_F(QuestionButtonTest, ShowsItsFourFacesThroughOneQuestion) {
    // Both granted, so the first press listens instead of showing a permission alert.
    grant(true, true);
    expectFace("idle", "Ask Question", SystemColor::blue);
    EXPECT_EQ(button()->symbol(), "questionmark.circle.fill");

    press();
    // One press starts exactly one recognition task.
    ASSERT_EQ(recognizer->tasks.size(), 1);
    // The level sent by the recogniser shows on the button's meter as it is, 0.6.
    recognizer->last()->sendLevel(0.6f);
    recognizer->last()->hear("why is the sky blue");
    flush();
    EXPECT_EQ(button()->symbol(), "waveform");
    EXPECT_TRUE(button()->isMeterShown());
    EXPECT_EQ(button()->meter()->amplitude(), 0.6f);
    expectFace("listening", "Stop Listening", SystemColor::red);

    press();
    // The stop is finished through the recogniser's final result, so the test waits for the ready
    // state.
    ASSERT_TRUE(waitUntil([] { return state().isReadyToSendQuestion(); }));
    EXPECT_FALSE(button()->isMeterShown());
    expectFace("ready", "Send Question", SystemColor::green);

    press();
    ASSERT_TRUE(waitUntil([] { return state().isAnsweringQuestion(); }));
    EXPECT_TRUE(button()->isBusy());
    expectFace("answering", "Responding...", SystemColor::orange);

    // The answer is heard; the button is ready for the next question.
    ASSERT_TRUE(waitUntil([&] { return fake->loadedUrl() != floatingFixture; }, 10000));
    fake->completeLoad(3.0);
    flush();
    // Only the answer's end, not its loading, brings the button back to idle.
    fake->reachEnd();
    flush();
    EXPECT_FALSE(button()->isBusy());
    expectFace("idle-again", "Ask Question", SystemColor::blue);
    EXPECT_TRUE(desktop->alerts.isEmpty());
}

// The Ask Question key is the button: with the player closed it opens it,
// pauses the article and listens; the next presses stop listening and send,
// and the answer is spoken.
TEST_F(QuestionButtonTest, TheAskQuestionKeyPressesTheButton) {
    // A fake registry lets handleHotKey run without a real global key.
    installFake<HotKeyRegistry, FakeHotKeyRegistry>();
    grant(true, true);
    // The article goes on playing with the window closed, which is the starting point of this
    // test.
    state().askFloatingPlayer(PlayerRequest::closeNow);
    ASSERT_TRUE(waitUntil([] { return !window()->isVisible(); }));
    ASSERT_TRUE(state().isPlaying());
    const auto key = [] {
        KeyboardShortcutManager::shared().handleHotKey(HotKeyID::askQuestion);
        flush();
    };

    // With the window closed, the key opens it, pauses the article and starts one recognition
    // task.
    key();
    ASSERT_TRUE(waitUntil([&] { return recognizer->tasks.size() == 1; }));
    EXPECT_TRUE(state().isListeningForQuestion());
    EXPECT_FALSE(state().isPlaying());
    ASSERT_TRUE(waitUntil([] { return window()->isVisible(); }));
    EXPECT_EQ(button()->caption(), "Stop Listening");
    recognizer->last()->hear("why is the sky blue");
    flush();

    key();
    ASSERT_TRUE(waitUntil([] { return state().isReadyToSendQuestion(); }));
    EXPECT_EQ(button()->caption(), "Send Question");

    key();
    ASSERT_TRUE(waitUntil([] { return state().isAnsweringQuestion(); }));
    ASSERT_TRUE(waitUntil([&] { return fake->loadedUrl() != floatingFixture; }, 10000));
    // The first request the server got is the chat request, so nothing was asked before the
    // question.
    EXPECT_EQ(server.requests().first().path, chatPath);
    // Pressed while the answer comes: nothing more is asked.
    key();
    // A press while answering starts no new recognition.
    EXPECT_EQ(recognizer->tasks.size(), 1);
    EXPECT_TRUE(desktop->alerts.isEmpty());
}

TEST_F(QuestionButtonTest, TheMicrophoneIsLookedForWhenAQuestionNeedsIt) {
    // Nothing has looked yet (start-up does not); the desktop has both.
    grant(false, false);
    probe->audioInput = true;
    probe->speechModel = true;
    const int queries = probe->audioInputQueries;
    LogCapture log;
    press();
    // More probe queries than before show that the press looked for the microphone.
    EXPECT_GT(probe->audioInputQueries, queries);
    EXPECT_TRUE(desktop->alerts.isEmpty());
    EXPECT_TRUE(log.hasConsoleLine("🎤 Starting question listening"));
    EXPECT_TRUE(PermissionManager::shared().microphoneGranted());
    // Leaves the service idle so that nothing keeps listening after the test.
    AIQuestionService::shared().stopListening();
    flush();
}

// Each case sets the question flags and what the desktop offers, presses once, and checks the log,
// the recogniser tasks and the alerts.
TEST_F(QuestionButtonTest, APressDoesWhatTheStateCallsFor) {
    enum class Offers { both, noModel, noMicrophone };
    // The alert answers are button indexes: 0 for Enable, 1 for Not Now, and -1 for a case where
    // no alert may appear.
    constexpr int noAlert = -1, enable = 0, notNow = 1;
    // Each list holds two lines that must appear in this order after the button's five state
    // lines.
    const QStringList stops = {"🛑 Stopping question listening", "🛑 Stopping listening..."};
    const QStringList sends = {"📤 Sending question", "📤 Sending question..."};
    const QStringList starts = {"🎤 Starting question listening",
                                "🎤 Starting to listen for question..."};
    const QStringList denied = {"⚠️ Q&A permissions not granted, showing alert",
                                "❌ Permissions denied"};
    // A listening flag wins over ready: "listening ready" stops listening instead of sending.
    const struct {
        const char* flags; // the question flags that are set, by name
        Offers offers;     // what the desktop has
        int alert;         // the button chosen in the permission alert
        bool listens;      // the recogniser is started
        QStringList lines; // what follows the five lines of the state
    } cases[] = {
        {"listening", Offers::both, noAlert, false, stops},
        {"ready", Offers::both, noAlert, false, sends},
        {"listening ready", Offers::both, noAlert, false, stops},
        {"answering", Offers::both, noAlert, false, {}},
        {"idle", Offers::both, noAlert, true, starts},
        {"idle", Offers::noModel, enable, false, denied},
        {"idle", Offers::noMicrophone, enable, false, denied},
        {"idle", Offers::noModel, notNow, false, denied},
    };
    for (const auto& c : cases) {
        const QString flags = QString::fromLatin1(c.flags);
        // The flags come from the words in the case's name, so "listening ready" sets both.
        const bool listening = flags.contains("listening");
        const bool ready = flags.contains("ready");
        const bool answering = flags.contains("answering");
        const bool microphone = c.offers != Offers::noMicrophone;
        const bool model = c.offers != Offers::noModel;
        SCOPED_TRACE(flags.toStdString() + ", alert answer " + std::to_string(c.alert));
        // Granted where no alert is expected; the alert's Enable looks at
        // the desktop again.
        grant(c.alert == noAlert && microphone, c.alert == noAlert && model);
        // Set after grant, so the probe says what the desktop really has when Enable looks again.
        probe->audioInput = microphone;
        probe->speechModel = model;
        desktop->alerts.clear();
        // The alert's answer is the case's button index, whatever the alert says.
        desktop->answer = [&c](const Alert&) { return c.alert; };
        AppState& s = state();
        s.setIsListeningForQuestion(listening);
        s.setIsReadyToSendQuestion(ready);
        s.setIsAnsweringQuestion(answering);
        // An empty question, so a ready case sends nothing left over from an earlier case.
        s.setCurrentQuestion(QString());
        // Task count before the press, to tell whether this press started listening.
        const qsizetype tasks = recognizer->tasks.size();
        flush();

        LogCapture log;
        press();
        // The alert's answer comes back through the queue.
        waitUntil([&] { return appearInOrder(log.consoleLines(), c.lines); }, 2000);
        const QStringList lines = log.consoleLines();
        const auto flag = [](bool value) { return QString(value ? "true" : "false"); };
        // The five lines every press writes; the length is that of the article context, 20.
        EXPECT_TRUE(appearInOrder(lines, {"❓ handleQuestionButton called",
                                          "   - isListeningForQuestion: " + flag(listening),
                                          "   - isReadyToSendQuestion: " + flag(ready),
                                          "   - isAnsweringQuestion: " + flag(answering),
                                          "   - currentPlayingContext length: 20"}));
        EXPECT_TRUE(appearInOrder(lines, c.lines));
        // The denial is said at most once, even where Enable leads to a second alert.
        EXPECT_LE(lines.count("❌ Permissions denied"), 1) << "said once";
        if (c.lines.isEmpty()) {
            // A press while answering writes the five state lines and nothing else.
            EXPECT_EQ(lines.size(), 5) << lines.join('\n').toStdString();
        }
        EXPECT_EQ(recognizer->tasks.size(), tasks + (c.listens ? 1 : 0));
        // Enable with something still missing shows a second alert that says why, so 2 alerts; Not
        // Now, or Enable with nothing missing, gives 1. For example no model with Enable gives 2,
        // no model with Not Now gives 1.
        const bool toldWhy = c.alert == enable && (!microphone || !model);
        EXPECT_EQ(desktop->alerts.size(), c.alert == noAlert ? 0 : (toldWhy ? 2 : 1));
        if (c.alert != noAlert) {
            EXPECT_EQ(desktop->alerts.first().messageText, "Voice Q&A Permissions");
        }

        // Back to idle for the next case.
        if (c.listens) {
            // Stops the recognition this case started, so the next case begins idle.
            AIQuestionService::shared().stopListening();
            flush();
        }
        // Clears answering, which the next case sets again from its own flags.
        s.setIsAnsweringQuestion(false);
    }
}
