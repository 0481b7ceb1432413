#include "models/AppState.h"
#include "platform/linux/GstAudioEngine.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/usage/UsageTracker.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

namespace {
class AudioPlaybackRunTest : public IsolatedTest {};
} // namespace

// The whole player on the real engine, in real time: a clock-synchronised
// fake sink plays the file as long as a sound card would.
TEST_F(AudioPlaybackRunTest, TheThreeSecondFixturePlaysToItsEnd) {
    auto engine = std::make_unique<GstAudioEngine>();
    engine->setAudioSink("fakesink sync=true");
    AudioPlayerManager& player = AudioPlayerManager::shared();
    player.setEngine(std::move(engine));
    LogCapture log;

    player.play(QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3"));
    ASSERT_TRUE(waitUntil([&] { return player.isPlaying(); }, 5000));
    EXPECT_NEAR(player.duration(), 3.0, 0.1);
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().currentTime() > 0; }, 5000));
    EXPECT_TRUE(AppState::shared().showFloatingPlayer());

    ASSERT_TRUE(waitUntil([&] { return !player.isPlaying(); }, 10000));
    EXPECT_TRUE(log.hasConsoleLine("🏁 Playback finished - preserving player for replay"));
    EXPECT_TRUE(player.hasPlayer());
    EXPECT_NEAR(player.currentTime(), player.duration(), 0.01);
    EXPECT_NEAR(UsageTracker::shared().stats().totalListeningTime, 3.0, 0.4);
    EXPECT_TRUE(log.hasConsoleLine("📊 Tracked playback session: 3s") ||
                log.hasConsoleLine("📊 Tracked playback session: 2s"));
    EXPECT_FALSE(AppState::shared().isPlaying());

    player.stop(false);
    EXPECT_NEAR(UsageTracker::shared().stats().totalListeningTime, 3.0, 0.4);
}
