/*
 * Tests each hot-key action of the shortcut manager against fakes: a private D-Bus with a fake
 * notification server, fake hot-key registry, selection, desktop and audio engine, and a manual
 * clock. SetUp wires them into the shared singletons before any test runs. Each test then presses
 * a key through handleHotKey or a handle… method and waits for the returned future. It checks
 * three things: console lines captured by LogCapture, notifications collected by shown(), and
 * files written under the isolated home. shown() depends on notifications arriving in order, and
 * it fences off each step with a marker notification, so one step's notifications never leak into
 * the next check.
 */
#include "core/Clock.h"
#include "models/AppState.h"
#include "platform/DesktopNotifications.h"
#include "platform/HotKeyRegistry.h"
#include "services/announcements/NotificationCenter.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/usage/UsageTracker.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHotKeyRegistry.h"
#include "support/FakeHttpServer.h"
#include "support/FakeNotificationServer.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/test_helpers.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSignalSpy>

// What each hot-key action does, with a fake desktop, player, selection and
// notification server.
namespace {

using HotKeyID = KeyboardShortcutManager::HotKeyID;

// The three-second fixture that tests load into the player; copies made by Download and Save are
// compared with it byte for byte.
const QString audioPath = QStringLiteral(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");
// The notification body every capturing key shows when the selection is empty, whatever the
// permission.
const QString noText = QStringLiteral("No text selected. Please select some text and try again.");
// On Linux the remedy is an X11 session, whichever key asked.
const QString enableAccessibility =
    QStringLiteral("Lectoria cannot read the selection: it needs an X11 session. Under Wayland, "
                   "choose an X11 session when you log in.");
// Kept as a separate name so the case table reads by key, even though the text is the same.
const QString checkAccessibility = enableAccessibility;
// Summary of the marker notification that shown() sends to close off one test step.
const QString stepMarker = QStringLiteral("end of test step");

// Returns an empty array when the file cannot be opened, so a missing copy fails any comparison
// with the non-empty fixture.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file opened and every byte was written.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Fixture state is per test: its own private bus and notification server, and fakes installed over
// the shared registry, selection, desktop and player engine.
class ShortcutActionsTest : public IsolatedTest {
protected:
    // Order matters: the bus must be up before the server registers on it. Notifications need that
    // connection before any key is pressed. onboardingCompleted is stored as the baseline, and
    // tests that need onboarding store their own flags on top.
    void SetUp() override {
        IsolatedTest::SetUp();
        ASSERT_TRUE(bus.isRunning());
        server = std::make_unique<FakeNotificationServer>(bus.address());
        ASSERT_TRUE(server->isRegistered());
        installFake<HotKeyRegistry, FakeHotKeyRegistry>();
        selection = &installFake<SelectionAccess, FakeSelectionAccess>();
        desktop = &installFake<Desktop, FakeDesktop>();
        store({{QStringLiteral("onboardingCompleted"), true}});
        engine_ = &FakeAudioEngine::installInSharedPlayer();
        // A named connection, so TearDown can drop it by busName and the next SetUp can reuse the
        // name.
        const QDBusConnection connection = QDBusConnection::connectToBus(bus.address(), busName);
        DesktopNotifications::shared().setConnection(connection);
        // Download names and the onboarding age are read from this clock, so tests control them
        // with clock.set().
        manager().setClock(clock);
    }

    // The base teardown runs first, then the server goes away, and the named connection is
    // released last.
    void TearDown() override {
        IsolatedTest::TearDown();
        server.reset();
        QDBusConnection::disconnectFromBus(busName);
    }

    static KeyboardShortcutManager& manager() { return KeyboardShortcutManager::shared(); }
    static AppState& state() { return AppState::shared(); }
    // One pass of the event loop, which delivers queued calls and signals before a check.
    static void flush() { QCoreApplication::processEvents(); }

    // False after ten seconds without completion, so ASSERT_TRUE stops a test whose action hangs.
    static bool finish(const QFuture<void>& future) {
        return waitUntil([&] { return future.isFinished(); }, 10000);
    }

    // Every notification shown since the last call, as "title | text", with
    // " 🔔" when it asks for a sound. A silent marker sent last proves that
    // nothing else is on its way.
    QStringList shown() {
        flush(); // work queued before now queues its notifications first
        manager().showNotification(stepMarker, QString());
        // Searches only from m_seen onward, so markers from earlier steps are ignored; -1 means
        // the marker has not arrived yet.
        const auto markerAt = [this] {
            const QList<RecordedNotification> all = server->notifications();
            for (qsizetype i = m_seen; i < all.size(); ++i) {
                if (all[i].summary == stepMarker) {
                    return i;
                }
            }
            return qsizetype(-1);
        };
        EXPECT_TRUE(waitUntil([&] { return markerAt() >= 0; }));
        const qsizetype end = markerAt();
        QStringList lines;
        const QList<RecordedNotification> all = server->notifications();
        // For example, with m_seen 0 and the notifications [A, B, marker], end is 2, the result is
        // A and B, and m_seen becomes 3.
        for (qsizetype i = m_seen; i < end; ++i) {
            const RecordedNotification& n = all[i];
            lines << n.summary + QStringLiteral(" | ") + n.body +
                         (n.hints.contains(QStringLiteral("sound-name")) ? QStringLiteral(" 🔔")
                                                                         : QString());
        }
        m_seen = end + 1;
        return lines;
    }

    // A file is loaded in the player and has a length.
    // The loaded file's title.
    static void retitle(const QString& title) {
        // Renames the entry for the currently loaded URL; Download and Save build their file names
        // from this title.
        AudioPlayerManager& player = AudioPlayerManager::shared();
        player.retitle(player.currentURL(), title);
    }

    // Brings the player to the state Download and Save require: the file loaded, a nonzero
    // totalTime, and playing.
    void loadAudio(const QString& path = audioPath, double duration = 3.0) {
        AudioPlayerManager::shared().play({QUrl::fromLocalFile(path)});
        // The fake engine finishes loading only when told to, and reports the given length in
        // seconds.
        engine_->completeLoad(duration);
        flush();                 // what play() queued for AppState comes first
        engine_->advanceTo(0.5); // then a tick tells AppState
        ASSERT_TRUE(waitUntil([] { return state().totalTime() > 0.0 && state().isPlaying(); }));
    }

    // Shared by SetUp and TearDown to open and close the same named connection.
    inline static const QString busName = QStringLiteral("shortcut-actions-test");
    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> server;
    FakeSelectionAccess* selection = nullptr;
    FakeDesktop* desktop = nullptr;
    FakeAudioEngine* engine_ = nullptr;
    ManualClock clock{QDateTime(QDate(2025, 5, 6), QTime(9, 30), Qt::UTC)};

private:
    // Index of the first recorded notification that shown() has not yet returned.
    qsizetype m_seen = 0;
};

} // namespace

TEST_F(ShortcutActionsTest, NotificationsAreSilentAndErrorsSound) {
    manager().showNotification("Audio Saved", "Saved to a.mp3");
    manager().showError("Something failed");
    // Both are sent before the wait, and the indexes below rely on arrival in send order.
    ASSERT_TRUE(waitUntil([&] { return server->notifications().size() == 2; }));
    const RecordedNotification silent = server->notifications()[0];
    EXPECT_EQ(silent.appName, "Lectoria");
    EXPECT_EQ(silent.summary, "Audio Saved");
    EXPECT_EQ(silent.body, "Saved to a.mp3");
    EXPECT_FALSE(silent.hints.contains("sound-name"));
    // A plain notification asks the server to stay silent; an error instead names a sound and uses
    // the app name as its title.
    EXPECT_EQ(silent.hints.value("suppress-sound"), QVariant(true));
    const RecordedNotification error = server->notifications()[1];
    EXPECT_EQ(error.summary, "Lectoria");
    EXPECT_EQ(error.body, "Something failed");
    EXPECT_EQ(error.hints.value("sound-name"), QVariant("message-new-instant"));
}

TEST_F(ShortcutActionsTest, NothingCapturedExplainsWhy) {
    const struct {
        HotKeyID key;
        bool permission;
        QStringList notifications;
    } cases[] = {
        {HotKeyID::readAloud,
         true,
         {"Read Aloud | Capturing selected text...", "Lectoria | " + noText + " 🔔"}},
        {HotKeyID::readAloud,
         false,
         {"Read Aloud | Capturing selected text...", "Lectoria | " + enableAccessibility + " 🔔"}},
        {HotKeyID::readSummary, true, {"Lectoria | " + noText + " 🔔"}},
        {HotKeyID::readSummary, false, {"Lectoria | " + checkAccessibility + " 🔔"}},
        {HotKeyID::generatePodcast, true, {"Lectoria | " + noText + " 🔔"}},
        {HotKeyID::generatePodcast, false, {"Lectoria | " + checkAccessibility + " 🔔"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(caseName(c.key).toStdString() + (c.permission ? " granted" : " missing"));
        // trusted stands for whether the selection may be read; false yields the X11 remedy
        // instead of the no-text message.
        selection->trusted = c.permission;
        LogCapture log;
        manager().handleHotKey(c.key);
        // That line marks the end of the capture attempt, so the notifications it caused are
        // queued before shown() collects them.
        ASSERT_TRUE(waitUntil([&] { return log.hasConsoleLine("⚠️ No text captured"); }));
        EXPECT_EQ(shown(), c.notifications);
        // Only Read Aloud explains the failure in detail on the console; the other keys only
        // notify.
        if (c.key == HotKeyID::readAloud) {
            EXPECT_TRUE(appearInOrder(
                log.consoleLines(),
                c.permission ? QStringList{"❌ NO TEXT SELECTED (but permission is granted)",
                                           "   Make sure text is actually selected before "
                                           "pressing the shortcut",
                                           ""}
                             : QStringList{"❌ ACCESSIBILITY PERMISSION NOT GRANTED",
                                           "   Selected text is read through X11: run Lectoria "
                                           "in an X11 session",
                                           "   (not Wayland)", ""}));
        }
    }
    // Failures reach the user through notifications alone, never through a desktop alert.
    EXPECT_TRUE(desktop->alerts.isEmpty());
}

TEST_F(ShortcutActionsTest, ReadAloudLogsTheStateAndStartsTheRunWithTheSelection) {
    FakeHttpServer openAI;
    // Both endpoints answer 500, so the run fails after sending; the test checks only the request
    // body.
    openAI.on("POST", "/v1/audio/speech", FakeResponse::json(500, R"({"error":"down"})"));
    openAI.on("POST", "/v1/chat/completions", FakeResponse::json(500, R"({"error":"down"})"));
    setEnv("OPENAI_BASE_URL", openAI.url("/v1").toString().toUtf8());
    setEnv("OPENAI_API_KEY", "test-key");
    state().setUserEmailValue(QStringLiteral("reader@example.com"));
    selection->selection = QStringLiteral("Hello world");
    LogCapture log;

    ASSERT_TRUE(finish(manager().handleReadAloud()));
    // The first line is empty, and the two separators are 33 '=' each. The 11 is the length of
    // "Hello world".
    EXPECT_TRUE(appearInOrder(
        log.consoleLines(),
        {"", "🎯 READ ALOUD SHORTCUT TRIGGERED", QString(33, '='), "📊 Current State:",
         "   - isOnboardingMode: false", "   - hasAccessibilityPermission: true",
         "   - userEmail: reader@example.com", QString(33, '='),
         "✅ Successfully captured 11 characters", "   Starting audio generation...", ""}));
    // Waits for the speech request, which carries the captured selection as its input field.
    ASSERT_TRUE(openAI.waitForRequests(1));
    const RecordedRequest speech = openAI.requests("POST", "/v1/audio/speech").value(0);
    EXPECT_EQ(speech.json().object().value("input").toString(), "Hello world");
    EXPECT_EQ(shown().value(0), "Read Aloud | Capturing selected text...");
}

TEST_F(ShortcutActionsTest, SummaryAndPodcastHandTheCapturedTextToTheirRun) {
    FakeHttpServer openAI;
    openAI.on("POST", "/v1/chat/completions", FakeResponse::json(500, R"({"error":"down"})"));
    setEnv("OPENAI_BASE_URL", openAI.url("/v1").toString().toUtf8());
    setEnv("OPENAI_API_KEY", "test-key");
    // 16 characters long, the count both expected console lines report.
    selection->selection = QStringLiteral("Text for the run");
    const struct {
        HotKeyID key;
        const char* triggered;
        const char* captured;
    } cases[] = {
        {HotKeyID::readSummary, "🎯 Read Summary shortcut triggered",
         "✅ Captured 16 characters for highlights"},
        {HotKeyID::generatePodcast, "🎯 Create Podcast shortcut triggered",
         "✅ Captured 16 characters for podcast generation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.triggered);
        // Counted before the press, so requests().value(before) is exactly the request this case
        // caused.
        const qsizetype before = openAI.requestCount();
        LogCapture log;
        manager().handleHotKey(c.key);
        ASSERT_TRUE(openAI.waitForRequests(before + 1, 10000));
        EXPECT_TRUE(appearInOrder(log.consoleLines(), {c.triggered, c.captured}));
        EXPECT_TRUE(openAI.requests().value(before).body.contains("Text for the run"));
    }
}

TEST_F(ShortcutActionsTest, TheOnboardingTestPlaysTheWelcomeMessageOnce) {
    store({{QStringLiteral("onboardingShortcutTest"), true}});
    int completed = 0;
    // The first callback produces the welcome audio URL and the second runs on completion. Here
    // completion clears the flag, which is what sends the second press to capture.
    manager().setWelcomeAudio(
        {[] { return QtFuture::makeReadyFuture(std::optional(QUrl::fromLocalFile(audioPath))); },
         [&completed] {
             ++completed;
             UserDefaults::standard().set("onboardingShortcutTest", false);
         }});
    QSignalSpy testCompleted(&NotificationCenter::defaultCenter(),
                             &NotificationCenter::onboardingShortcutTestCompleted);
    LogCapture log;

    ASSERT_TRUE(finish(manager().handleReadAloud()));
    EXPECT_TRUE(appearInOrder(log.consoleLines(),
                              {"🎓 ONBOARDING TEST MODE DETECTED - Playing welcome message",
                               "✅ Got welcome audio, starting playback...",
                               "✅ Onboarding shortcut test completed successfully"}));
    EXPECT_EQ(state().currentPlayingTitle(), "Welcome to Lectoria");
    EXPECT_TRUE(state().showFloatingPlayer());
    EXPECT_EQ(engine_->loadedUrl(), QUrl::fromLocalFile(audioPath));
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(testCompleted.count(), 1);
    // Playing the welcome message shows no notification of its own.
    EXPECT_TRUE(shown().isEmpty());

    // The flag is down now: the next press reads the selection.
    log.clear();
    ASSERT_TRUE(finish(manager().handleReadAloud()));
    EXPECT_TRUE(log.hasConsoleLine("⚠️ No text captured"));
    EXPECT_EQ(completed, 1);
}

TEST_F(ShortcutActionsTest, AMissingWelcomeMessageIsReportedAndTriedAgainNextTime) {
    store({{QStringLiteral("onboardingShortcutTest"), true}});
    int completed = 0;
    // An empty optional is a failed fetch: the completion callback must not run, and the flag
    // stays set.
    manager().setWelcomeAudio({[] { return QtFuture::makeReadyFuture(std::optional<QUrl>()); },
                               [&completed] { ++completed; }});
    // Pressed twice to show that a failure leaves the flag set, so every press tries the welcome
    // message again.
    for (int press = 0; press < 2; ++press) {
        LogCapture log;
        ASSERT_TRUE(finish(manager().handleReadAloud()));
        EXPECT_TRUE(log.hasConsoleLine("❌ Failed to get welcome audio"));
        EXPECT_EQ(shown(), QStringList{"Lectoria | Failed to generate welcome message. Please try "
                                       "again. 🔔"});
    }
    EXPECT_EQ(completed, 0);
    EXPECT_TRUE(UserDefaults::standard().boolValue("onboardingShortcutTest"));
}

// Out of the box the message is spoken by the speech service, which is out of
// reach here.
TEST_F(ShortcutActionsTest, OutOfTheBoxAWelcomeMessageThatCannotBeSpokenIsReported) {
    // No welcome audio is installed here, so the manager's default producer is used, and it fails
    // in this environment.
    store({{QStringLiteral("onboardingShortcutTest"), true}});
    LogCapture log;
    ASSERT_TRUE(finish(manager().handleReadAloud()));
    EXPECT_TRUE(log.hasConsoleLine("❌ Failed to get welcome audio"));
    EXPECT_TRUE(UserDefaults::standard().boolValue("onboardingShortcutTest"));
}

TEST_F(ShortcutActionsTest, OnboardingModeReplaysAndEndsOnlyWhenStuckOrWithoutAStart) {
    const QDateTime now = clock.now();
    const struct {
        const char* name;
        // The stuck warning rounds minutes down. For example, 601 s gives 10 minutes and 7200 s
        // gives 120. Exactly 600 s is still within the limit.
        QVariant startTime; // invalid: absent
        bool modeAfter;
        bool startTimeKept;
        const char* warning; // empty: none
    } cases[] = {
        {"started 300 s ago", now.addSecs(-300), true, true, ""},
        {"started exactly 600 s ago", now.addSecs(-600), true, true, ""},
        {"started 601 s ago", now.addSecs(-601), false, false,
         "⚠️ WARNING: Onboarding mode stuck for 10 minutes - force disabling"},
        {"started 2 hours ago", now.addSecs(-7200), false, false,
         "⚠️ WARNING: Onboarding mode stuck for 120 minutes - force disabling"},
        {"no start time", QVariant(), false, false,
         "⚠️ WARNING: Onboarding mode enabled but no start time - force disabling"},
        {"a start time that is no date", QStringLiteral("yesterday"), false, true,
         "⚠️ WARNING: Onboarding mode enabled but no start time - force disabling"},
    };
    const QUrl narration = QUrl::fromLocalFile(audioPath);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stopping with nothing left loaded makes each case log the "FIRST TIME" load line.
        AudioPlayerManager::shared().stop(true);
        flush();
        state().setIsOnboardingMode(true);
        state().setPendingOnboardingAudioURL(narration);
        if (c.startTime.isValid()) {
            store({{QStringLiteral("onboardingStartTime"), c.startTime}});
        } else {
            UserDefaults::standard().remove("onboardingStartTime");
        }
        LogCapture log;
        ASSERT_TRUE(finish(manager().handleReadAloud()));
        flush();
        EXPECT_EQ(state().isOnboardingMode(), c.modeAfter);
        EXPECT_EQ(UserDefaults::standard().contains("onboardingStartTime"), c.startTimeKept);
        // An empty warning means the case expects no WARNING line at all.
        if (*c.warning) {
            EXPECT_TRUE(log.hasConsoleLine(c.warning));
        } else {
            EXPECT_TRUE(log.consoleLines().filter("WARNING").isEmpty());
        }
        // The narration is played in every case.
        EXPECT_TRUE(appearInOrder(log.consoleLines(),
                                  {"🎓 ONBOARDING MODE DETECTED - Replaying current audio",
                                   "🔄 Onboarding audio playback requested...",
                                   "   📥 Loading audio for FIRST TIME: speech-3s.mp3",
                                   "   ✅ Audio Island shown and playback started"}));
        EXPECT_EQ(engine_->loadedUrl(), narration);
        EXPECT_TRUE(state().showFloatingPlayer());
        EXPECT_EQ(shown(), QStringList{"Playing Audio | Starting playback"});
        // While in onboarding mode, the key replays the narration and never tries to capture the
        // selection.
        EXPECT_TRUE(log.consoleLines().filter("Capturing").isEmpty());
    }
    // With the mode off, the next press reads the selection.
    state().setIsOnboardingMode(false);
    ASSERT_TRUE(finish(manager().handleReadAloud()));
    EXPECT_EQ(shown().value(0), "Read Aloud | Capturing selected text...");
}

TEST_F(ShortcutActionsTest, OnboardingReplayRestartsPlayingAudioAndResumesPausedAudio) {
    store({{QStringLiteral("onboardingStartTime"), clock.now()}});
    state().setIsOnboardingMode(true);
    state().setPendingOnboardingAudioURL(QUrl::fromLocalFile(audioPath));
    // A 30-second clip played up to 12 s with the player hidden, so the replay must both seek to
    // zero and show the player again.
    loadAudio(audioPath, 30.0);
    engine_->advanceTo(12.0);
    state().askFloatingPlayer(PlayerRequest::hide);

    LogCapture log;
    ASSERT_TRUE(finish(manager().handleReadAloud()));
    flush();
    EXPECT_TRUE(appearInOrder(
        log.consoleLines(), {"   Showing Audio Island", "   Audio is playing - seeking to start"}));
    EXPECT_EQ(engine_->position(), 0.0);
    EXPECT_TRUE(state().showFloatingPlayer());
    EXPECT_EQ(shown(), QStringList{"Replaying Audio | Restarting from beginning"});

    // Paused, with no narration waiting (a waiting one would start afresh).
    AudioPlayerManager::shared().togglePlayPause();
    // Clearing the pending URL makes the key resume the paused clip instead of loading the
    // narration afresh.
    state().setPendingOnboardingAudioURL(QUrl());
    flush();
    ASSERT_FALSE(state().isPlaying());
    log.clear();
    ASSERT_TRUE(finish(manager().handleReadAloud()));
    flush();
    EXPECT_TRUE(log.hasConsoleLine("   Audio is paused - resuming playback"));
    // The player is already shown from the first press, so resuming does not show it again.
    EXPECT_FALSE(log.hasConsoleLine("   Showing Audio Island"));
    EXPECT_TRUE(state().isPlaying());
    EXPECT_EQ(shown(), QStringList{"Playing Audio | Resuming playback"});
}

TEST_F(ShortcutActionsTest, TheAudioFileNameIsOneSafeNameWithinTheLimit) {
    const QString family = QStringLiteral("👨‍👩‍👧"); // one character of 18 bytes
    const struct {
        const char* name;
        QString title;
        QString expected;
    } cases[] = {
        {"plain", "Chapter One", "Chapter One.mp3"},
        {"empty", "", "Lectoria Audio.mp3"},
        {"a slash", "AC/DC", "AC-DC.mp3"},
        {"a way out", "../../x", "---..-x.mp3"},
        {"dots only", "..", "--.mp3"},
        {"hidden", ".hidden", "-hidden.mp3"},
        {"NUL", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), "a-b.mp3"},
        {"controls", QString::fromUtf8("Line\none\u202Eevil\x1b"), "Line oneevil.mp3"},
        {"as the export cleans", "What? \"Yes\": 100% a\\*<>|", "What- -Yes-- 100- a-----.mp3"},
        {"fifty characters", QString(300, 'a'), QString(50, 'a') + ".mp3"},
        {"cut between whole characters", family.repeated(20), family.repeated(13) + ".mp3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = KeyboardShortcutManager::audioFilename(c.title);
        EXPECT_EQ(name, c.expected);
        // 255 bytes is the usual limit for a single file-name component.
        EXPECT_LE(name.toUtf8().size(), 255);
    }
}

// The download key names its copy as the player's Download button does: the
// title made safe, then the date and time.
TEST_F(ShortcutActionsTest, DownloadCopiesIntoDownloadsUnderTheTitleAndTheTime) {
    // Seconds are dropped from the name, so 14:05:59 gives "_14-05".
    clock.set(QDateTime(QDate(2025, 3, 3), QTime(14, 5, 59)));
    const struct {
        const char* title;
        const char* file;
    } cases[] = {
        {"Chapter One", "Chapter One_2025-03-03_14-05.mp3"},
        {"", "Lectoria Audio_2025-03-03_14-05.mp3"},
        {"AC/DC", "AC-DC_2025-03-03_14-05.mp3"},
        {"../../x", "---..-x_2025-03-03_14-05.mp3"},
        {"..", "--_2025-03-03_14-05.mp3"},
        {".hidden", "-hidden_2025-03-03_14-05.mp3"},
        {"a\\:*?\"<>|b", "a--------b_2025-03-03_14-05.mp3"},
    };
    // Loaded once; each case only retitles the same clip, so every copy must match the fixture.
    loadAudio();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        retitle(c.title);
        LogCapture log;
        ASSERT_TRUE(finish(manager().handleDownloadAudio()));
        const QString path = QDir(downloadsDir()).filePath(c.file);
        EXPECT_EQ(readAll(path), readAll(audioPath));
        EXPECT_TRUE(appearInOrder(log.consoleLines(), {"🎯 Download Audio shortcut triggered",
                                                       "✅ Downloading audio to Downloads folder...",
                                                       "✅ Audio downloaded to: " + path}));
        EXPECT_EQ(shown(), QStringList{"Audio Downloaded | Saved to Downloads folder"});
    }
    // Nothing left the Downloads folder, and nothing in it is hidden.
    EXPECT_EQ(QDir(homeDir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"Downloads"});
    EXPECT_EQ(QDir(downloadsDir()).entryList(QDir::Files | QDir::Hidden),
              QDir(downloadsDir()).entryList(QDir::Files));
    EXPECT_FALSE(QFile::exists(QDir(homeDir()).filePath("x.mp3")));
    // Nor is it counted among the exports' downloads.
    EXPECT_EQ(UsageTracker::shared().stats().totalDownloads, 0);
}

// A name that is taken (by a file, or a link to one elsewhere) is numbered,
// as the Download button numbers it: two clips of one title in one minute
// give two files, and nothing there is replaced.
TEST_F(ShortcutActionsTest, DownloadNumbersANameThatIsTaken) {
    clock.set(QDateTime(QDate(2025, 3, 3), QTime(14, 5)));
    loadAudio();
    retitle("Chapter One");
    const QDir downloads(downloadsDir());
    ASSERT_TRUE(writeFile(downloads.filePath("Chapter One_2025-03-03_14-05.mp3"), "older file"));
    const QString outside = QDir(root()).filePath("outside.mp3");
    ASSERT_TRUE(writeFile(outside, "not ours"));
    // A symlink occupies the "_1" name, so numbering must skip it rather than write through it to
    // the file outside.
    ASSERT_TRUE(QFile::link(outside, downloads.filePath("Chapter One_2025-03-03_14-05_1.mp3")));

    for (const char* file :
         {"Chapter One_2025-03-03_14-05_2.mp3", "Chapter One_2025-03-03_14-05_3.mp3"}) {
        SCOPED_TRACE(file);
        LogCapture log;
        ASSERT_TRUE(finish(manager().handleDownloadAudio()));
        EXPECT_EQ(shown(), QStringList{"Audio Downloaded | Saved to Downloads folder"});
        EXPECT_TRUE(log.hasConsoleLine("✅ Audio downloaded to: " + downloads.filePath(file)));
        EXPECT_EQ(readAll(downloads.filePath(file)), readAll(audioPath));
    }
    // Neither the older file nor the link's target is overwritten.
    EXPECT_EQ(readAll(downloads.filePath("Chapter One_2025-03-03_14-05.mp3")), "older file");
    EXPECT_EQ(readAll(outside), "not ours");
}

TEST_F(ShortcutActionsTest, DownloadMakesAMissingDownloadsFolder) {
    // With the folder gone, the download must create it before copying.
    ASSERT_TRUE(QDir(downloadsDir()).removeRecursively());
    clock.set(QDateTime(QDate(2025, 3, 3), QTime(14, 5)));
    loadAudio();
    retitle("Chapter One");
    ASSERT_TRUE(finish(manager().handleDownloadAudio()));
    EXPECT_EQ(readAll(QDir(downloadsDir()).filePath("Chapter One_2025-03-03_14-05.mp3")),
              readAll(audioPath));
}

TEST_F(ShortcutActionsTest, DownloadAndSaveNeedAudioWithALength) {
    const struct {
        const char* name;
        bool load;
    } cases[] = {{"nothing loaded", false}, {"no length yet", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.load) {
            // play() without completeLoad leaves totalTime at zero, which counts the same as
            // nothing loaded.
            AudioPlayerManager::shared().play({QUrl::fromLocalFile(audioPath)});
        }
        ASSERT_EQ(state().totalTime(), 0.0);
        int dialogs = 0;
        manager().setSaveDialog([&dialogs](const QString&) {
            ++dialogs;
            return QtFuture::makeReadyFuture(QString());
        });
        ASSERT_TRUE(finish(manager().handleDownloadAudio()));
        ASSERT_TRUE(finish(manager().handleSaveAudio()));
        EXPECT_EQ(shown(), (QStringList{"Lectoria | No audio to download. Generate audio first. 🔔",
                                        "Lectoria | No audio to save. Generate audio first. 🔔"}));
        // The dialog is never opened when there is no audio with a length.
        EXPECT_EQ(dialogs, 0);
        EXPECT_TRUE(QDir(downloadsDir()).isEmpty());
    }
}

TEST_F(ShortcutActionsTest, SaveCopiesWhereTheUserChose) {
    loadAudio();
    const QString existing = QDir(root()).filePath("existing.mp3");
    ASSERT_TRUE(writeFile(existing, "to be replaced"));
    const struct {
        const char* name;
        QString title;
        QString suggested;
        // An empty choice means the dialog was cancelled: no copy and no notification.
        QString chosen; // empty: cancelled
        QStringList notifications;
    } cases[] = {
        {"a new file",
         "My Title",
         "My Title.mp3",
         QDir(root()).filePath("chosen.mp3"),
         {"Audio Saved | Saved to chosen.mp3"}},
        {"replacing a file the dialog asked about",
         "",
         "Lectoria Audio.mp3",
         existing,
         {"Audio Saved | Saved to existing.mp3"}},
        {"an unsafe title",
         "AC/DC",
         "AC-DC.mp3",
         QDir(root()).filePath("AC-DC.mp3"),
         {"Audio Saved | Saved to AC-DC.mp3"}},
        {"cancelled", "My Title", "My Title.mp3", QString(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        retitle(c.title);
        QString suggested;
        // Captures the suggested name for checking and answers with this case's path at once.
        manager().setSaveDialog([&suggested, chosen = c.chosen](const QString& name) {
            suggested = name;
            return QtFuture::makeReadyFuture(chosen);
        });
        LogCapture log;
        ASSERT_TRUE(finish(manager().handleSaveAudio()));
        EXPECT_EQ(suggested, c.suggested);
        EXPECT_EQ(shown(), c.notifications);
        EXPECT_TRUE(appearInOrder(log.consoleLines(),
                                  {"🎯 Save Audio shortcut triggered", "✅ Opening save dialog..."}));
        if (!c.chosen.isEmpty()) {
            EXPECT_EQ(readAll(c.chosen), readAll(audioPath));
            EXPECT_TRUE(log.hasConsoleLine("✅ Audio saved to: " + c.chosen));
        }
    }
}

TEST_F(ShortcutActionsTest, SaveReportsACopyThatFails) {
    loadAudio();
    retitle("Title");
    const QString chosen = QDir(root()).filePath("missing/Title.mp3");
    manager().setSaveDialog([chosen](const QString&) { return QtFuture::makeReadyFuture(chosen); });
    ASSERT_TRUE(finish(manager().handleSaveAudio()));
    const QStringList notifications = shown();
    ASSERT_EQ(notifications.size(), 1);
    // Only the prefix is fixed; the rest is the error text from the failed copy into a missing
    // directory.
    EXPECT_TRUE(notifications.first().startsWith(
        "Lectoria | Failed to save audio: \"Title.mp3\" couldn't be copied to \"missing\": "))
        << notifications.first().toStdString();
}

TEST_F(ShortcutActionsTest, TheSaveQuestionOffersMp3) {
    loadAudio();
    retitle("Title");
    // No dialog override is set, so the default asks the fake desktop, and the future stays
    // pending until it answers.
    const QFuture<void> saving = manager().handleSaveAudio();
    ASSERT_TRUE(waitUntil([&] { return !desktop->saveRequests.isEmpty(); }));
    ASSERT_EQ(desktop->saveRequests.size(), 1);
    const SaveFileRequest request = desktop->saveRequests.first();
    EXPECT_EQ(request.nameFilter, "MP3 audio (*.mp3)");
    EXPECT_EQ(request.defaultSuffix, "mp3");
    EXPECT_EQ(request.suggestedName, "Title.mp3");
    EXPECT_FALSE(saving.isFinished()); // the question does not block
    // An empty answer is a cancel, so nothing is shown.
    desktop->answerSave(QString());
    ASSERT_TRUE(finish(saving));
    EXPECT_TRUE(shown().isEmpty());
}

TEST_F(ShortcutActionsTest, SummarizeTextIsComingSoon) {
    LogCapture log;
    ASSERT_TRUE(finish(manager().handleSummarizeText()));
    EXPECT_EQ(shown(), (QStringList{"Summarize Text | This feature is coming soon!"}));
    // Exactly one trigger line is logged, and nothing further is attempted.
    EXPECT_EQ(log.consoleLines().filter("🎯"), QStringList({"🎯 Summarize Text shortcut triggered"}));
}

// With nothing playing and nothing played, a question has nothing to be
// about: the key says so, and neither listens nor shows the player. (What it
// does with audio is the question button's test.)
TEST_F(ShortcutActionsTest, AskQuestionWithNothingToAskAboutSaysSo) {
    LogCapture log;
    // Nothing has been played in this test, so there is nothing to ask about.
    manager().handleHotKey(HotKeyID::askQuestion);
    EXPECT_EQ(shown(), (QStringList{"Lectoria | Nothing is playing to ask about. Play something, "
                                    "then ask your question. 🔔"}));
    EXPECT_TRUE(log.hasConsoleLine("🎯 Ask Question shortcut triggered"));
    EXPECT_FALSE(state().isListeningForQuestion());
    EXPECT_FALSE(state().showFloatingPlayer());
}

TEST_F(ShortcutActionsTest, OpenLibraryAsksForTheSettingsWindowOnItsLibraryTab) {
    QSignalSpy requests(&NotificationCenter::defaultCenter(),
                        &NotificationCenter::openSettingsRequested);
    LogCapture log;
    manager().handleHotKey(HotKeyID::openLibrary);
    // The request is delivered through the event loop, so it is flushed before counting.
    flush();
    EXPECT_TRUE(log.hasConsoleLine("🎯 Open Library shortcut triggered"));
    ASSERT_EQ(requests.count(), 1);
    EXPECT_EQ(requests.first().first().value<SettingsTab>(), SettingsTab::library);
}
