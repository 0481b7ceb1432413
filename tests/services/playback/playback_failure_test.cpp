#include "core/Replaceable.h"
#include "services/playback/AudioPlayerManager.h"
#include "support/DesktopFakes.h"
#include "support/FakeAudioEngine.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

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

} // namespace
