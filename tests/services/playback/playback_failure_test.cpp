#include "core/Replaceable.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/speech/TTSCacheService.h"
#include "support/DesktopFakes.h"
#include "support/FakeAudioEngine.h"
#include "support/Futures.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/speech_test_support.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

class PlaybackFailureTest : public IsolatedTest {};

// A file that cannot play is said, with the player's reason and whose fault
// it was, instead of a player that just shows 0:00.
TEST_F(PlaybackFailureTest, AFailureIsToldWithWhatFailed) {
    auto desktop = std::make_unique<FakeDesktop>();
    FakeDesktop& fake = *desktop;
    Replaceable<Desktop>::replace(std::move(desktop));
    FakeAudioEngine& engine = FakeAudioEngine::installInSharedPlayer();
    const struct {
        AudioEngine::Failure failure;
        const char* message;
        const char* told;
    } cases[] = {
        {AudioEngine::Failure::file, "Could not determine type of stream.",
         "The audio file cannot be played: Could not determine type of stream."},
        {AudioEngine::Failure::output, "Failed to connect: Connection refused",
         "The sound output cannot be used: Failed to connect: Connection refused"},
        {AudioEngine::Failure::engine, "Your GStreamer installation is missing a plug-in.",
         "Lectoria's audio engine cannot play it: Your GStreamer installation is missing a "
         "plug-in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fake.alerts.clear();
        AudioPlayerManager::shared().play({QUrl::fromLocalFile(tempDir() + "/broken.mp3")});
        engine.failLoad(QString::fromLatin1(c.message), c.failure);
        ASSERT_TRUE(waitUntil([&] { return !fake.alerts.isEmpty(); }));
        ASSERT_EQ(fake.alerts.size(), 1);
        EXPECT_EQ(fake.alerts.first().messageText, "Playback Failed");
        EXPECT_EQ(fake.alerts.first().informativeText, QString::fromUtf8(c.told));
        EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer());
    }
}

// A clip of the audio cache whose own file cannot play leaves the cache, so
// that the next read of its text asks the service again. One that failed
// for the sound output or the engine stays (it was paid for, and plays once
// the output works), as do the cache's other clips and files not the cache's.
TEST_F(PlaybackFailureTest, ACachedClipLeavesTheCacheOnlyWhenItsOwnFileCannotPlay) {
    Replaceable<Desktop>::replace(std::make_unique<FakeDesktop>());
    FakeAudioEngine& engine = FakeAudioEngine::installInSharedPlayer();
    TTSCacheService cache;
    // Audio the fake engine is told it cannot load.
    auto write = [&](const QString& name) {
        const QString file = tempDir() + u'/' + name;
        EXPECT_TRUE(speech::writeFile(file, speech::audioAnswer(name.toUtf8())));
        return file;
    };
    auto store = [&](const QString& text) {
        const QString file = write(text + "mp3");
        const std::optional<QUrl> cached =
            resultOf(cache.cacheAudio(QUrl::fromLocalFile(file), text, "alloy", 1.0));
        EXPECT_TRUE(cached);
        return cached.value_or(QUrl());
    };
    const QUrl broken = store("Broken.");
    const QUrl fine = store("Fine.");

    // The output, then the engine, fail: the clip stays, and plays once
    // the output works again.
    for (const AudioEngine::Failure failure :
         {AudioEngine::Failure::output, AudioEngine::Failure::engine}) {
        AudioPlayerManager::shared().play({broken});
        engine.failLoad(QStringLiteral("Failed to connect: Connection refused"), failure);
    }
    EXPECT_EQ(resultOf(cache.getCachedAudio("Broken.", "alloy", 1.0)), broken);
    EXPECT_TRUE(QFileInfo::exists(broken.toLocalFile()));
    AudioPlayerManager::shared().play({broken});
    engine.completeLoad(1.0);
    EXPECT_TRUE(AudioPlayerManager::shared().isPlaying());

    // Not the cache's file: nothing of the cache goes.
    const QString other = write("other.mp3");
    AudioPlayerManager::shared().play({QUrl::fromLocalFile(other)});
    engine.failLoad(QStringLiteral("Could not determine type of stream."));
    // The clip's own file.
    AudioPlayerManager::shared().play({broken});
    engine.failLoad(QStringLiteral("Could not determine type of stream."),
                    AudioEngine::Failure::file);

    EXPECT_FALSE(resultOf(cache.getCachedAudio("Broken.", "alloy", 1.0)));
    EXPECT_FALSE(QFileInfo::exists(broken.toLocalFile()));
    EXPECT_EQ(resultOf(cache.getCachedAudio("Fine.", "alloy", 1.0)), fine);
    EXPECT_TRUE(QFileInfo::exists(other));
}

} // namespace
