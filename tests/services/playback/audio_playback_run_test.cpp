#include "models/AppState.h"
#include "platform/linux/GstAudioEngine.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/usage/UsageTracker.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QElapsedTimer>

namespace {
class AudioPlaybackRunTest : public IsolatedTest {};
} // namespace

// The whole player on the real engine, in real time: a clock-synchronised
// fake sink plays the file as long as a sound card would. The listening time
// is the wall time from the start to the end the player saw, which on a busy
// machine runs past the file's length: it is bounded by the time this test
// itself watched the file play, not by a figure of its own.
TEST_F(AudioPlaybackRunTest, TheThreeSecondFixturePlaysToItsEnd) {
    auto engine = std::make_unique<GstAudioEngine>();
    engine->setAudioSink("fakesink sync=true");
    AudioPlayerManager& player = AudioPlayerManager::shared();
    player.setEngine(std::move(engine));
    LogCapture log;

    QElapsedTimer watched;
    watched.start();
    player.play({QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3")});
    ASSERT_TRUE(waitUntil([&] { return player.isPlaying(); }));
    EXPECT_NEAR(player.duration(), 3.0, 0.1);
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().currentTime() > 0; }));
    EXPECT_TRUE(AppState::shared().showFloatingPlayer());

    ASSERT_TRUE(waitUntil([&] { return !player.isPlaying(); }));
    const double watchedSeconds = watched.elapsed() / 1000.0;
    EXPECT_TRUE(log.hasConsoleLine("🏁 Playback finished - preserving player for replay"));
    EXPECT_TRUE(player.hasPlayer());
    EXPECT_NEAR(player.currentTime(), player.duration(), 0.01);
    // At least the file's length (less the few statements between asking the
    // pipeline to play and taking the start time); at most what was watched,
    // with a millisecond of rounding on each clock.
    const double listened = UsageTracker::shared().stats().totalListeningTime;
    EXPECT_GE(listened, player.duration() - 0.4);
    EXPECT_LE(listened, watchedSeconds + 0.002);
    EXPECT_TRUE(log.hasConsoleLine(
        QStringLiteral("📊 Tracked playback session: %1s").arg(static_cast<qint64>(listened))));
    EXPECT_FALSE(AppState::shared().isPlaying());

    // The time after the end is not listening.
    player.stop(false);
    EXPECT_EQ(UsageTracker::shared().stats().totalListeningTime, listened);
}
