/*
 * Checks that the keyboard shortcut manager registers its hot keys in a fixed order, registers
 * them again when a change is announced, and turns presses into actions. Each test swaps in a fake
 * hot-key registry and a fake audio engine installed in the shared player. The registry records
 * requests, refusals and unregistrations, and the engine records its calls, so both can be read
 * back after each step. Calling manager() is what registers, so the fakes and any stored
 * preferences must be in place before it. Playback state reaches AppState through queued events,
 * which is why tests flush or wait before asserting.
 */
#include "models/AppState.h"
#include "platform/HotKeyRegistry.h"
#include "services/announcements/NotificationCenter.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHotKeyRegistry.h"
#include "support/LogCapture.h"
#include "support/test_helpers.h"

#include <QCoreApplication>

// Registration, re-registration and dispatch, on a fake hot-key registry.
namespace {

using Registration = FakeHotKeyRegistry::Registration;
using HotKeyID = KeyboardShortcutManager::HotKeyID;

const QUrl speechFile = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");

// Each entry is hot-key id, key code and modifier bits, as the stored readAloud entry {keyCode 2,
// modifiers 4096} turning into {1, 2, 0x1000} shows. Entries follow registration order, not
// numeric order: 3 comes after 11, and 6 is absent.
QList<Registration> defaultRegistrations() {
    return {
        {1, 15, 0x300}, {2, 4, 0x300},  {4, 124, 0x100}, {5, 123, 0x100}, {7, 5, 0x300},
        {8, 13, 0x300}, {9, 1, 0x900},  {10, 17, 0x300}, {11, 0, 0x300},  {3, 35, 0x300},
        {12, 1, 0x300}, {13, 3, 0x300}, {14, 2, 0x300},  {15, 37, 0x300}, {16, 12, 0x300},
    };
}

class ShortcutManagerTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The fake has to replace the registry before any test calls manager(), since that call
        // registers against whichever registry is installed at the time.
        registry = &installFake<HotKeyRegistry, FakeHotKeyRegistry>();
        engine_ = &FakeAudioEngine::installInSharedPlayer();
    }

    static KeyboardShortcutManager& manager() { return KeyboardShortcutManager::shared(); }
    static AppState& state() { return AppState::shared(); }
    // Runs queued events once, for places where queued work must finish before asserting but there
    // is no condition to wait for.
    static void flush() { QCoreApplication::processEvents(); }

    // The player's state reaches AppState through the GUI thread's queue.
    static bool playingIs(bool playing) {
        // Polls instead of checking once, because the value only changes after the queued update
        // has been processed.
        return waitUntil([playing] { return state().isPlaying() == playing; });
    }

    void startPlaying() {
        AudioPlayerManager::shared().play({speechFile});
        engine_->completeLoad(30.0);
        flush();                 // what play() queued for AppState comes first
        engine_->advanceTo(0.5); // then a tick tells AppState
        ASSERT_TRUE(playingIs(true));
        // Clearing the recorded calls means later checks such as contains("pause") only see what
        // the shortcut itself caused.
        engine_->clearCalls();
    }

    FakeHotKeyRegistry* registry = nullptr;
    FakeAudioEngine* engine_ = nullptr;
};

} // namespace

TEST_F(ShortcutManagerTest, RegistersTheFifteenDefaultsInOrder) {
    LogCapture log;
    manager();
    // requested records every attempt and active only those that took; both match the defaults
    // here because nothing is refused.
    EXPECT_EQ(registry->requested, defaultRegistrations());
    EXPECT_EQ(registry->active(), defaultRegistrations());
    EXPECT_EQ(manager().hotKeys(), KeyboardShortcutManager::registrationOrder());
    // stop still has an action in handleHotKey, as the stop tests show, but never gets a system
    // registration.
    EXPECT_FALSE(manager().hotKeys().contains(HotKeyID::stop));
    EXPECT_EQ(log.consoleLines(), QStringList{"✅ Registered custom keyboard shortcuts"});
}

TEST_F(ShortcutManagerTest, StoredShortcutsWinAndMissingOnesTakeTheirDefault) {
    store({{QStringLiteral("customKeyboardShortcuts"),
            QByteArray(R"({"readAloud":{"keyCode":2,"modifiers":4096},)"
                       R"("myAction":{"keyCode":9,"modifiers":256}})")}});
    manager();
    QList<Registration> expected = defaultRegistrations();
    // Only readAloud's registration changes; myAction is no known action and yields no
    // registration, and every other action keeps its default.
    expected[0] = {1, 2, 0x1000};
    EXPECT_EQ(registry->requested, expected);
    // Only the store's own entries are in the store.
    EXPECT_EQ(KeyboardShortcutPreferences::shared().shortcuts().size(), 2);
}

TEST_F(ShortcutManagerTest, ARefusedHotKeyIsLoggedAndTheOthersStillWork) {
    // Refuses key code 4 with the default modifiers, which the defaults give to id 2, readSummary.
    registry->refusals.insert({4, 0x300}, HotKeyRegistry::keyTaken);
    LogCapture log;
    manager();
    // The number after the colon is the refusal code the registry returned, and the summary line
    // is logged even after a failure.
    EXPECT_TRUE(
        appearInOrder(log.consoleLines(), {"⚠️ Failed to register hotkey readSummary: 10",
                                           "✅ Registered custom keyboard shortcuts"}));
    EXPECT_FALSE(manager().hotKeys().contains(HotKeyID::readSummary));
    // Fifteen defaults minus the refused one.
    EXPECT_EQ(manager().hotKeys().size(), 14);

    log.clear();
    // press returns true when a registration matches; key code 12 is id 16's default, and its
    // action still fires after another key was refused.
    EXPECT_TRUE(registry->press(12, 0x300));
    EXPECT_TRUE(log.hasConsoleLine("🎯 Ask Question shortcut triggered"));
}

TEST_F(ShortcutManagerTest, TwoActionsOnOneKeyCombinationLeaveTheSecondUnregistered) {
    // Puts readSummary on key code 15 with 768, the same combination readAloud holds by default.
    store({{QStringLiteral("customKeyboardShortcuts"),
            QByteArray(R"({"readSummary":{"keyCode":15,"modifiers":768}})")}});
    LogCapture log;
    manager();
    // readAloud comes first in registration order, so it keeps the combination, and readSummary
    // gets the same code a taken key gives.
    EXPECT_TRUE(log.hasConsoleLine("⚠️ Failed to register hotkey readSummary: 10"));
    EXPECT_TRUE(manager().hotKeys().contains(HotKeyID::readAloud));
}

TEST_F(ShortcutManagerTest, WithoutAnX11DisplayEveryRegistrationFails) {
    // The real registry, run under the offscreen platform, has no X11 display, so each request
    // fails with -1.
    Replaceable<HotKeyRegistry>::replace(HotKeyRegistry::makeDefault()); // offscreen: no X11
    LogCapture log;
    manager();
    EXPECT_TRUE(manager().hotKeys().isEmpty());
    QStringList failures;
    for (HotKeyID id : KeyboardShortcutManager::registrationOrder()) {
        failures << QStringLiteral("⚠️ Failed to register hotkey %1: -1").arg(caseName(id));
    }
    failures << "✅ Registered custom keyboard shortcuts";
    // Failures appear in registration order, and the summary line is still logged last.
    EXPECT_TRUE(appearInOrder(log.consoleLines(), failures));
    // One line tells the user what works instead.
    EXPECT_EQ(log.consoleLines().filter("need an X11 session").size(), 1);
}

TEST_F(ShortcutManagerTest, AChangedShortcutIsRegisteredAgainWhenAnnounced) {
    manager();
    // Clearing requested leaves only what the re-registration asks for.
    registry->requested.clear();
    LogCapture log;
    // Unlike setShortcuts below, this call leads to re-registration without an explicit
    // announcement, as the log order shows.
    KeyboardShortcutPreferences::shared().setShortcut({2, 0x1000}, "readAloud");

    EXPECT_TRUE(
        appearInOrder(log.consoleLines(), {"🔄 Keyboard shortcuts changed - re-registering...",
                                           "✅ Unregistered all keyboard shortcuts",
                                           "✅ Registered custom keyboard shortcuts"}));
    // All fifteen active registrations are dropped before any is made again.
    EXPECT_EQ(registry->unregistrations, 15);
    QList<Registration> expected = defaultRegistrations();
    expected[0] = {1, 2, 0x1000};
    EXPECT_EQ(registry->requested, expected);
    // readAloud's old combination no longer reaches anything, while its new one does.
    EXPECT_FALSE(registry->press(15, 0x300));
    EXPECT_TRUE(registry->press(2, 0x1000));
}

TEST_F(ShortcutManagerTest, OnlyTheAnnouncementRegistersAgain) {
    manager();
    registry->requested.clear();
    // A cleared action (the recorder removes it) falls back to its default
    // once the change is announced.
    KeyboardShortcutMap shortcuts = KeyboardShortcutPreferences::getDefaultShortcuts();
    shortcuts.remove("openLibrary");
    shortcuts.insert("readAloud", {2, 0x1000});
    // setShortcuts stores the map but does not announce, so nothing is requested yet.
    KeyboardShortcutPreferences::shared().setShortcuts(shortcuts);
    EXPECT_TRUE(registry->requested.isEmpty());

    // The announcement alone makes the manager drop and register all fifteen again.
    NotificationCenter::defaultCenter().postKeyboardShortcutsChanged();
    EXPECT_EQ(registry->requested.size(), 15);
    // openLibrary's default key code 37 comes back under id 15, though the stored map no longer
    // lists it.
    EXPECT_TRUE(registry->active().contains(Registration{15, 37, 0x300}));
    EXPECT_TRUE(registry->active().contains(Registration{1, 2, 0x1000}));
}

TEST_F(ShortcutManagerTest, APressReachesItsActionAndUnknownIdsAreIgnored) {
    manager();
    LogCapture log;
    // Each press goes on to capture (nothing, before the onboarding).
    const auto captured = [&log] {
        return waitUntil([&log] { return log.hasConsoleLine("⚠️ No text captured"); });
    };
    EXPECT_TRUE(registry->press(15, 0x300));
    EXPECT_TRUE(log.hasConsoleLine("🎯 READ ALOUD SHORTCUT TRIGGERED"));
    ASSERT_TRUE(captured());

    log.clear();
    // Key code 0 with the default modifiers is id 11; its action logs its own line and then goes
    // through the read aloud path.
    EXPECT_TRUE(registry->press(0, 0x300));
    EXPECT_TRUE(appearInOrder(log.consoleLines(), {"🎯 Read Selected Text shortcut triggered",
                                                   "🎯 READ ALOUD SHORTCUT TRIGGERED"}));
    ASSERT_TRUE(captured());

    log.clear();
    // Emits raw ids directly: 0, 17 and 99 match none of the registered ids 1 to 16, so none
    // should reach an action.
    for (quint32 raw : {0u, 17u, 99u}) {
        emit registry->hotKeyPressed(raw);
    }
    // Lets any queued handling run before the log is checked.
    flush();
    EXPECT_TRUE(log.consoleLines().filter("🎯").isEmpty())
        << log.consoleLines().join('\n').toStdString();
}

TEST_F(ShortcutManagerTest, PlaybackKeysDoNothingWhileNothingPlays) {
    manager();
    ASSERT_EQ(state().currentSpeed(), PlaybackSpeed::normal);
    LogCapture log;
    // Calls handleHotKey directly, bypassing the registry, so stop is covered even though it has
    // no registration.
    for (HotKeyID id : {HotKeyID::playPause, HotKeyID::speedUp, HotKeyID::speedDown, HotKeyID::stop,
                        HotKeyID::stopReading, HotKeyID::speedUpFaster, HotKeyID::slowDown}) {
        manager().handleHotKey(id);
    }
    flush();
    // With no player, each key returns without logging, without touching the engine and without
    // changing the speed.
    EXPECT_TRUE(log.consoleLines().isEmpty()) << log.consoleLines().join('\n').toStdString();
    EXPECT_TRUE(engine_->calls().isEmpty());
    EXPECT_EQ(state().currentSpeed(), PlaybackSpeed::normal);
}

TEST_F(ShortcutManagerTest, PlayPauseResumesPausedAudio) {
    manager();
    startPlaying();
    manager().handleHotKey(HotKeyID::playPause);
    EXPECT_TRUE(playingIs(false));
    EXPECT_TRUE(engine_->calls().contains("pause"));

    // The player was closed meanwhile: resuming opens it, so nothing plays
    // unseen.
    state().askFloatingPlayer(PlayerRequest::hide);
    engine_->clearCalls();
    manager().handleHotKey(HotKeyID::playPause);
    EXPECT_TRUE(playingIs(true));
    EXPECT_TRUE(engine_->calls().contains("play"));
    EXPECT_TRUE(state().showFloatingPlayer());

    // Pausing leaves it as it is.
    manager().handleHotKey(HotKeyID::playPause);
    EXPECT_TRUE(playingIs(false));
    EXPECT_TRUE(state().showFloatingPlayer());
}

TEST_F(ShortcutManagerTest, StopKeysEndPlaybackAndLeaveThePlayerOpen) {
    for (HotKeyID id : {HotKeyID::stopReading, HotKeyID::stop}) {
        for (const bool paused : {false, true}) {
            SCOPED_TRACE(caseName(id).toStdString() + (paused ? " paused" : " playing"));
            // Each pass starts playback afresh, since the previous stop removed the player.
            manager();
            startPlaying();
            if (paused) {
                // togglePlayPause goes straight to the player, so the paused case does not depend
                // on the playPause shortcut.
                AudioPlayerManager::shared().togglePlayPause();
                ASSERT_TRUE(playingIs(false));
            }
            state().askFloatingPlayer(PlayerRequest::show);
            manager().handleHotKey(id);
            // Both keys remove the player entirely, not just pause it, from either state.
            EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer());
            EXPECT_TRUE(playingIs(false));
            EXPECT_TRUE(state().showFloatingPlayer());
        }
    }
}

TEST_F(ShortcutManagerTest, SpeedKeysStepThroughTheRatesAndStopAtTheEnds) {
    using S = PlaybackSpeed;
    // speedUp, speedDown and slowDown move one step; speedUpFaster moves two but stops at triple,
    // so from twoPointFive and twoPointSevenFive it lands on triple alike.
    const struct {
        HotKeyID key;
        S from;
        S to;
    } cases[] = {
        {HotKeyID::speedUp, S::normal, S::onePointTwoFive},
        {HotKeyID::speedUp, S::twoPointSevenFive, S::triple},
        {HotKeyID::speedUp, S::triple, S::triple},
        {HotKeyID::speedDown, S::normal, S::threeQuarters},
        {HotKeyID::speedDown, S::half, S::half},
        {HotKeyID::slowDown, S::onePointFive, S::onePointTwoFive},
        {HotKeyID::slowDown, S::half, S::half},
        {HotKeyID::speedUpFaster, S::normal, S::onePointFive},
        {HotKeyID::speedUpFaster, S::twoPointFive, S::triple},
        {HotKeyID::speedUpFaster, S::twoPointSevenFive, S::triple},
        {HotKeyID::speedUpFaster, S::triple, S::triple},
    };
    manager();
    startPlaying();
    for (const auto& c : cases) {
        SCOPED_TRACE(caseName(c.key).toStdString() + " from " + displayName(c.from).toStdString());
        // The starting rate is set on the player before each key, so no case depends on the one
        // before.
        AudioPlayerManager::shared().setSpeed(static_cast<float>(rawValue(c.from)));
        LogCapture log;
        manager().handleHotKey(c.key);
        flush();
        // AppState's speed and the player's own rate must both match the expected step.
        EXPECT_EQ(state().currentSpeed(), c.to);
        EXPECT_FLOAT_EQ(AudioPlayerManager::shared().playbackRate(),
                        static_cast<float>(rawValue(c.to)));
        // The player is told even when the rate stays at an end.
        EXPECT_EQ(log.consoleLines().filter("🎚️ Speed changed to ").size(), 1)
            << log.consoleLines().join('\n').toStdString();
    }
}

TEST_F(ShortcutManagerTest, TwoStepsDownStopAtTheSlowestRate) {
    using S = PlaybackSpeed;
    const struct {
        S from;
        S to;
    } cases[] = {{S::normal, S::half}, {S::threeQuarters, S::half}, {S::half, S::half}};
    manager();
    for (const auto& c : cases) {
        AudioPlayerManager::shared().setSpeed(static_cast<float>(rawValue(c.from)));
        // Called directly with no playback started, the rate still moves two steps down, clamped
        // at half.
        manager().adjustSpeedFaster(false);
        EXPECT_EQ(state().currentSpeed(), c.to);
    }
}
