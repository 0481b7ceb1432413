/*
 * Checks how onboarding pages map to their narration recordings. Each fixture test points the
 * resource folder at a temporary tree and places or leaves out audio files. It then calls
 * OnboardingAudioMapper and, after the queued writes are flushed, checks what AppState holds and
 * what was logged. Two tests drive findNarration and narrationFolders directly to pin the folder
 * order and the .m4a preference. The last test runs outside the fixture and measures the
 * recordings the build produced against their transcripts.
 */
#include "models/AppState.h"
#include "services/configuration/ResourceBundle.h"
#include "services/onboarding/OnboardingAudioMapper.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

// The narration of each onboarding page: where its recording is found, what
// is parked in AppState for the read-aloud shortcut, and the recordings the
// build speaks from the transcripts.
namespace {

// Base names indexed by page number; the last test indexes it up to pageCount, so it needs at
// least that many entries.
const QStringList pageRecordings = {
    "Quil Welcome V2",
    "Quil Accessibility Settings V2",
    "Quil Microphone Settings V2",
    "Quil How to Use Lectoria V2",
    "Quil Keyboard Shortcuts V2",
    "Quil Voice Selection V2",
};

// Returns true only when the open succeeds and every byte is written, so ASSERT_TRUE(touch(...))
// stops a case whose file could not be made.
bool touch(const QString& path, const QByteArray& bytes = "audio") {
    // The mkpath result is ignored; a folder that could not be made shows up as a failed open
    // below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class OnboardingNarrationTest : public IsolatedTest {
protected:
    // Must run after IsolatedTest::SetUp, since root() comes from it; the bundle folder is made
    // empty, so each test decides which recordings exist.
    void SetUp() override {
        IsolatedTest::SetUp();
        resources = root() + "/resources";
        bundle = resources + "/" + ResourceBundle::bundleName;
        ASSERT_TRUE(QDir().mkpath(bundle));
        setEnv("LECTORIA_RESOURCE_DIR", resources.toUtf8());
    }

    // Runs the pending events once, so writes posted to the GUI thread reach AppState before they
    // are checked.
    static void flush() { QCoreApplication::processEvents(); }

    QString resources;
    QString bundle;
};

} // namespace

// Pages -1 and 6 sit just outside 0..5 and must behave as pages without narration.
TEST_F(OnboardingNarrationTest, EachPageParksItsOwnNarrationAndOtherPagesNone) {
    for (const QString& name : pageRecordings) {
        ASSERT_TRUE(touch(bundle + "/" + name + ".mp3"));
    }
    const struct {
        int page;
        const char* recording; // empty: no narration
        const char* title;
    } cases[] = {
        {-1, "", ""},
        {0, "Quil Welcome V2.mp3", "Welcome to Lectoria"},
        {1, "Quil Accessibility Settings V2.mp3", "Text Capture"},
        {2, "Quil Microphone Settings V2.mp3", "Ask Questions While Learning"},
        {3, "Quil How to Use Lectoria V2.mp3", "How to Use Lectoria"},
        {4, "Quil Keyboard Shortcuts V2.mp3", "Keyboard Shortcuts"},
        {5, "Quil Voice Selection V2.mp3", "Choose Your Voice"},
        {6, "", ""},
    };
    // AppState is shared across iterations, so each iteration first seeds a stale URL and a shown
    // player; an empty URL afterwards proves the mapper cleared it.
    AppState& state = AppState::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        // What the previous page left, and a player someone showed.
        state.setPendingOnboardingAudioURL(QUrl::fromLocalFile("/elsewhere/previous.mp3"));
        state.askFloatingPlayer(PlayerRequest::show);
        LogCapture log;
        OnboardingAudioMapper::loadAudioForPage(c.page);
        // The writes wait for the GUI thread's queue.
        EXPECT_TRUE(state.showFloatingPlayer());
        flush();
        EXPECT_FALSE(state.showFloatingPlayer());
        // A non-empty recording name marks a page that has narration.
        if (*c.recording) {
            EXPECT_EQ(state.pendingOnboardingAudioURL(),
                      QUrl::fromLocalFile(bundle + "/" + c.recording));
            // Its title and transcript go to the player with the file, when
            // the shortcut plays it.
            const PlayerItem parked =
                OnboardingAudioMapper::narration(state.pendingOnboardingAudioURL());
            EXPECT_EQ(parked.file, state.pendingOnboardingAudioURL());
            EXPECT_EQ(parked.title, c.title);
            const auto transcript = OnboardingAudioMapper::getTranscriptForPage(c.page);
            ASSERT_TRUE(transcript.has_value());
            // Only checks that the transcript is a substantial text; its wording is not compared.
            EXPECT_GT(transcript->size(), 500);
            EXPECT_EQ(parked.context, *transcript);
            EXPECT_TRUE(state.currentPlayingTitle().isEmpty()) << "shown before it plays";
            EXPECT_TRUE(log.hasConsoleLine(
                QStringLiteral("🎵 Audio ready for onboarding page %1 (waiting for ⌘⇧R)")
                    .arg(c.page)));
        } else {
            EXPECT_TRUE(state.pendingOnboardingAudioURL().isEmpty());
            EXPECT_FALSE(OnboardingAudioMapper::getTranscriptForPage(c.page).has_value());
            EXPECT_FALSE(OnboardingAudioMapper::getSegmentForPage(c.page).has_value());
            // For out-of-range pages the mapper logs no search at all, rather than searching and
            // failing.
            EXPECT_TRUE(log.consoleLines().filter("🔍 Searching").isEmpty()) << "no search";
            EXPECT_TRUE(log.hasConsoleLine(
                QStringLiteral("ℹ️ No audio for page %1, hiding floating player").arg(c.page)));
        }
    }
}

// Nothing is placed in the bundle here, so page 0 finds its base name in no folder and the stale
// URL is cleared, not kept.
TEST_F(OnboardingNarrationTest, AMissingRecordingLeavesThePageWithoutNarration) {
    AppState& state = AppState::shared();
    state.setPendingOnboardingAudioURL(QUrl::fromLocalFile("/elsewhere/previous.mp3"));
    LogCapture log;
    OnboardingAudioMapper::loadAudioForPage(0);
    flush();
    EXPECT_TRUE(state.pendingOnboardingAudioURL().isEmpty());
    EXPECT_TRUE(log.hasConsoleLine("⚠️ Audio file not found in any bundle: Quil Welcome V2"));
    EXPECT_TRUE(log.hasConsoleLine("ℹ️ No audio for page 0, hiding floating player"));
}

TEST_F(OnboardingNarrationTest, TheSearchPrefersM4aAndGoesOnToTheLastFolder) {
    const QString first = root() + "/first";
    const QString second = root() + "/second";
    const QString third = root() + "/third";
    for (const QString& folder : {first, second, third}) {
        ASSERT_TRUE(QDir().mkpath(folder));
    }
    // Each label is what the "Not found in" lines print for that folder.
    const QList<NarrationFolder> folders = {{"one", first}, {"two", second}, {"three", third}};

    // Only in the last folder: found after the two others were searched.
    ASSERT_TRUE(touch(third + "/Quil Play.mp3"));
    LogCapture log;
    EXPECT_EQ(findNarration("Quil Play", folders), QUrl::fromLocalFile(third + "/Quil Play.mp3"));
    EXPECT_TRUE(log.hasConsoleLine("   ❌ Not found in one"));
    EXPECT_TRUE(log.hasConsoleLine("   ❌ Not found in two"));
    EXPECT_TRUE(log.hasConsoleLine("✅ Found MP3: " + third + "/Quil Play.mp3"));

    // Both forms in one folder: the .m4a; an earlier folder still wins.
    ASSERT_TRUE(touch(second + "/Quil Play.m4a"));
    ASSERT_TRUE(touch(second + "/Quil Play.mp3"));
    // Inside the second folder the .m4a beats the .mp3, and the second folder beats the third's
    // .mp3 because folders are searched in order.
    EXPECT_EQ(findNarration("Quil Play", folders), QUrl::fromLocalFile(second + "/Quil Play.m4a"));

    // Names are matched exactly, blanks and case included.
    EXPECT_FALSE(findNarration("quil play", folders).has_value());
    EXPECT_FALSE(findNarration("Quil  Play", folders).has_value());
}

TEST_F(OnboardingNarrationTest, TheFoldersAreTheBundleTheResourcesAndTheProgramFolder) {
    // Order is bundle, resource folder, program folder; the first label is the bundle name as the
    // tests expect it.
    const QList<NarrationFolder> folders = narrationFolders();
    ASSERT_EQ(folders.size(), 3);
    EXPECT_EQ(folders[0].label, "Lectoria_Lectoria.bundle");
    EXPECT_EQ(QDir(folders[0].path), QDir(bundle));
    EXPECT_EQ(QDir(folders[1].path), QDir(resources));
    EXPECT_EQ(QDir(folders[2].path), QDir(QCoreApplication::applicationDirPath()));

    // A recording beside the bundle, in the resource folder itself, is found too.
    ASSERT_TRUE(touch(resources + "/Quil Welcome V2.m4a"));
    // The bundle is empty, so page 0 falls through to the second folder and finds the .m4a placed
    // there.
    EXPECT_EQ(OnboardingAudioMapper::getAudioURLForPage(0),
              QUrl::fromLocalFile(resources + "/Quil Welcome V2.m4a"));
}

// Plain TEST, outside the fixture: it reads the real recordings from the build-time
// LECTORIA_NARRATION_DIR.
TEST(OnboardingRecordings, TheBuildSpeaksEveryPageAtAboutTheTranscriptsLength) {
    for (int page = 0; page < OnboardingAudioMapper::pageCount; ++page) {
        SCOPED_TRACE(page);
        const QString path =
            QStringLiteral(LECTORIA_NARRATION_DIR "/") + pageRecordings[page] + ".mp3";
        ASSERT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
        const auto transcript = OnboardingAudioMapper::getTranscriptForPage(page);
        ASSERT_TRUE(transcript.has_value());
        // Speech is taken as 14 characters per second; a 700-character transcript expects 50 s and
        // accepts 37.5 to 62.5 s.
        const double expected = transcript->size() / 14.0;
        const double duration = speech::gstreamerDuration(path);
        EXPECT_NEAR(duration, expected, expected * 0.25) << "characters: " << transcript->size();
    }
}
