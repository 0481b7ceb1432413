#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/HotKeyRegistry.h"
#include "platform/UserDefaults.h"
#include "services/announcements/NotificationCenter.h"
#include "services/onboarding/WelcomeAudioService.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/usage/UsageTrackingService.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHotKeyRegistry.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/speech_test_support.h"
#include "support/test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QSignalSpy>

// The spoken welcome note: made once through the speech service, kept, and
// played by the read-aloud shortcut during the onboarding's shortcut test.
namespace {

using speech::readFile;
using speech::resultOf;

const QString speechPath = QStringLiteral("/v1/audio/speech");

class WelcomeAudioTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
        notePath = dataDir() + "/Lectoria/WelcomeAudio/onboarding_welcome_message.mp3";
    }

    static WelcomeAudioService& service() { return WelcomeAudioService::shared(); }

    FakeHttpServer server;
    QString notePath;
};

} // namespace

TEST_F(WelcomeAudioTest, TheNoteIsSpokenOnceInShimmerAndThenReused) {
    server.on("POST", speechPath,
              FakeResponse::bytes(200, speech::audioAnswer("note-mp3"), "audio/mpeg"));
    EXPECT_TRUE(QFileInfo(service().cacheDirectory()).isDir()) << "made with the service";
    LogCapture log;

    EXPECT_EQ(resultOf(service().getWelcomeAudio()), QUrl::fromLocalFile(notePath));
    ASSERT_EQ(server.requestCount(), 1);
    const QJsonObject body = server.requests().first().json().object();
    EXPECT_EQ(body.value("voice").toString(), "shimmer");
    EXPECT_EQ(body.value("speed").toDouble(), 1.0);
    EXPECT_EQ(body.value("input").toString(), WelcomeAudioService::welcomeNote);
    EXPECT_EQ(readFile(notePath), speech::audioAnswer("note-mp3"));
    EXPECT_TRUE(
        appearInOrder(log.consoleLines(), {"🎙️ Generating welcome audio for onboarding...",
                                           "✅ Welcome audio generated and cached"}));
    // The folder holds the note alone: nothing half-written beside it.
    EXPECT_EQ(speech::filesIn(service().cacheDirectory()),
              QStringList{"onboarding_welcome_message.mp3"});

    log.clear();
    EXPECT_EQ(resultOf(service().getWelcomeAudio()), QUrl::fromLocalFile(notePath));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(log.hasConsoleLine("✅ Using cached welcome audio"));
}

TEST_F(WelcomeAudioTest, AnEmptyNoteCountsAsMissingAndIsReplacedWhole) {
    server.on("POST", speechPath,
              FakeResponse::bytes(200, speech::audioAnswer("note-mp3"), "audio/mpeg"));
    ASSERT_TRUE(QDir().mkpath(service().cacheDirectory()));
    ASSERT_TRUE(speech::writeFile(notePath, QByteArray()));
    EXPECT_EQ(resultOf(service().getWelcomeAudio()), QUrl::fromLocalFile(notePath));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(readFile(notePath), speech::audioAnswer("note-mp3"));
}

TEST_F(WelcomeAudioTest, AFailedRequestGivesNoNoteAndLeavesNoFile) {
    server.on("POST", speechPath, FakeResponse::json(500, R"({"error":{"message":"down"}})"));
    LogCapture log;
    EXPECT_EQ(resultOf(service().getWelcomeAudio()), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(notePath));
    EXPECT_EQ(log.consoleLines().filter("❌ Failed to generate welcome audio: ").size(), 1);
    EXPECT_TRUE(speech::filesIn(service().cacheDirectory()).isEmpty());
}

// The note is paid for once: its speech is one usage record, as a read in
// its voice. Stop while it is spoken ends the request for it without a
// word; the answer, when it comes, is kept and recorded, and the next
// request for the note is served from the speech cache.
TEST_F(WelcomeAudioTest, TheNoteIsPaidOnceAndStopEndsItsRequest) {
    server.on("POST", speechPath,
              FakeResponse::bytes(200, speech::audioAnswer("note"), "audio/mpeg").held());
    LogCapture log;
    const QFuture<std::optional<QUrl>> stopped = service().getWelcomeAudio();
    ASSERT_TRUE(waitUntil(
        [&] { return server.heldRequests().size() == 1 && speech::requestsSent(log) == 1; }));
    EXPECT_EQ(GenerationPipeline::shared().runsInProgress(), 1);
    GenerationPipeline::shared().stopAll();
    ASSERT_TRUE(speech::finish(stopped));
    EXPECT_TRUE(stopped.isCanceled());
    EXPECT_EQ(GenerationPipeline::shared().runsInProgress(), 0);
    EXPECT_TRUE(UsageTrackingService::shared().exportUsageData().isEmpty());

    server.releaseAll();
    ASSERT_TRUE(
        waitUntil([] { return UsageTrackingService::shared().exportUsageData().size() == 1; }));
    const TTSUsageLog record = UsageTrackingService::shared().exportUsageData().first();
    EXPECT_EQ(record.feature, "read_aloud");
    EXPECT_EQ(record.voiceName, QStringLiteral("shimmer"));
    EXPECT_EQ(record.characterCount, WelcomeAudioService::welcomeNote.size());
    EXPECT_FALSE(QFileInfo::exists(notePath));

    // Asked again: the cache answers, nothing more is paid.
    EXPECT_EQ(resultOf(service().getWelcomeAudio()), QUrl::fromLocalFile(notePath));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(UsageTrackingService::shared().exportUsageData().size(), 1);
    EXPECT_EQ(readFile(notePath), speech::audioAnswer("note"));
    // The answer's own name goes once the cache has it and nobody holds it.
    EXPECT_TRUE(waitUntil([] { return speech::filesIn(AppPaths::temporary()).isEmpty(); }));
}

// The note asked for again right after Stop, its answer still on its way:
// the answer is waited for, not asked again, and the note is made of it.
TEST_F(WelcomeAudioTest, TheNoteAskedAgainAfterStopWaitsForItsAnswer) {
    server.on("POST", speechPath,
              FakeResponse::bytes(200, speech::audioAnswer("note"), "audio/mpeg").held());
    LogCapture log;
    const QFuture<std::optional<QUrl>> stopped = service().getWelcomeAudio();
    ASSERT_TRUE(waitUntil(
        [&] { return server.heldRequests().size() == 1 && speech::requestsSent(log) == 1; }));
    GenerationPipeline::shared().stopAll();
    ASSERT_TRUE(speech::finish(stopped));
    const QFuture<std::optional<QUrl>> again = service().getWelcomeAudio();
    EXPECT_FALSE(waitUntil([&] { return server.requestCount() > 1; }, 500)) << "asked again";
    server.releaseAll();
    EXPECT_EQ(resultOf(again), QUrl::fromLocalFile(notePath));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_EQ(readFile(notePath), speech::audioAnswer("note"));
    // Paid once, by the run that asked.
    ASSERT_TRUE(
        waitUntil([] { return UsageTrackingService::shared().exportUsageData().size() == 1; }));
    EXPECT_FALSE(
        waitUntil([] { return UsageTrackingService::shared().exportUsageData().size() > 1; }, 300));
}

TEST_F(WelcomeAudioTest, CompletingTheTestAlwaysLowersTheFlag) {
    for (const QVariant& before : {QVariant(), QVariant(true), QVariant(false)}) {
        if (before.isValid()) {
            UserDefaults::standard().set("onboardingShortcutTest", before);
        } else {
            UserDefaults::standard().remove("onboardingShortcutTest");
        }
        service().completeOnboardingTest();
        EXPECT_TRUE(UserDefaults::standard().contains("onboardingShortcutTest"));
        EXPECT_FALSE(UserDefaults::standard().boolValue("onboardingShortcutTest"));
    }
}

// Nothing in Lectoria raises "onboardingShortcutTest"; when something does,
// the read-aloud shortcut plays the note once.
TEST_F(WelcomeAudioTest, TheReadAloudShortcutPlaysTheNoteDuringTheShortcutTest) {
    server.on("POST", speechPath,
              FakeResponse::bytes(200, speech::audioAnswer("note-mp3"), "audio/mpeg"));
    installFake<HotKeyRegistry, FakeHotKeyRegistry>();
    FakeAudioEngine& engine = FakeAudioEngine::installInSharedPlayer();
    store({{"onboardingShortcutTest", true}, {"onboardingCompleted", true}});
    QSignalSpy completed(&NotificationCenter::defaultCenter(),
                         &NotificationCenter::onboardingShortcutTestCompleted);

    KeyboardShortcutManager& manager = KeyboardShortcutManager::shared();
    ASSERT_TRUE(speech::finish(manager.handleReadAloud()));
    EXPECT_EQ(engine.loadedUrl(), QUrl::fromLocalFile(notePath));
    EXPECT_EQ(AppState::shared().currentPlayingTitle(), "Welcome to Lectoria");
    EXPECT_TRUE(AppState::shared().showFloatingPlayer());
    EXPECT_FALSE(UserDefaults::standard().boolValue("onboardingShortcutTest"));
    EXPECT_EQ(completed.count(), 1);
    EXPECT_EQ(server.requests("POST", speechPath).size(), 1);

    // The flag is down: the next press reads the selection, and asks nothing.
    LogCapture log;
    ASSERT_TRUE(speech::finish(manager.handleReadAloud()));
    EXPECT_TRUE(log.hasConsoleLine("⚠️ No text captured"));
    EXPECT_EQ(server.requests("POST", speechPath).size(), 1);
}
