/*
 * Tests the floating player's Save and Podcast actions from button press to stored result. Each
 * test plays a file with its text through the fake player, presses a button, and waits for a
 * desktop notification on a private bus. It then checks what SavedAudioManager or PodcastManager
 * kept, the console log, and the recorded sequence of AppState's busy flags and progress text. The
 * fixture sends notifications to a fake server and the speech and chat client to FakeOpenAI, whose
 * delayMs, failing and holding settings shape timing and failures. A last fixture-free test checks
 * notSavedText on its own.
 */
#include "support/FloatingPlayerTest.h"
#include "support/library_helpers.h"

#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "platform/DesktopNotifications.h"
#include "services/library/PodcastManager.h"
#include "services/library/SavedAudioManager.h"
#include "services/speech/OpenAIClient.h"
#include "services/usage/UsageTracker.h"
#include "support/FakeHttpServer.h"
#include "support/FakeNotificationServer.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "ui/player/FloatingPlayerActions.h"
#include "ui/player/FloatingPlayerLibraryActions.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QJsonObject>

using namespace library;

namespace {

using Request = FakeOpenAI::Request;

// The double space and the newline stay in the stored source text, and all 37 characters are
// counted in the podcast log line.
const QString contextText = QStringLiteral("Why is the sky blue?  Light\nscatters.");

// The Save and Podcast buttons of the floating player on the X display, with
// fake speech and chat services and a notification server of the test's own.
class LibraryActionsTest : public FloatingPlayerTest {
protected:
    // The bus must run before the fake server can register on it, and notifications and the OpenAI
    // environment must be set before any button is pressed. The connections record every flag
    // change, so tests compare whole sequences rather than final values.
    void SetUp() override {
        FloatingPlayerTest::SetUp();
        ASSERT_TRUE(bus.isRunning());
        notifications = std::make_unique<FakeNotificationServer>(bus.address());
        ASSERT_TRUE(notifications->isRegistered());
        // DesktopNotifications is handed a connection named by client on the private bus; TearDown
        // closes it by the same name.
        DesktopNotifications::shared().setConnection(
            QDBusConnection::connectToBus(bus.address(), client));
        setEnv("OPENAI_BASE_URL", openAI.baseURL());
        setEnv("OPENAI_API_KEY", "test-key");
        source = audioFile(tempDir(), "generated.mp3");
        QObject::connect(&state(), &AppState::isSavingAudioChanged, &state(),
                         [this] { saving << state().isSavingAudio(); });
        QObject::connect(&state(), &AppState::isGeneratingPodcastChanged, &state(),
                         [this] { generating << state().isGeneratingPodcast(); });
        QObject::connect(&state(), &AppState::podcastGenerationProgressChanged, &state(),
                         [this] { progress << state().podcastGenerationProgress(); });
        showWindow();
    }

    // Singletons go first, while the server and the connection handed to the shared
    // DesktopNotifications still exist, and only then is the named connection closed.
    void TearDown() override {
        Singletons::destroyAll();
        notifications.reset();
        QDBusConnection::disconnectFromBus(client);
        FloatingPlayerTest::TearDown();
    }

    // A file of `duration` seconds was played, with its text.
    void havePlayed(const QString& path, double duration = 42.0,
                    const QString& context = contextText) {
        // The middle field is left empty; completeLoad reports the length to the player, and flush
        // lets the queued signals reach AppState and the window.
        player().play({QUrl::fromLocalFile(path), {}, context});
        fake->completeLoad(duration);
        flush();
    }

    // Each entry reads "summary: body", the form the expected strings use.
    QStringList shown() const {
        QStringList result;
        for (const RecordedNotification& n : notifications->notifications()) {
            result << n.summary + ": " + n.body;
        }
        return result;
    }

    // Uses >= so that a count already reached stays met; it gives up after 10000 ms.
    bool waitForNotifications(qsizetype count) const {
        return waitUntil([&] { return notifications->notifications().size() >= count; }, 10000);
    }

    // Shared by SetUp and TearDown so both name the same connection.
    inline static const QString client = QStringLiteral("library-actions");
    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> notifications;
    FakeOpenAI openAI;
    QString source;
    QList<bool> saving;     // each change of isSavingAudio
    QList<bool> generating; // each change of isGeneratingPodcast
    QStringList progress;   // each change of podcastGenerationProgress
};

} // namespace

TEST_F(LibraryActionsTest, SaveStoresTheClipWithTheLengthOfThePressAndSaysSo) {
    havePlayed(source, 42.0);
    const qint64 counted = UsageTracker::shared().stats().totalSavedAudio;
    // The delay keeps the save in progress long enough to see the caption and to start another
    // file mid-save.
    openAI.delayMs = 300; // the title takes a while
    LogCapture log;
    QTest::mouseClick(controls()->saveButton(), Qt::LeftButton);
    // Exactly {true} means the flag rose and has not yet fallen.
    ASSERT_TRUE(waitUntil([&] { return saving == QList<bool>{true}; }));
    EXPECT_EQ(controls()->saveButton()->caption(), "Saving...");
    // Meanwhile another file starts playing.
    player().play({QUrl::fromLocalFile(audioFile(tempDir(), "next.mp3"))});
    // The new file loads at 7 s, yet the clip below must still carry the 42 s known at the press.
    fake->completeLoad(7.0);

    ASSERT_TRUE(waitForNotifications(1));
    EXPECT_EQ(saving, QList<bool>({true, false}));
    EXPECT_EQ(shown(), QStringList({"Audio Saved: 'Sky-Blue-Light' has been saved to your "
                                    "library. Access it in the Library tab."}));
    EXPECT_EQ(controls()->saveButton()->caption(), "Save");

    const QList<SavedAudio>& list = SavedAudioManager::shared().savedAudioList();
    ASSERT_EQ(list.size(), 1);
    const SavedAudio& clip = list.first();
    EXPECT_EQ(clip.title, "Sky-Blue-Light");
    EXPECT_EQ(clip.sourceText, contextText);
    EXPECT_EQ(clip.notes, "");
    EXPECT_EQ(clip.duration, 42.0);
    EXPECT_EQ(clip.wordCount, 6);
    // Allows 60 s either way between the clip's creation time and now.
    EXPECT_LE(qAbs(clip.createdDate.secsTo(QDateTime::currentDateTimeUtc())), 60);
    EXPECT_EQ(readBytes(clip.audioURL.toLocalFile()), readBytes(source));
    // The copy in the library is named after the encoded id, with the source's extension kept.
    EXPECT_EQ(QFileInfo(clip.audioURL.toLocalFile()).fileName(),
              Coding::encodeUUID(clip.id) + ".mp3");
    EXPECT_EQ(readArray(libraryFolder(dataDir()) + "/saved_audio.json").size(), 1);
    EXPECT_EQ(UsageTracker::shared().stats().totalSavedAudio, counted + 1);

    const QStringList lines = log.consoleLines();
    // Only the first line's position is checked; the lines below need only appear somewhere.
    EXPECT_EQ(lines.first(), "💾 handleSaveForLaterButton called");
    // "Sky-Blue-Light" is 14 characters, which the title line reports.
    for (const char* line :
         {"💾 Saving audio for later...", "🏷️ Generated title (14 characters)",
          "✅ Audio saved to library"}) {
        EXPECT_TRUE(lines.contains(QString::fromUtf8(line))) << line;
    }
}

// Stopped, the file stays in the player to be played again, but the
// player no longer knows its length: the clip takes the file's own.
TEST_F(LibraryActionsTest, ASaveAfterStopStoresTheFilesOwnLength) {
    havePlayed(source, 42.0);
    // stop(false) leaves the file loaded but resets the player's length to 0, so the save must
    // measure the file itself.
    player().stop(false);
    flush();
    ASSERT_EQ(player().duration(), 0.0);
    QTest::mouseClick(controls()->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForNotifications(1));
    const QList<SavedAudio>& list = SavedAudioManager::shared().savedAudioList();
    ASSERT_EQ(list.size(), 1);
    // The tolerance allows for the file being measured to the nearest frame.
    EXPECT_NEAR(list.first().duration, 3.0, 0.1) << "the fixture's 3 s, to a frame";
    EXPECT_EQ(list.first().formattedDuration(), "0:03");
}

TEST_F(LibraryActionsTest, SaveTakesATitleFromTheTextWhenNoneCanBeWritten) {
    havePlayed(source);
    // Only the title request fails; the save itself still succeeds under a title taken from the
    // text.
    openAI.failing = Request::title;
    LogCapture log;
    QTest::mouseClick(controls()->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForNotifications(1));
    const QString title = OpenAIClient::fallbackAudioTitle(contextText);
    EXPECT_EQ(title, "Why-is-the-sky-blue");
    EXPECT_EQ(shown(), QStringList({"Audio Saved: '" + title +
                                    "' has been saved to your library. Access it in the "
                                    "Library tab."}));
    EXPECT_EQ(saving, QList<bool>({true, false}));
    ASSERT_EQ(SavedAudioManager::shared().savedAudioList().size(), 1);
    EXPECT_EQ(SavedAudioManager::shared().savedAudioList().first().title, title);
    // The failure is logged exactly once, and no failure notification is shown.
    EXPECT_EQ(log.consoleLines().filter("⚠️ Title generation failed: ").size(), 1);
}

TEST_F(LibraryActionsTest, AFailedSaveSaysWhy) {
    havePlayed(source);
    // Removing the file after it played makes the copy into the library fail.
    ASSERT_TRUE(QFile::remove(source)); // the file went away meanwhile
    LogCapture log;
    QTest::mouseClick(controls()->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForNotifications(1));
    EXPECT_EQ(saving, QList<bool>({true, false}));
    const RecordedNotification note = notifications->notifications().first();
    EXPECT_EQ(note.summary, "Save Failed");
    EXPECT_TRUE(note.body.startsWith("Failed to save audio: Could not copy \"" + source + "\""))
        << note.body.toStdString();
    // mid(22) drops the 22-character prefix "Failed to save audio: ", so the log carries the same
    // reason as the notification.
    EXPECT_TRUE(log.hasConsoleLine("❌ Save failed: " + note.body.mid(22)));
    EXPECT_TRUE(SavedAudioManager::shared().savedAudioList().isEmpty());
}

TEST_F(LibraryActionsTest, SaveAndPodcastNeedTheirText) {
    // Each row pairs a handler with its leading log lines when nothing was played and when a file
    // was played without text.
    const struct {
        void (FloatingPlayerActions::*handler)();
        QStringList noFile;
        QStringList noText;
    } rows[] = {
        {&FloatingPlayerActions::handleSaveForLaterButton,
         {"💾 handleSaveForLaterButton called", "⚠️ No audio URL available"},
         {"💾 handleSaveForLaterButton called", "⚠️ No context available"}},
        {&FloatingPlayerActions::handleGeneratePodcastButton,
         {"🎙️ handleGeneratePodcastButton called", "   - currentPlayingContext length: 0",
          "⚠️ No context available for podcast generation"},
         {"🎙️ handleGeneratePodcastButton called", "   - currentPlayingContext length: 0",
          "⚠️ No context available for podcast generation"}},
    };
    // The handlers are called directly through member pointers, not through the buttons.
    for (const auto& row : rows) {
        {
            LogCapture log;
            (view()->actions().*row.handler)();
            flush();
            // Only the leading lines are compared; other lines may follow them.
            EXPECT_EQ(log.consoleLines().mid(0, row.noFile.size()), row.noFile);
        }
        // An empty context gives a playing file but no text.
        havePlayed(source, 42.0, QString());
        LogCapture log;
        (view()->actions().*row.handler)();
        flush();
        // The player window says more of its own.
        EXPECT_EQ(log.consoleLines().mid(0, row.noText.size()), row.noText);
        // Playback stops between rows.
        player().stop(true);
        flush();
    }
    // A missing file or missing text never raised a busy flag or showed a notification.
    EXPECT_TRUE(saving.isEmpty());
    EXPECT_TRUE(generating.isEmpty());
    EXPECT_TRUE(notifications->notifications().isEmpty());
}

TEST_F(LibraryActionsTest, PodcastIsMadeInTheSelectedStyleAndPlays) {
    havePlayed(source);
    state().setSelectedPodcastType(PodcastType::quickSummary);
    openAI.delayMs = 200; // time to look at the button face
    LogCapture log;
    QTest::mouseClick(controls()->podcastButton(), Qt::LeftButton);
    // These lines are checked right after the click, so the handler writes them before any request
    // completes; with contextText the length is 37.
    EXPECT_EQ(
        log.consoleLines().mid(0, 2),
        QStringList({"🎙️ handleGeneratePodcastButton called",
                     "   - currentPlayingContext length: " + QString::number(contextText.size())}));
    // flush after the wait lets the button repaint the new caption before it is read.
    ASSERT_TRUE(waitUntil([&] { return progress.contains("Analyzing content..."); }));
    flush();
    EXPECT_EQ(controls()->podcastButton()->caption(), "Analyzing content...");
    EXPECT_TRUE(controls()->podcastButton()->isBusy());
    // The picture is only checked to have been written.
    const QString picture = screenshot(window(), "library-podcast-generating");
    EXPECT_FALSE(picture.isEmpty());

    ASSERT_TRUE(waitForNotifications(1));
    EXPECT_EQ(shown(), QStringList({"Podcast Generated!: 'Blue Skies' has been created and is "
                                    "now playing. Find it in the Podcasts tab."}));
    EXPECT_EQ(generating, QList<bool>({true, false}));
    // The empty string last is the progress being cleared once the podcast is done.
    EXPECT_EQ(progress,
              QStringList({"Starting...", "Analyzing content...", "Creating podcast script...",
                           "Generating audio...", "Complete!", ""}));
    EXPECT_EQ(controls()->podcastButton()->caption(), "Generate Podcast");
    EXPECT_TRUE(log.hasConsoleLine("🎙️ Starting podcast generation..."));
    EXPECT_TRUE(log.hasConsoleLine("✅ Podcast generated successfully"));

    ASSERT_EQ(PodcastManager::shared().savedPodcasts().size(), 1);
    const Podcast podcast = PodcastManager::shared().savedPodcasts().first();
    EXPECT_EQ(podcast.podcastType, PodcastType::quickSummary);
    EXPECT_EQ(podcast.sourceText, contextText);
    // The new podcast's audio is what the player loaded next.
    EXPECT_EQ(fake->loadedUrl(), podcast.audioURL);
    EXPECT_EQ(state().currentPlayingTitle(), "Blue Skies");
    const QList<RecordedRequest> chats = openAI.server.requests("POST", FakeOpenAI::chatPath);
    ASSERT_FALSE(chats.isEmpty());
    // The first chat request is for the script, and its prompt carries the quickSummary style.
    EXPECT_EQ(FakeOpenAI::kindOf(chats.first()), Request::script);
    EXPECT_TRUE(FakeOpenAI::promptOf(chats.first()).contains("fast-paced summary podcast"));
}

// Closing the player hides it and stops playback; a podcast being made from
// its button goes on: it is finished, kept in the Podcasts tab and told.
TEST_F(LibraryActionsTest, CloseKeepsThePodcastBeingMade) {
    const struct {
        const char* name;
        Request step;
    } cases[] = {{"during its script", Request::script}, {"during its speech", Request::speech}};
    qsizetype told = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A text of its own: nothing of it was paid for before.
        openAI.scriptAnswer = FakeOpenAI::script + u' ' + c.name;
        havePlayed(source, 42.0, contextText + c.name);
        // The fake server keeps the held request unanswered until releaseAll.
        openAI.holding = c.step;
        QTest::mouseClick(controls()->podcastButton(), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return openAI.server.heldRequests().size() == 1; }));
        QTest::mouseClick(view()->closeButton(), Qt::LeftButton);
        EXPECT_FALSE(state().showFloatingPlayer());
        EXPECT_FALSE(state().isPlaying());
        EXPECT_TRUE(state().isGeneratingPodcast()) << "Close ended the podcast";
        // Holding is cleared before release so the requests still to come are answered.
        openAI.holding.reset();
        openAI.server.releaseAll();
        // told counts notifications across cases: 1, then 2.
        ASSERT_TRUE(waitForNotifications(++told));
        EXPECT_TRUE(shown().last().startsWith("Podcast Generated!: 'Blue Skies'"))
            << shown().last().toStdString();
        ASSERT_TRUE(waitUntil([&] { return !state().isGeneratingPodcast(); }));
        // Each case adds exactly one podcast to the list.
        EXPECT_EQ(PodcastManager::shared().savedPodcasts().size(), told);
    }
}

TEST_F(LibraryActionsTest, AFailedPodcastSaysWhyAndResetsTheButton) {
    havePlayed(source);
    // Failing the metadata request makes progress stop after the script step.
    openAI.failing = Request::metadata;
    LogCapture log;
    QTest::mouseClick(controls()->podcastButton(), Qt::LeftButton);
    ASSERT_TRUE(waitForNotifications(1));
    const RecordedNotification note = notifications->notifications().first();
    EXPECT_EQ(note.summary, "Podcast Generation Failed");
    EXPECT_TRUE(note.body.startsWith("Failed to generate podcast: ")) << note.body.toStdString();
    EXPECT_TRUE(log.hasConsoleLine("❌ Podcast generation failed: " + note.body.mid(28)));
    EXPECT_EQ(generating, QList<bool>({true, false}));
    // The empty string is the progress cleared on failure.
    EXPECT_EQ(progress, QStringList({"Starting...", "Analyzing content...",
                                     "Creating podcast script...", ""}));
    EXPECT_EQ(controls()->podcastButton()->caption(), "Generate Podcast");
    EXPECT_FALSE(controls()->podcastButton()->isBusy());
    EXPECT_TRUE(PodcastManager::shared().savedPodcasts().isEmpty());
    // A failed podcast leaves no podcasts.json behind.
    EXPECT_FALSE(QFileInfo::exists(podcastFolder(dataDir()) + "/podcasts.json"));
}

// A podcast the podcast list cannot take plays all the same, and the
// notification says why it was not saved, whether it waits for a restart,
// and where its audio is meanwhile.
TEST_F(LibraryActionsTest, APodcastThatCannotBeSavedSaysWhereItIs) {
    // The list of an earlier podcast of a long text takes more room than a
    // record alone; a long text of its own leaves no room for its record,
    // once the room went while the podcast was being made (without room for
    // it from the start, nothing is paid).
    const qint64 room = QFileInfo(speechFixture).size() + 20'000;
    const struct {
        const char* name;
        QString context;
        bool roomGoesLater;
        bool waits;
        const char* when;
    } cases[] = {
        {"its record waits in the folder", contextText, false, true, ", also after a restart"},
        {"no room for its record", QString(room, u'x'), true, false, " while it runs"},
    };
    // The earlier podcast's text of room characters already makes its list on disk larger than the
    // limit allows.
    Podcast earlier = podcast("Earlier", audioFile(tempDir(), "earlier.mp3"));
    earlier.sourceText = QString(room, u'x');
    resultOf(PodcastManager::shared().save(earlier));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        havePlayed(source, 42.0, c.context);
        const qsizetype before = notifications->notifications().size();
        {
            // The limit is set before the click in the first case, and only once the script
            // request is held in the second. Leaving the block after the notification drops it
            // again.
            std::optional<FileSizeLimit> fullDisk;
            if (c.roomGoesLater) {
                openAI.holding = Request::script;
            } else {
                fullDisk.emplace(room);
            }
            QTest::mouseClick(controls()->podcastButton(), Qt::LeftButton);
            if (c.roomGoesLater) {
                ASSERT_TRUE(waitUntil([&] { return openAI.server.heldRequests().size() == 1; }));
                fullDisk.emplace(room);
                openAI.server.releaseAll();
            }
            ASSERT_TRUE(waitForNotifications(before + 1));
        }
        openAI.holding.reset();
        const RecordedNotification note = notifications->notifications().last();
        EXPECT_EQ(note.summary, "Podcast Not Saved");
        const Podcast podcast = PodcastManager::shared().savedPodcasts().first();
        // Only the case whose record fits in the folder is kept for the next start.
        EXPECT_EQ(PodcastManager::shared().waitsForNextStart(podcast.id), c.waits);
        EXPECT_EQ(podcast.audioURL.toLocalFile(),
                  podcastFolder(dataDir()) + "/" + Coding::encodeUUID(podcast.id) + ".mp3");
        // The body is assembled from the stored reason and the case's when text, and ends with the
        // podcast's own path in the podcast folder.
        EXPECT_EQ(note.body, "'Blue Skies' is playing, but it could not be saved: " +
                                 *PodcastManager::shared().whyNotStored(podcast.id) +
                                 ". Lectoria saves it when there is room again" + c.when +
                                 "; until then its audio is at " + podcast.audioURL.toLocalFile() +
                                 '.');
        EXPECT_EQ(fake->loadedUrl(), podcast.audioURL);
    }
    // Both generations each raised and lowered the flag once.
    EXPECT_EQ(generating, QList<bool>({true, false, true, false}));
}

// The notification tells truly what the next start does with the podcast:
// it finds one whose record waits on disk, unless what holds it is emptied
// first (the temporary folder at a restart of the computer, the runtime
// folder at logging out); one kept in memory only, not, and its audio in
// one of Lectoria's temporary places is lost when Lectoria quits.
TEST(PodcastNotSavedTextTest, SaysWhereItIsAndWhatTheNextStartDoes) {
    // Each row gives whether the record waits on disk, whether the audio is in a temporary place,
    // and what may empty that place.
    const struct {
        bool waits;
        bool temporary;
        const char* emptiedBy;
        const char* when;
    } cases[] = {
        {true, false, "", ", also after a restart; until then its audio is at /a/P.mp3."},
        // In Lectoria's place in the cache or data folder, which only it empties.
        {true, true, "", ", also after a restart; until then its audio is at /a/P.mp3."},
        {true, true, "a restart of the computer",
         ", also after it restarts, unless the temporary folder is emptied first (as a restart "
         "of the computer may do); until then its audio is at /a/P.mp3."},
        {true, true, "logging out",
         ", also after it restarts, unless the temporary folder is emptied first (as logging out "
         "may do); until then its audio is at /a/P.mp3."},
        {false, false, "", " while it runs; until then its audio is at /a/P.mp3."},
        {false, true, "a restart of the computer",
         " while it runs; until then its audio is at /a/P.mp3, and it is lost if Lectoria quits "
         "first."},
        {false, true, "",
         " while it runs; until then its audio is at /a/P.mp3, and it is lost if Lectoria quits "
         "first."},
    };
    // notSavedText is static, so no window or bus is needed. Waiting and not temporary, or
    // temporary with nothing named, gives "also after a restart"; waiting with a named emptier
    // names it; not waiting and temporary adds the loss on quitting whatever is named.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        EXPECT_EQ(FloatingPlayerLibraryActions::notSavedText("Blue Skies", "/a/P.mp3", "No room",
                                                             c.waits, c.temporary,
                                                             QString::fromUtf8(c.emptiedBy)),
                  "'Blue Skies' is playing, but it could not be saved: No room. Lectoria saves "
                  "it when there is room again" +
                      QString::fromUtf8(c.when));
    }
}
