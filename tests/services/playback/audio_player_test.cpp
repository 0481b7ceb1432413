/*
 * Tests drive the shared AudioPlayerManager against a fake engine and a manual clock, so loads,
 * ticks, ends and elapsed time happen only when a test makes them happen. A typical test starts a
 * file with startPlaying and moves clock and position together with playFor. It then checks the
 * engine calls the player made, its console lines, the AppState it published and the listening
 * time that UsageTracker recorded. Some AppState writes, such as opening the floating player, are
 * queued to the GUI thread, so flush runs them before those checks. Listening time follows the
 * clock between recorded marks, not the position.
 */
#include "core/Clock.h"
#include "core/OwnedFile.h"
#include "core/Replaceable.h"
#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/usage/UsageTracker.h"
#include "support/DesktopFakes.h"
#include "support/FakeAudioEngine.h"
#include "support/LogCapture.h"
#include "support/RunInProgress.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QThreadPool>

#include <functional>

namespace {

// Only the paths of these files matter to the fake engine. The player logs whether a file exists,
// and the item test copies this one.
const QUrl speechFile = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");
const QUrl otherFile = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/tone-440hz-10s.mp3");

class AudioPlayerTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The shared player gets a fake engine, and the test keeps a pointer to it to complete
        // loads, move the position and read the calls it received.
        fake = &FakeAudioEngine::installInSharedPlayer();
        player = &AudioPlayerManager::shared();
        // The player reads time from this manual clock, so listening time moves only when a test
        // advances it.
        player->setClock(clock);
    }

    // Runs the work the player queued for the GUI thread.
    static void flush() { QCoreApplication::processEvents(); }

    // Loads a file and completes the load at once with the given length. flush then runs the
    // queued AppState writes, so each test starts from a published, playing state.
    void startPlaying(double duration = 30.0, const QUrl& url = speechFile,
                      const QString& context = {}) {
        player->play({url, {}, context});
        fake->completeLoad(duration);
        flush();
    }

    // Plays on for `seconds` of wall-clock time and of position.
    void playFor(double seconds) {
        // Clock and position move by the same amount here. Tests that need them apart move only
        // one, as ShortSessionsAreDroppedButRestartTheMark moves the position alone.
        clock.advance(static_cast<qint64>(seconds * 1000));
        fake->advanceTo(fake->position() + seconds);
    }

    static AppState& state() { return AppState::shared(); }
    static double listened() { return UsageTracker::shared().stats().totalListeningTime; }

    // Only differences from this fixed instant matter to listening time.
    ManualClock clock{QDateTime(QDate(2025, 3, 3), QTime(14, 5), Qt::UTC)};
    FakeAudioEngine* fake = nullptr;
    AudioPlayerManager* player = nullptr;
};

} // namespace

TEST_F(AudioPlayerTest, StartRateComesFromDefaultSpeed) {
    const struct {
        const char* name;
        QVariant stored; // invalid: key absent
        float rate;
        PlaybackSpeed published;
    } cases[] = {
        {"absent", QVariant(), 1.0f, PlaybackSpeed::normal},
        {"zero", 0.0, 1.0f, PlaybackSpeed::normal},
        {"negative", -1.5, 1.0f, PlaybackSpeed::normal},
        {"not a number", "fast", 1.0f, PlaybackSpeed::normal},
        {"infinite", "inf", 1.0f, PlaybackSpeed::normal},
        {"one and a half", 1.5, 1.5f, PlaybackSpeed::onePointFive},
        {"double", 2.0, 2.0f, PlaybackSpeed::doubleSpeed},
        {"not a speed step", 1.3, 1.3f, PlaybackSpeed::triple}, // unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An invalid QVariant stands for an absent key, so the key is removed rather than stored.
        if (c.stored.isValid()) {
            UserDefaults::standard().set(QStringLiteral("defaultSpeed"), c.stored);
        } else {
            UserDefaults::standard().remove(QStringLiteral("defaultSpeed"));
        }
        // Setting 3.0 first shows that the start rate comes from defaultSpeed and not from the
        // last set speed: every unusable stored value must give 1.0, not 3.0.
        player->setSpeed(3.0f);
        fake->clearCalls();
        startPlaying();
        EXPECT_EQ(player->playbackRate(), c.rate);
        EXPECT_EQ(fake->rate(), static_cast<double>(c.rate));
        // Only the calls from play onward are compared: play, then the rate with ten significant
        // digits, then ticks 500.
        EXPECT_EQ(
            fake->calls().mid(fake->calls().indexOf("play")),
            QStringList({"play", "rate " + QString::number(static_cast<double>(c.rate), 'g', 10),
                         "ticks 500"}));
        // A stored value that matches a speed step publishes that step. 1.3 matches none, so the
        // triple step set by setSpeed(3.0f) stays, which the table marks as unchanged.
        EXPECT_EQ(state().currentSpeed(), c.published);
    }
}

// The speed the player shows is the one it plays at, whatever happened
// between: closed while playing and started again, or a file loaded paused.
TEST_F(AudioPlayerTest, TheSpeedShownIsTheSpeedItPlaysAt) {
    const struct {
        const char* name;
        std::function<void(AudioPlayerManager&, FakeAudioEngine&)> before;
    } cases[] = {
        {"closed while playing, then played again",
         [](AudioPlayerManager& player, FakeAudioEngine&) { player.stop(false); }},
        {"another file loaded paused",
         [](AudioPlayerManager& player, FakeAudioEngine& fake) {
             player.play({otherFile}, false);
             fake.completeLoad(10.0);
         }},
    };
    // The stored 1.5 differs from the 2.0 set below, so the test can see whichever rate restarted
    // playback takes.
    UserDefaults::standard().set(QStringLiteral("defaultSpeed"), 1.5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startPlaying();
        player->setSpeed(2.0f);
        c.before(*player, *fake);
        flush();
        // The expectation is whatever AppState shows after the interruption. The test only
        // requires that the engine then plays at that speed.
        const PlaybackSpeed shown = state().currentSpeed();
        player->togglePlayPause();
        // When the toggle started a new load rather than playing, the load is completed here so
        // playback can begin.
        if (!fake->isPlayingNow()) {
            fake->completeLoad(30.0);
        }
        flush();
        ASSERT_TRUE(player->isPlaying());
        // rawValue turns the shown step into the rate compared with the engine's.
        EXPECT_EQ(fake->rate(), rawValue(shown));
        EXPECT_EQ(state().currentSpeed(), shown);
        player->stop(false);
    }
}

TEST_F(AudioPlayerTest, PlayLogsLoadsAndStartsWhenReady) {
    UserDefaults::standard().set(QStringLiteral("defaultSpeed"), 1.5);
    LogCapture log;
    player->play({speechFile});
    EXPECT_EQ(player->currentURL(), speechFile);
    EXPECT_TRUE(player->hasPlayer());
    EXPECT_FALSE(player->isPlaying());
    // Before the load completes the rate stays 1.0. The stored 1.5 is applied only once the item
    // is ready.
    EXPECT_EQ(player->playbackRate(), 1.0f); // taken on when ready
    // play only loads; playing starts from completeLoad.
    EXPECT_EQ(fake->calls(), QStringList({"load " + speechFile.toString()}));

    // The fake's volume is set so that the log line reporting it has a known value.
    fake->setVolume(0.8);
    fake->completeLoad(42.25);
    EXPECT_TRUE(player->isPlaying());
    EXPECT_EQ(player->duration(), 42.25);
    EXPECT_EQ(player->playbackRate(), 1.5f);
    EXPECT_EQ(log.consoleLines(), QStringList({
                                      "",
                                      "🎵 AudioPlayerManager.play() called",
                                      "   URL: " + speechFile.toString(),
                                      "   File exists: true",
                                      "   AVPlayer created: true",
                                      "   AVPlayerItem created: true",
                                      "   Initial playback speed: 1.5x",
                                      "🎬 AVPlayerItem status changed: 0",
                                      "🎬 AVPlayerItem status changed: 1",
                                      "✅ AVPlayerItem ready to play!",
                                      "   Duration: 42.25s",
                                      "   Calling player.play()...",
                                      "   Player is playing: true",
                                      "▶️ Starting playback at 1.5x speed (from settings)",
                                      "   Current player rate: 1.5",
                                      "   Current player volume: 0.8",
                                      "   Current player isMuted: false",
                                  }));
    // The player opens once the queued write has run.
    EXPECT_EQ(state().currentSpeed(), PlaybackSpeed::onePointFive);
    // showFloatingPlayer goes through the GUI-thread queue, so it stays false until flush runs it,
    // while currentSpeed above was already set.
    EXPECT_FALSE(state().showFloatingPlayer());
    flush();
    EXPECT_TRUE(state().showFloatingPlayer());
}

TEST_F(AudioPlayerTest, AMissingFileIsOnlyReportedByItsLine) {
    LogCapture log;
    const QUrl missing = QUrl::fromLocalFile(tempDir() + "/missing.mp3");
    player->play({missing});
    EXPECT_TRUE(log.hasConsoleLine("   File exists: false"));
    // A missing file is still handed to the engine; before loading, the log line is its only sign.
    EXPECT_EQ(fake->loadedUrl(), missing);
}

TEST_F(AudioPlayerTest, AFileThatFailsToLoadLeavesAnIdlePlayerAndANewerRunsProgress) {
    auto desktop = std::make_unique<FakeDesktop>();
    const QList<Alert>& alerts = desktop->alerts;
    // The reference into the fake is taken before the move, since the unique_ptr is empty
    // afterwards.
    Replaceable<Desktop>::replace(std::move(desktop));
    state().askFloatingPlayer(PlayerRequest::show);
    QSignalSpy failures(player, &AudioPlayerManager::loadFailed);
    player->play({speechFile});
    // A newer run started meanwhile; its progress is not this file's.
    RunInProgress run;
    setEnv("OPENAI_BASE_URL", run.baseUrl());
    setEnv("OPENAI_API_KEY", "test-key");
    // The run sets processingProgress to 0.5. The failed load must leave that run's progress and
    // its processing flag untouched.
    ASSERT_TRUE(run.start());
    ASSERT_EQ(state().processingProgress(), 0.5);
    LogCapture log;
    // One failure is reported three ways: these log lines, a single loadFailed signal with the URL
    // and message, and one alert.
    fake->failLoad("Could not determine type of stream.");
    EXPECT_EQ(log.consoleLines(),
              QStringList({"🎬 AVPlayerItem status changed: 2", "❌ AVPlayerItem FAILED to load",
                           "   Error: Could not determine type of stream."}));
    EXPECT_FALSE(player->hasPlayer());
    EXPECT_FALSE(player->isPlaying());
    // A file that cannot play is not one to download or save.
    EXPECT_TRUE(player->currentURL().isEmpty());
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures.first().at(0).toUrl(), speechFile);
    EXPECT_EQ(failures.first().at(1).toString(), "Could not determine type of stream.");
    flush();
    EXPECT_TRUE(state().isProcessing());
    EXPECT_EQ(state().processingProgress(), 0.5);
    EXPECT_FALSE(state().isPlaying());
    ASSERT_EQ(alerts.size(), 1) << "the user is told";
    EXPECT_EQ(alerts.first().informativeText,
              "The audio file cannot be played: Could not determine type of stream.");

    fake->clearCalls();
    player->togglePlayPause();
    // With no player left, play/pause has nothing to resume and makes no engine call.
    EXPECT_TRUE(fake->calls().isEmpty());
}

TEST_F(AudioPlayerTest, TicksPublishThePosition) {
    startPlaying(30.0);
    fake->advanceTo(3.0);
    EXPECT_EQ(player->currentTime(), 3.0);
    EXPECT_EQ(state().currentTime(), 3.0);
    // 3 of 30 seconds gives a progress of 0.1.
    EXPECT_DOUBLE_EQ(state().playbackProgress(), 0.1);
    EXPECT_EQ(state().totalTime(), 30.0);
    EXPECT_TRUE(state().isPlaying());

    // While the length is not known the progress stays 0.
    fake->changeDuration(0.0);
    fake->advanceTo(4.0);
    EXPECT_EQ(state().playbackProgress(), 0.0);
    EXPECT_EQ(state().totalTime(), 0.0);
}

TEST_F(AudioPlayerTest, PauseAndResumeFollowTheReplayWindow) {
    // Positions 0.4 s from the end and at the end make the next resume restart. A position 0.6 s
    // from the end does not, and neither does an unknown length of 0.
    const struct {
        const char* name;
        double duration;
        double position;
        bool restarts;
    } cases[] = {
        {"0.4 s before the end", 30.0, 29.6, true},
        {"at the end", 30.0, 30.0, true},
        {"0.6 s before the end", 30.0, 29.4, false},
        {"length unknown", 0.0, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startPlaying(c.duration);
        fake->advanceTo(c.position);
        LogCapture log;
        player->togglePlayPause();
        EXPECT_FALSE(player->isPlaying());
        EXPECT_FALSE(fake->isPlayingNow());
        EXPECT_EQ(log.consoleLines(), QStringList({"⏸️ Paused playback"}));
        flush();
        EXPECT_FALSE(state().isPlaying());

        log.clear();
        fake->clearCalls();
        // A speed set while paused reaches the engine only on resume, as the rate call after play.
        player->setSpeed(1.25f);
        fake->clearCalls();
        log.clear();
        player->togglePlayPause();
        // A plain resume is play and then the rate; a restart puts a seek to 0 before both.
        QStringList expectedCalls{"play", "rate 1.25"};
        QStringList expectedLines{"▶️ Resumed playback at 1.25x speed",
                                  "   Current player rate: 1.25"};
        if (c.restarts) {
            expectedCalls.prepend("seek 0");
            expectedLines.prepend("🔄 At end of audio - seeking to beginning for replay");
        }
        EXPECT_EQ(fake->calls(), expectedCalls);
        EXPECT_EQ(log.consoleLines(), expectedLines);
        EXPECT_EQ(fake->position(), c.restarts ? 0.0 : c.position);
        EXPECT_TRUE(player->isPlaying());
        flush();
        EXPECT_TRUE(state().isPlaying());
    }
}

TEST_F(AudioPlayerTest, TheEndKeepsThePlayerForReplay) {
    startPlaying(3.0);
    // 2.5 s of clock before the end logs a session of 2s, because the logged figure is cut to
    // whole seconds.
    playFor(2.5);
    LogCapture log;
    fake->reachEnd();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(player->hasPlayer());
    EXPECT_EQ(player->duration(), 3.0);
    EXPECT_EQ(player->currentURL(), speechFile);
    EXPECT_EQ(
        log.consoleLines(),
        QStringList({"🏁 Playback finished - preserving player for replay",
                     "📊 Tracked playback session: 2s",
                     "✅ Audio ready for replay - player, URL, and duration preserved",
                     "   currentURL: speech-3s.mp3", "   duration: 3.0s", "   currentTime: 3.0s"}))
        << log.consoleLines().join('\n').toStdString();
    flush();
    EXPECT_FALSE(state().isPlaying());
    EXPECT_TRUE(state().showFloatingPlayer());

    fake->clearCalls();
    player->togglePlayPause();
    // A replay after the end seeks to 0, then plays at rate 1, since no speed was stored.
    EXPECT_EQ(fake->calls(), QStringList({"seek 0", "play", "rate 1"}));
    EXPECT_TRUE(player->isPlaying());
}

TEST_F(AudioPlayerTest, StopResetsPlaybackAndClosesThePlayerOnlyWhenForced) {
    // Both kinds of stop reset playback. Only a forced stop also closes the floating player and
    // clears the context.
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        startPlaying(30.0, speechFile, "Some text");
        player->setSpeed(1.5f);
        fake->advanceTo(12.0);
        ASSERT_TRUE(state().showFloatingPlayer());
        LogCapture log;
        fake->clearCalls();

        player->stop(force);
        // Ticks are turned off before the pause and the unload.
        EXPECT_EQ(fake->calls(), QStringList({"ticks off", "pause", "unload"}));
        EXPECT_FALSE(player->hasPlayer());
        EXPECT_FALSE(player->isPlaying());
        EXPECT_EQ(player->currentTime(), 0.0);
        EXPECT_EQ(player->duration(), 0.0);
        // The URL and rate survive the stop, so the same file can play again at the same speed.
        EXPECT_EQ(player->currentURL(), speechFile);
        EXPECT_EQ(player->playbackRate(), 1.5f);
        flush();
        EXPECT_FALSE(state().isPlaying());
        EXPECT_EQ(state().playbackProgress(), 0.0);
        EXPECT_EQ(state().currentTime(), 0.0);
        EXPECT_EQ(state().totalTime(), 0.0);
        EXPECT_EQ(state().showFloatingPlayer(), !force);
        EXPECT_EQ(state().currentPlayingContext(), force ? "" : "Some text");
        EXPECT_EQ(log.hasConsoleLine("🔒 Floating player force closed - user must use Cmd+Shift+R"),
                  force);

        fake->clearCalls();
        // With no player, a seek is dropped without any engine call.
        player->seek(3.0);
        EXPECT_TRUE(fake->calls().isEmpty());
        // Played again, the stopped file starts from its beginning.
        player->togglePlayPause();
        // The kept URL is loaded anew rather than resumed.
        EXPECT_EQ(fake->calls(), QStringList({"load " + speechFile.toString()}));
        EXPECT_TRUE(player->hasPlayer());
        player->stop(false);
    }
}

TEST_F(AudioPlayerTest, PlayingAnotherFileRecordsTheSessionAndResetsTheState) {
    startPlaying(30.0);
    playFor(5.0);
    ASSERT_EQ(state().currentTime(), 5.0);
    LogCapture log;
    player->play({otherFile});
    EXPECT_EQ(player->currentURL(), otherFile);
    // Switching files closes the running session: the 5 s of clock is recorded before the new file
    // loads.
    EXPECT_TRUE(log.hasConsoleLine("📊 Tracked playback session: 5s"));
    EXPECT_EQ(listened(), 5.0);
    flush();
    EXPECT_EQ(state().currentTime(), 0.0);
    EXPECT_EQ(state().totalTime(), 0.0);
    EXPECT_FALSE(state().isPlaying());
}

TEST_F(AudioPlayerTest, ListeningTimeIsRecordedEveryTenSecondsOfPosition) {
    startPlaying(60.0);
    LogCapture log;
    // Recording is triggered by position. At 9.5 nothing is recorded; at 10 the 10 s of clock so
    // far is recorded.
    playFor(9.5);
    EXPECT_EQ(listened(), 0.0);
    playFor(0.5);
    EXPECT_EQ(listened(), 10.0);
    EXPECT_EQ(log.consoleLines(), QStringList({"📊 Tracked playback session: 10s"}));

    // Back to 2 s: the next recording waits until the position passes 20 s.
    player->seek(2.0);
    playFor(9.5); // 11.5
    EXPECT_EQ(listened(), 10.0);
    playFor(8.5); // 20.0
    // At 20 the clock has run 10 + 9.5 + 8.5 = 28 s, all of it recorded, though the position moved
    // only 18 s since the seek to 2.
    EXPECT_EQ(listened(), 28.0);
}

TEST_F(AudioPlayerTest, PausedTimeIsNotListening) {
    startPlaying(60.0);
    playFor(4.0);
    player->togglePlayPause();
    // An hour passes while paused and must not count.
    clock.advance(3600 * 1000);
    player->togglePlayPause();
    playFor(3.5);
    LogCapture log;
    player->stop(false);
    // 4 + 3.5 = 7.5 s is recorded, and the log line cuts it to 7s.
    EXPECT_EQ(listened(), 7.5);
    EXPECT_EQ(log.consoleLines(), QStringList({"📊 Tracked playback session: 7s"}));
}

TEST_F(AudioPlayerTest, TimeAfterTheEndIsNotListening) {
    startPlaying(5.0);
    playFor(5.0);
    fake->reachEnd();
    EXPECT_EQ(listened(), 5.0);
    // Hours after the end add nothing, and the stop has no session left to log.
    clock.advance(3 * 3600 * 1000);
    LogCapture log;
    player->stop(false);
    EXPECT_EQ(listened(), 5.0);
    EXPECT_TRUE(log.consoleLines().isEmpty());

    // Replaying counts again from the moment playback restarts.
    startPlaying(5.0);
    playFor(5.0);
    fake->reachEnd();
    clock.advance(60 * 1000);
    player->togglePlayPause();
    playFor(2.0);
    player->stop(false);
    // The two runs give 5 + 5, and the replay adds 2, for 12. The minute between the end and the
    // replay does not count.
    EXPECT_EQ(listened(), 12.0);
}

TEST_F(AudioPlayerTest, ShortSessionsAreDroppedButRestartTheMark) {
    startPlaying(60.0);
    // One second of play is too short to record, so the stop records and logs nothing.
    clock.advance(1000);
    LogCapture log;
    player->stop(false);
    EXPECT_EQ(listened(), 0.0);
    EXPECT_TRUE(log.consoleLines().isEmpty());

    startPlaying(60.0);
    clock.advance(500);
    // Passing 10 s triggers a recording of 0.5 s of clock, which is dropped as too short. The mark
    // still moves, so the stop adds only the 2 s after it.
    fake->advanceTo(10.0); // a recording of 0.5 s: dropped
    EXPECT_EQ(listened(), 0.0);
    clock.advance(2000);
    player->stop(false);
    EXPECT_EQ(listened(), 2.0);
}

TEST_F(AudioPlayerTest, SetSpeedAppliesWhilePlayingAndIsAlwaysCounted) {
    LogCapture log;
    player->setSpeed(1.5f); // no player at all
    EXPECT_EQ(log.consoleLines(),
              QStringList({"🎚️ Speed changed to 1.5x", "   Stored playbackRate: 1.5",
                           "   Current player rate: 0.0", "   Is playing: false"}));
    EXPECT_EQ(player->playbackRate(), 1.5f);

    startPlaying(30.0);
    fake->clearCalls();
    log.clear();
    player->setSpeed(2.0f);
    // While playing, the new rate goes to the engine at once.
    EXPECT_EQ(fake->calls(), QStringList({"rate 2"}));
    EXPECT_EQ(log.consoleLines(),
              QStringList({"🎚️ Speed changed to 2.0x", "   Stored playbackRate: 2.0",
                           "   Current player rate: 2.0", "   Is playing: true"}));
    flush();
    EXPECT_EQ(state().currentSpeed(), PlaybackSpeed::doubleSpeed);

    // Paused: only the stored rate changes until playback resumes.
    player->togglePlayPause();
    fake->clearCalls();
    player->setSpeed(0.75f);
    // Repeating 0.75 changes nothing, yet it is still counted in the usage stats.
    player->setSpeed(0.75f);
    player->setSpeed(1.3f);
    EXPECT_TRUE(fake->calls().isEmpty());
    flush();
    // 1.3 matches no speed step, so the published step stays at 0.75 while the engine later plays
    // at 1.3.
    EXPECT_EQ(state().currentSpeed(), PlaybackSpeed::threeQuarters);
    player->togglePlayPause();
    EXPECT_EQ(fake->rate(), static_cast<double>(1.3f));

    const UsageStats& stats = UsageTracker::shared().stats();
    // Five calls are counted, including the one made before any player existed and the repeated
    // 0.75. 1.3 is summed as the float it was stored as.
    EXPECT_EQ(stats.playbackSpeedCount, 5);
    EXPECT_DOUBLE_EQ(stats.playbackSpeedSum, 1.5 + 2.0 + 0.75 + 0.75 + static_cast<double>(1.3f));
}

TEST_F(AudioPlayerTest, SeeksStayWithinTheFile) {
    startPlaying(30.0);
    fake->clearCalls();
    player->seek(-5.0);
    player->seek(12.5);
    player->seek(100.0);
    // Seeks are clamped to the file: -5 becomes 0 and 100 becomes the 30 s length.
    EXPECT_EQ(fake->calls(), QStringList({"seek 0", "seek 12.5", "seek 30"}));
    // Going to the end while playing ends the file.
    EXPECT_TRUE(waitUntil([&] { return !player->isPlaying(); }));
    EXPECT_TRUE(player->hasPlayer());
    EXPECT_EQ(player->currentTime(), 30.0);
}

TEST_F(AudioPlayerTest, StopPreviewOnlyLogs) {
    LogCapture log;
    player->stopPreview();
    EXPECT_EQ(log.consoleLines(), QStringList({"⏹️ Preview playback stopped"}));
}

TEST_F(AudioPlayerTest, PublishedFieldsSignalOnlyOnChange) {
    QSignalSpy playing(player, &AudioPlayerManager::isPlayingChanged);
    QSignalSpy rate(player, &AudioPlayerManager::playbackRateChanged);
    startPlaying(30.0);
    player->setSpeed(1.0f);
    player->setSpeed(1.0f);
    // Starting gives the only isPlaying change so far. Setting 1.0 twice while the rate is already
    // 1.0 emits no rate signal.
    EXPECT_EQ(playing.size(), 1);
    EXPECT_EQ(rate.size(), 0);
    player->togglePlayPause();
    EXPECT_EQ(playing.size(), 2);
}

TEST_F(AudioPlayerTest, AppStateReadsWhatThePlayerHasAtOnce) {
    // No posted work runs here: AppState must not lag one turn behind.
    const struct {
        const char* name;
        std::function<void(AudioPlayerManager&, FakeAudioEngine&)> act;
        // The AppState signal that the action must emit.
        void (AppState::*changed)();
    } cases[] = {
        {"ready",
         [](auto& p, auto& f) {
             p.play({speechFile});
             f.completeLoad(30.0);
         },
         &AppState::isPlayingChanged},
        {"tick", [](auto&, auto& f) { f.advanceTo(6.0); }, &AppState::currentTimeChanged},
        {"pause", [](auto& p, auto&) { p.togglePlayPause(); }, &AppState::isPlayingChanged},
        {"resume", [](auto& p, auto&) { p.togglePlayPause(); }, &AppState::isPlayingChanged},
        {"speed", [](auto& p, auto&) { p.setSpeed(2.0f); }, &AppState::currentSpeedChanged},
        {"end", [](auto&, auto& f) { f.reachEnd(); }, &AppState::isPlayingChanged},
        {"another file", [](auto& p, auto&) { p.play({otherFile}); }, &AppState::totalTimeChanged},
        {"a titled file",
         [](auto& p, auto&) {
             p.play({speechFile, "Title", "Its text"});
         },
         &AppState::currentPlayingContextChanged},
        {"a late title", [](auto& p, auto&) { p.retitle(speechFile, "Later"); },
         &AppState::currentPlayingTitleChanged},
        {"stop",
         [](auto& p, auto& f) {
             p.play({speechFile});
             f.completeLoad(30.0);
             p.stop(false);
         },
         &AppState::isPlayingChanged},
    };
    // The cases share one player and run in order, each acting on what the one before left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy changed(&state(), c.changed);
        c.act(*player, *fake);
        // The signal must fire during the action itself, and every field must already match the
        // player with no flush in between.
        EXPECT_FALSE(changed.isEmpty());
        EXPECT_EQ(state().isPlaying(), player->isPlaying());
        EXPECT_EQ(state().currentTime(), player->currentTime());
        EXPECT_EQ(state().totalTime(), player->duration());
        // Progress is position over length, or 0 when the length is 0.
        EXPECT_DOUBLE_EQ(state().playbackProgress(),
                         player->duration() > 0 ? player->currentTime() / player->duration() : 0);
        EXPECT_EQ(rawValue(state().currentSpeed()), player->playbackRate());
        EXPECT_EQ(state().currentPlayingTitle(), player->item().title);
        EXPECT_EQ(state().currentPlayingContext(), player->item().context);
    }
}

// What plays is given whole and stays whole: a title comes late only for
// the file it belongs to, the item outlives a stop and a replay, and a file
// of ours goes once neither the player nor anyone else holds it.
TEST_F(AudioPlayerTest, WhatPlaysIsOneItemThatHoldsItsFile) {
    const auto copy = [this](const QString& name) {
        const QString path = tempDir() + u'/' + name;
        EXPECT_TRUE(QFile::copy(speechFile.toLocalFile(), path));
        return QUrl::fromLocalFile(path);
    };
    const QUrl first = copy("first.mp3");
    const QUrl second = copy("second.mp3");
    // OwnedFile::adopt gives the item its file. The file is deleted once no copy of the item holds
    // it.
    player->play({first, "First", "The first text", OwnedFile::adopt(first)});
    fake->completeLoad(3.0);
    EXPECT_EQ(player->item().file, first);
    EXPECT_EQ(state().currentPlayingTitle(), "First");
    EXPECT_EQ(state().currentPlayingContext(), "The first text");

    // A retitle for a URL that is not playing is ignored.
    player->retitle(second, "Not this one's");
    EXPECT_EQ(state().currentPlayingTitle(), "First");
    player->retitle(first, "First, titled");
    EXPECT_EQ(state().currentPlayingTitle(), "First, titled");

    // Stopped, then played again from the player: the same item.
    player->stop(false);
    // After stop, the toggle reloads the same item, which keeps its later title.
    player->togglePlayPause();
    fake->completeLoad(3.0);
    EXPECT_EQ(player->item().title, "First, titled");
    EXPECT_TRUE(QFile::exists(first.toLocalFile()));

    // Someone who may go back to it holds the item: the file stays.
    std::optional<PlayerItem> kept = player->item();
    player->play({second, "Second", "The second text", OwnedFile::adopt(second)});
    EXPECT_EQ(state().currentPlayingTitle(), "Second");
    EXPECT_EQ(state().currentPlayingContext(), "The second text");
    // Pool work is finished first, so the file is not seen as present only because a deletion is
    // still queued.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(QFile::exists(first.toLocalFile()));
    kept.reset();
    // Dropping the last copy lets the file go. The deletion is not immediate, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(first.toLocalFile()); }));

    // A file that cannot play leaves nothing behind it.
    auto desktop = std::make_unique<FakeDesktop>();
    Replaceable<Desktop>::replace(std::move(desktop));
    // The second file's failed load clears the item and the published title and context, and
    // removes its file.
    fake->failLoad("Could not determine type of stream.");
    EXPECT_TRUE(player->item().file.isEmpty());
    EXPECT_TRUE(state().currentPlayingTitle().isEmpty());
    EXPECT_TRUE(state().currentPlayingContext().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(second.toLocalFile()); }));
}
