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

// A file that cannot play is said, with the player's reason, instead of a
// player that just shows 0:00.
TEST_F(PlaybackFailureTest, AFileThatCannotPlayIsReportedToTheUser) {
    auto desktop = std::make_unique<FakeDesktop>();
    FakeDesktop& fake = *desktop;
    Replaceable<Desktop>::replace(std::move(desktop));
    FakeAudioEngine& engine = FakeAudioEngine::installInSharedPlayer();

    AudioPlayerManager::shared().play({QUrl::fromLocalFile(tempDir() + "/broken.mp3")});
    engine.failLoad(QStringLiteral("Could not determine type of stream."));
    ASSERT_TRUE(waitUntil([&] { return !fake.alerts.isEmpty(); }));
    ASSERT_EQ(fake.alerts.size(), 1);
    EXPECT_EQ(fake.alerts.first().messageText, "Playback Failed");
    EXPECT_EQ(fake.alerts.first().informativeText,
              "The audio could not be played: Could not determine type of stream.");
    EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer());
}

// A clip of the audio cache that the player cannot load leaves the cache,
// so that the next read of its text asks the service again; the cache's
// other clips, and files that are not the cache's, stay.
TEST_F(PlaybackFailureTest, ACachedClipThatCannotPlayLeavesTheCache) {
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

    // Not the cache's file: nothing of the cache goes.
    const QString other = write("other.mp3");
    AudioPlayerManager::shared().play({QUrl::fromLocalFile(other)});
    engine.failLoad(QStringLiteral("Could not determine type of stream."));
    AudioPlayerManager::shared().play({broken});
    engine.failLoad(QStringLiteral("Could not determine type of stream."));

    EXPECT_FALSE(resultOf(cache.getCachedAudio("Broken.", "alloy", 1.0)));
    EXPECT_FALSE(QFileInfo::exists(broken.toLocalFile()));
    EXPECT_EQ(resultOf(cache.getCachedAudio("Fine.", "alloy", 1.0)), fine);
    EXPECT_TRUE(QFileInfo::exists(other));
}

} // namespace
