#include "support/library_helpers.h"

#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/DesktopNotifications.h"
#include "services/library/PodcastManager.h"
#include "services/library/SavedAudioManager.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/usage/UsageTracker.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeNotificationServer.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/PrivateBus.h"
#include "support/RunInProgress.h"
#include "support/StoreFaults.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFileInfo>
#include <QSignalSpy>

using namespace library;

namespace {

class ManagerTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        fake = &FakeAudioEngine::installInSharedPlayer();
    }

    QString podcastsJson() const { return podcastFolder(dataDir()) + "/podcasts.json"; }
    QString libraryJson() const { return libraryFolder(dataDir()) + "/saved_audio.json"; }
    QString audio(const QString& name) const { return audioFile(tempDir(), name); }

    // Stored records, as another run left them.
    template <typename Record> bool store(const QString& path, const QList<Record>& records) {
        QJsonArray array;
        for (const Record& record : records) {
            array.append(*record.toJson());
        }
        return writeArray(path, array);
    }

    // Makes both managers and waits for their first loads: the storage
    // logs from its worker, at a moment of its own.
    static void loadManagers() {
        LogCapture log;
        podcasts();
        library();
        ASSERT_TRUE(waitUntil([&] {
            return !log.consoleLines().filter("PodcastManager: Loaded").isEmpty() &&
                   !log.consoleLines().filter("saved audio items").isEmpty();
        })) << log.consoleLines().join('\n').toStdString();
    }

    static PodcastManager& podcasts() { return PodcastManager::shared(); }
    static SavedAudioManager& library() { return SavedAudioManager::shared(); }
    static AppState& state() { return AppState::shared(); }

    FakeAudioEngine* fake = nullptr;
};

} // namespace

TEST_F(ManagerTest, PodcastsLoadOnceNewestFirst) {
    // Saved in the order D2, D3, D1 (D1 earliest), two of them on D2.
    ASSERT_TRUE(store<Podcast>(podcastsJson(), {podcast("D2", "/a.mp3", date(20)),
                                                podcast("D3", "/b.mp3", date(30)),
                                                podcast("D2 later saved", "/c.mp3", date(20)),
                                                podcast("D1", "/d.mp3", date(10))}));
    LogCapture log;
    // The load may end before the manager is made or after it: both give
    // the same list.
    podcasts();
    ASSERT_TRUE(waitUntil([] { return !podcasts().savedPodcasts().isEmpty(); }));
    EXPECT_EQ(titles(podcasts().savedPodcasts()),
              QStringList({"D3", "D2", "D2 later saved", "D1"}));
    EXPECT_TRUE(log.hasConsoleLine("✅ PodcastManager: Loaded 4 podcasts"));
}

TEST_F(ManagerTest, ASavedPodcastIsListedInItsStoredForm) {
    ASSERT_TRUE(store<Podcast>(podcastsJson(), {podcast("Older", "/a.mp3", date(0)),
                                                podcast("Same date", "/b.mp3", date(50))}));
    ASSERT_TRUE(waitUntil([] { return podcasts().savedPodcasts().size() == 2; }));
    QSignalSpy changed(&podcasts(), &PodcastManager::savedPodcastsChanged);

    const Podcast given = podcast("New", audio("speech.mp3"), date(50));
    LogCapture log;
    const Podcast stored = resultOf(podcasts().save(given));
    EXPECT_EQ(log.consoleLines().first(), "📝 PodcastManager: Saving podcast");
    EXPECT_EQ(log.consoleLines().last(), "✅ PodcastManager: Podcast saved and added to list");
    // After the listed record of the same date.
    EXPECT_EQ(titles(podcasts().savedPodcasts()), QStringList({"Same date", "New", "Older"}));
    EXPECT_EQ(changed.size(), 1);
    // The list names the copy in the podcast folder, which outlives the
    // caller's file.
    const Podcast& listed = podcasts().savedPodcasts()[1];
    EXPECT_EQ(listed.audioURL, stored.audioURL);
    EXPECT_TRUE(listed.audioURL.toLocalFile().startsWith(podcastFolder(dataDir())));
    EXPECT_EQ(listed.toJson(), stored.toJson());
}

TEST_F(ManagerTest, ASaveBeforeTheFirstLoadEndsIsKept) {
    ASSERT_TRUE(store<Podcast>(podcastsJson(), {podcast("Stored", "/a.mp3", date(0))}));
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {clip("Stored", "/a.mp3", date(0))}));
    // Both managers come to life with the save.
    const QFuture<Podcast> podcastSave = podcasts().save(podcast("New", audio("p.mp3"), date(5)));
    const QFuture<SavedAudio> clipSave = library().save(clip("New", audio("c.mp3"), date(5)));
    EXPECT_TRUE(finish(podcastSave));
    EXPECT_TRUE(finish(clipSave));
    // The first load may end after the saves.
    EXPECT_TRUE(waitUntil([&] {
        return titles(podcasts().savedPodcasts()) == QStringList({"New", "Stored"});
    })) << titles(podcasts().savedPodcasts()).join(", ").toStdString();
    EXPECT_TRUE(waitUntil([&] {
        return titles(library().savedAudioList()) == QStringList({"New", "Stored"});
    })) << titles(library().savedAudioList()).join(", ").toStdString();
}

TEST_F(ManagerTest, FailedPodcastChangesLeaveTheList) {
    ASSERT_TRUE(store<Podcast>(podcastsJson(), {podcast("Stored", "/a.mp3")}));
    ASSERT_TRUE(waitUntil([] { return podcasts().savedPodcasts().size() == 1; }));

    LogCapture log;
    const std::optional<StorageError> error =
        storageErrorOf(podcasts().save(podcast("Missing", tempDir() + "/missing.mp3")));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageError::Kind::fileError);
    EXPECT_EQ(titles(podcasts().savedPodcasts()), QStringList({"Stored"}));
    EXPECT_FALSE(log.hasConsoleLine("✅ PodcastManager: Podcast saved and added to list"));

    // Deleting an id that is not listed or stored: no change, still "deleted".
    log.clear();
    QSignalSpy changed(&podcasts(), &PodcastManager::savedPodcastsChanged);
    EXPECT_FALSE(storageErrorOf(podcasts().deletePodcast(QUuid::createUuid())));
    EXPECT_EQ(titles(podcasts().savedPodcasts()), QStringList({"Stored"}));
    EXPECT_TRUE(log.hasConsoleLine("🗑️ PodcastManager: Deleting podcast"));
    EXPECT_TRUE(log.hasConsoleLine("✅ PodcastManager: Podcast deleted"));
    EXPECT_EQ(changed.size(), 0);
}

TEST_F(ManagerTest, DeletingAPodcastTakesItOffTheList) {
    const Podcast first = resultOf(podcasts().save(podcast("First", audio("a.mp3"), date(1))));
    const Podcast second = resultOf(podcasts().save(podcast("Second", audio("b.mp3"), date(2))));
    resultOf(podcasts().deletePodcast(first.id));
    EXPECT_EQ(titles(podcasts().savedPodcasts()), QStringList({"Second"}));
    EXPECT_FALSE(QFileInfo::exists(first.audioURL.toLocalFile()));
    EXPECT_EQ(readArray(podcastsJson()).size(), 1);
}

// A podcast kept waiting for room, as a full disk leaves it: deleting it
// takes its audio and its waiting record too.
TEST_F(ManagerTest, DeletingAWaitingPodcastTakesItsFiles) {
    loadManagers();
    const QString made = audio("made.mp3");
    const Podcast kept = resultOf(podcasts().keepWhenPossible(podcast("Waiting", made), "No room"));
    const QString folder = podcastFolder(dataDir());
    const QString copy = folder + "/" + Coding::encodeUUID(kept.id) + ".mp3";
    ASSERT_EQ(kept.audioURL, QUrl::fromLocalFile(copy));
    ASSERT_TRUE(podcasts().waitsForNextStart(kept.id));
    EXPECT_FALSE(QFileInfo::exists(made));
    resultOf(podcasts().deletePodcast(kept.id));
    EXPECT_TRUE(podcasts().savedPodcasts().isEmpty());
    EXPECT_FALSE(podcasts().whyNotStored(kept.id));
    EXPECT_TRUE(waitUntil([&] { return QDir(folder).entryList(QDir::Files).isEmpty(); }))
        << QDir(folder).entryList(QDir::Files).join(' ').toStdString();
}

// A waiting podcast whose delete fails (its folder made read-only) keeps
// waiting, whole, and is saved once it can be.
TEST_F(ManagerTest, AWaitingPodcastWhoseDeleteFailsKeepsWaiting) {
    // First: the storage's worker is started after it, and so modes bind it.
    ModesBind modes;
    loadManagers();
    const Podcast kept =
        resultOf(podcasts().keepWhenPossible(podcast("Waiting", audio("made.mp3")), "No room"));
    const QString folder = podcastFolder(dataDir());
    const QString record = folder + "/" + Coding::encodeUUID(kept.id) + ".waiting.json";
    ASSERT_TRUE(QFileInfo::exists(record));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
    EXPECT_TRUE(storageErrorOf(podcasts().deletePodcast(kept.id)));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    EXPECT_EQ(titles(podcasts().savedPodcasts()), QStringList({"Waiting"}));
    EXPECT_EQ(podcasts().whyNotStored(kept.id), QStringLiteral("No room"));
    EXPECT_TRUE(QFileInfo::exists(record));
    EXPECT_EQ(readBytes(kept.audioURL.toLocalFile()), readBytes(speechFixture));

    podcasts().retryStoring();
    ASSERT_TRUE(waitUntil([&] { return !podcasts().whyNotStored(kept.id); }));
    EXPECT_EQ(readArray(podcastsJson()).size(), 1);
}

// A podcast waiting in one of Lectoria's temporary places, deleted while a
// try to store it comes: the delete is not undone, and its files there go.
TEST_F(ManagerTest, ATryToStoreAPodcastBeingDeletedStoresNothing) {
    ModesBind modes;
    const QString folder = podcastFolder(dataDir());
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
    loadManagers();
    const Podcast kept = resultOf(podcasts().keepWhenPossible(
        podcast("Waiting", audioFile(AppPaths::temporary(), "made.mp3")), "No room"));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    ASSERT_TRUE(podcasts().keptInTemporaryFolder(kept.id));
    const QString audio = kept.audioURL.toLocalFile();
    const QString place = QFileInfo(audio).absolutePath();
    const QString record = place + "/" + Coding::encodeUUID(kept.id) + ".waiting.json";
    ASSERT_TRUE(AppPaths::temporaryPlaceOf(place)) << audio.toStdString();
    ASSERT_TRUE(QFileInfo::exists(record));

    const QFuture<void> deleted = podcasts().deletePodcast(kept.id);
    podcasts().retryStoring(); // as the timer would, before the delete ends
    resultOf(deleted);
    // A later job ends after every earlier one.
    resultOf(podcasts().deletePodcast(QUuid::createUuid()));
    EXPECT_TRUE(podcasts().savedPodcasts().isEmpty());
    EXPECT_TRUE(readArray(podcastsJson()).isEmpty()) << "stored after its delete";
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(audio); }));
    EXPECT_FALSE(QFileInfo::exists(record));
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
}

// What waits in the podcast folder at a start: a record the list already
// holds (a quit came between the two writes) is listed once and let go; one
// that cannot be read is left as it is, and so is one that names a file of
// the user's, and that file: it is not taken into the podcast folder, nor
// deleted.
TEST_F(ManagerTest, WaitingRecordsAreListedOnceAndBadOnesLeftAlone) {
    const QString folder = podcastFolder(dataDir());
    ASSERT_TRUE(QDir().mkpath(folder));
    Podcast listed = podcast("Listed", folder + "/placeholder.mp3");
    listed.audioURL = QUrl::fromLocalFile(folder + "/" + Coding::encodeUUID(listed.id) + ".mp3");
    ASSERT_TRUE(QFile::copy(speechFixture, listed.audioURL.toLocalFile()));
    ASSERT_TRUE(store(podcastsJson(), QList<Podcast>{listed}));
    const QString listedWaiting = folder + "/" + Coding::encodeUUID(listed.id) + ".waiting.json";
    ASSERT_TRUE(writeBytes(listedWaiting, QJsonDocument(*listed.toJson()).toJson()));
    const QString bad = folder + "/" + Coding::encodeUUID(QUuid::createUuid()) + ".waiting.json";
    ASSERT_TRUE(writeBytes(bad, "{\"title\": \"cut sho"));
    const QString recording = homeDir() + "/Music/my-own-recording.mp3";
    ASSERT_TRUE(QDir().mkpath(homeDir() + "/Music"));
    ASSERT_TRUE(QFile::copy(speechFixture, recording));
    const Podcast users = podcast("Mine", recording);
    const QString usersWaiting = folder + "/" + Coding::encodeUUID(users.id) + ".waiting.json";
    ASSERT_TRUE(writeBytes(usersWaiting, QJsonDocument(*users.toJson()).toJson()));
    LogCapture log;
    loadManagers();
    // Let go of on the worker, then no longer waiting here.
    ASSERT_TRUE(waitUntil(
        [&] { return !QFileInfo::exists(listedWaiting) && !podcasts().whyNotStored(listed.id); }));
    EXPECT_EQ(titles(podcasts().savedPodcasts()), QStringList{"Listed"});
    EXPECT_EQ(readArray(podcastsJson()).size(), 1);
    EXPECT_TRUE(QFileInfo::exists(listed.audioURL.toLocalFile()));
    EXPECT_EQ(readBytes(bad), "{\"title\": \"cut sho");
    EXPECT_EQ(log.consoleLines().filter("⚠️ Left " + bad + " as it is: ").size(), 1)
        << log.consoleLines().join('\n').toStdString();
    const QString usersCopy = folder + "/" + Coding::encodeUUID(users.id) + ".mp3";
    EXPECT_FALSE(waitUntil(
        [&] { return !QFileInfo::exists(recording) || QFileInfo::exists(usersCopy); }, 500));
    EXPECT_EQ(readBytes(recording), readBytes(speechFixture));
    EXPECT_TRUE(QFileInfo::exists(usersWaiting));
    EXPECT_EQ(log.consoleLines().filter("⚠️ Left " + usersWaiting + " as it is: ").size(), 1)
        << log.consoleLines().join('\n').toStdString();
}

// A podcast folder that cannot be written: the podcast waits in Lectoria's
// own place, where the next start finds it; where no place of Lectoria's
// takes it either, its audio stays where it was made, and is told so.
TEST_F(ManagerTest, APodcastThatCannotBeKeptInItsFolderWaitsInLectoriasOwnPlace) {
    const QString folder = podcastFolder(dataDir());
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
    {
        ModesBind modes;
        loadManagers();
        const Podcast kept =
            resultOf(podcasts().keepWhenPossible(podcast("Made", audio("made.mp3")), "Read-only"));
        EXPECT_EQ(kept.audioURL, QUrl::fromLocalFile(cacheHomeDir() + "/Lectoria/Temporary/" +
                                                     Coding::encodeUUID(kept.id) + ".mp3"));
        EXPECT_EQ(readBytes(kept.audioURL.toLocalFile()), readBytes(speechFixture));
        EXPECT_TRUE(podcasts().waitsForNextStart(kept.id));
        EXPECT_TRUE(podcasts().keptInTemporaryFolder(kept.id));
        EXPECT_EQ(podcasts().emptiedBy(kept.id), QString());

        // Every place of Lectoria's blocked too.
        for (const QString& place : AppPaths::temporaryPlaces()) {
            QDir(place).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(QFileInfo(place).absolutePath()));
            ASSERT_TRUE(writeBytes(place, "in the way"));
        }
        const QString made = audio("made.mp3");
        const Podcast stays =
            resultOf(podcasts().keepWhenPossible(podcast("Stays", made), "Read-only"));
        EXPECT_EQ(stays.audioURL, QUrl::fromLocalFile(made));
        EXPECT_EQ(readBytes(made), readBytes(speechFixture));
        EXPECT_FALSE(podcasts().waitsForNextStart(stays.id));
        EXPECT_FALSE(podcasts().keptInTemporaryFolder(stays.id));
        EXPECT_EQ(podcasts().whyNotStored(stays.id), QStringLiteral("Read-only"));
    }
    EXPECT_TRUE(QDir(folder).entryList(QDir::Files).isEmpty());
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

// A damaged document loses only what cannot be read, and is kept aside.
TEST_F(ManagerTest, ADamagedDocumentLosesOnlyItsBadRecords) {
    ASSERT_TRUE(QDir().mkpath(podcastFolder(dataDir())));
    ASSERT_TRUE(QDir().mkpath(libraryFolder(dataDir())));
    ASSERT_TRUE(writeBytes(podcastsJson(), "[{\"id\": 1}]"));
    ASSERT_TRUE(writeBytes(libraryJson(), "not json at all"));
    LogCapture log;
    podcasts();
    library();
    ASSERT_TRUE(waitUntil([&] {
        return !log.consoleLines().filter("⚠️ Kept the damaged \"podcasts.json\"").isEmpty() &&
               !log.consoleLines().filter("⚠️ Kept the damaged \"saved_audio.json\"").isEmpty();
    }));
    QCoreApplication::processEvents();
    const QStringList lines = log.consoleLines();
    EXPECT_TRUE(lines.contains("⚠️ Skipped: Record 1 of \"podcasts.json\" cannot be read: "
                               "\"id\" has the wrong form"));
    EXPECT_EQ(lines.filter("⚠️ Skipped: \"saved_audio.json\" is not valid JSON").size(), 1);
    EXPECT_TRUE(podcasts().savedPodcasts().isEmpty());
    EXPECT_TRUE(library().savedAudioList().isEmpty());
    EXPECT_EQ(QDir(podcastFolder(dataDir())).entryList({"podcasts.json.damaged-*"}).size(), 1);
    EXPECT_EQ(QDir(libraryFolder(dataDir())).entryList({"saved_audio.json.damaged-*"}).size(), 1);
}

// A damaged list whose copy cannot be kept aside (here: no file may grow
// past what the new list needs, as on a nearly full disk) is never replaced
// by a save.
TEST_F(ManagerTest, ADamagedListThatCannotBeKeptAsideIsNeverReplaced) {
    const QByteArray damaged = "[{\"id\": 1}," + QByteArray(64 * 1024, ' ') + "not json";
    for (const bool isPodcasts : {true, false}) {
        SCOPED_TRACE(isPodcasts ? "podcasts" : "library");
        const QString folder = isPodcasts ? podcastFolder(dataDir()) : libraryFolder(dataDir());
        const QString document = isPodcasts ? podcastsJson() : libraryJson();
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(writeBytes(document, damaged));
        const QString file = audio("new.mp3");
        std::optional<StorageError> error;
        {
            FileSizeLimit nearlyFull(32 * 1024);
            error = isPodcasts ? storageErrorOf(podcasts().save(podcast("New", file)))
                               : storageErrorOf(library().save(clip("New", file)));
        }
        EXPECT_TRUE(error.has_value());
        EXPECT_EQ(readBytes(document), damaged);
        Singletons::destroyAll();
    }
}

namespace {

// The managers with a notification server of the test's own.
class ListNoticeTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        ASSERT_TRUE(bus.isRunning());
        server = std::make_unique<FakeNotificationServer>(bus.address());
        ASSERT_TRUE(server->isRegistered());
    }

    void TearDown() override {
        Singletons::destroyAll();
        server.reset();
        QDBusConnection::disconnectFromBus(client);
        ManagerTest::TearDown();
    }

    void connectNotifications() {
        DesktopNotifications::shared().setConnection(
            QDBusConnection::connectToBus(bus.address(), client));
    }

    inline static const QString client = QStringLiteral("list-notices");
    // First: the stores' worker threads are started after it.
    ModesBind modes;
    PrivateBus bus;
    std::unique_ptr<FakeNotificationServer> server;
};

} // namespace

// A list that is damaged (its copy kept aside) or cannot be read is told to
// the user once, naming the kept copy or the list, however often the list
// is read again.
TEST_F(ListNoticeTest, ADamagedOrUnreadableListIsToldOnce) {
    struct Case {
        const char* name;
        bool podcasts;
        std::optional<StoreFault> fault; // none: damaged
        QString title;
    };
    const Case cases[] = {
        {"damaged podcasts", true, std::nullopt, "Podcasts Damaged"},
        {"damaged library", false, std::nullopt, "Library Damaged"},
        {"podcasts of mode 000", true, StoreFault::noPermission, "Podcasts Not Readable"},
        {"library as a FIFO", false, StoreFault::pipe, "Library Not Readable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = c.podcasts ? podcastFolder(dataDir()) : libraryFolder(dataDir());
        const QString document = c.podcasts ? podcastsJson() : libraryJson();
        QDir(folder).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(writeBytes(document, "[{\"id\": 1}]"));
        if (c.fault) {
            ASSERT_TRUE(makeUnreadable(document, *c.fault));
        }
        const qsizetype before = server->notifications().size();
        connectNotifications();
        // Made, loaded, then read again by a save.
        if (c.podcasts) {
            (void)storageErrorOf(podcasts().save(podcast("New", audio("p.mp3"))));
        } else {
            (void)storageErrorOf(library().save(clip("New", audio("c.mp3"))));
        }
        ASSERT_TRUE(waitUntil([&] { return server->notifications().size() > before; }));
        const RecordedNotification note = server->notifications().last();
        EXPECT_EQ(note.summary, c.title);
        if (c.fault) {
            EXPECT_TRUE(note.body.startsWith("Lectoria cannot read \"" + document + "\" ("))
                << note.body.toStdString();
        } else {
            const QStringList kept =
                QDir(folder).entryList({"*.damaged-*"}, QDir::Files, QDir::Name);
            EXPECT_TRUE(std::any_of(kept.cbegin(), kept.cend(), [&](const QString& name) {
                return note.body.contains('"' + folder + '/' + name + '"');
            })) << note.body.toStdString();
        }
        EXPECT_FALSE(waitUntil([&] { return server->notifications().size() > before + 1; }, 300))
            << "told twice";
        Singletons::destroyAll();
        if (c.fault) {
            ::chmod(QFile::encodeName(document).constData(), 0600);
        }
    }
}

TEST_F(ManagerTest, PlayingAPodcastPlaysItsFileThenShowsIt) {
    loadManagers();
    AudioPlayerManager::shared().play({QUrl::fromLocalFile(audio("earlier.mp3")), "Earlier clip"});
    const Podcast p = podcast("Podcast title", audio("p.mp3"));
    LogCapture log;
    podcasts().playPodcast(p);
    EXPECT_EQ(log.consoleLines().first(),
              "▶️ PodcastManager: Playing podcast " + Coding::encodeUUID(p.id));
    // Playback starts at once, with its title and text; the player shows on
    // the next turn.
    EXPECT_EQ(fake->loadedUrl(), p.audioURL);
    EXPECT_EQ(state().currentPlayingContext(), p.sourceText);
    EXPECT_EQ(state().currentPlayingTitle(), "Podcast title");
    EXPECT_FALSE(state().showFloatingPlayer());
    EXPECT_TRUE(waitUntil([] { return AppState::shared().showFloatingPlayer(); }));

    // A file that is gone is the player's to report.
    podcasts().playPodcast(podcast("Gone", tempDir() + "/gone.mp3"));
    EXPECT_EQ(fake->loadedUrl(), QUrl::fromLocalFile(tempDir() + "/gone.mp3"));
}

TEST_F(ManagerTest, TheLibraryLoadsNewestFirst) {
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {clip("Middle", "/a.mp3", date(20)),
                                                  clip("Newest", "/b.mp3", date(30)),
                                                  clip("Middle too", "/c.mp3", date(20)),
                                                  clip("Oldest", "/d.mp3", date(10))}));
    LogCapture log;
    // The load may end before the manager is made or after it: both give
    // the same list.
    library();
    ASSERT_TRUE(waitUntil([] { return !SavedAudioManager::shared().savedAudioList().isEmpty(); }));
    EXPECT_EQ(titles(library().savedAudioList()),
              QStringList({"Newest", "Middle", "Middle too", "Oldest"}));
    EXPECT_EQ(log.consoleLines().filter("saved audio items"),
              QStringList({"✅ Loaded 4 saved audio items"}));
}

TEST_F(ManagerTest, ASavedClipIsListedStoredAndCounted) {
    ASSERT_TRUE(store<SavedAudio>(
        libraryJson(), {clip("Later", "/a.mp3", date(100)), clip("Same", "/b.mp3", date(50))}));
    ASSERT_TRUE(waitUntil([] { return SavedAudioManager::shared().savedAudioList().size() == 2; }));
    const qint64 counted = UsageTracker::shared().stats().totalSavedAudio;

    const SavedAudio stored = resultOf(library().save(clip("New", audio("c.mp3"), date(50))));
    EXPECT_EQ(titles(library().savedAudioList()), QStringList({"Later", "Same", "New"}));
    EXPECT_EQ(library().savedAudioList()[2].audioURL, stored.audioURL);
    EXPECT_TRUE(stored.audioURL.toLocalFile().startsWith(libraryFolder(dataDir())));
    EXPECT_EQ(UsageTracker::shared().stats().totalSavedAudio, counted + 1);

    // A failed save: nothing listed, nothing counted.
    EXPECT_TRUE(storageErrorOf(library().save(clip("Missing", tempDir() + "/missing.mp3"))));
    EXPECT_EQ(library().savedAudioList().size(), 3);
    EXPECT_EQ(UsageTracker::shared().stats().totalSavedAudio, counted + 1);
}

TEST_F(ManagerTest, LibraryUpdatesAndDeletesFollowTheStorage) {
    const SavedAudio first = resultOf(library().save(clip("First", audio("a.mp3"), date(1))));
    const SavedAudio second = resultOf(library().save(clip("Second", audio("b.mp3"), date(2))));

    // In place, not sorted again.
    SavedAudio noted = first;
    noted.notes = "Notes";
    noted.createdDate = date(99);
    resultOf(library().update(noted));
    EXPECT_EQ(titles(library().savedAudioList()), QStringList({"Second", "First"}));
    EXPECT_EQ(library().savedAudioList()[1].notes, "Notes");
    EXPECT_EQ(readArray(libraryJson()).at(0)["notes"], "Notes");

    // Unknown to both: nothing changes.
    QSignalSpy changed(&library(), &SavedAudioManager::savedAudioListChanged);
    resultOf(library().update(clip("Unknown", "/x.mp3")));
    EXPECT_EQ(changed.size(), 0);

    // Listed but no longer stored: the list still lets go of it.
    ASSERT_TRUE(store<SavedAudio>(libraryJson(), {first}));
    resultOf(library().deleteAudio(second.id));
    EXPECT_EQ(titles(library().savedAudioList()), QStringList({"First"}));
    resultOf(library().deleteAudio(first.id));
    EXPECT_TRUE(library().savedAudioList().isEmpty());
    EXPECT_TRUE(readArray(libraryJson()).isEmpty());
}

// Deleting the clip or podcast the player holds, however far its playback
// got, leaves nothing to play, download or save: the item goes and the
// player is asked to close. Another one deleted leaves the player as it was.
TEST_F(ManagerTest, DeletingWhatThePlayerHoldsLetsGoOfIt) {
    loadManagers();
    enum class Playback { playing, paused, stopped, finished };
    const std::pair<Playback, const char*> playbacks[] = {{Playback::playing, "playing"},
                                                          {Playback::paused, "paused"},
                                                          {Playback::stopped, "stopped"},
                                                          {Playback::finished, "finished"}};
    AudioPlayerManager& player = AudioPlayerManager::shared();
    int n = 0;
    for (const bool isPodcast : {false, true}) {
        for (const auto& [playback, name] : playbacks) {
            SCOPED_TRACE(std::string(isPodcast ? "podcast " : "clip ") + name);
            const QString file = audio(QStringLiteral("held-%1.mp3").arg(++n));
            const QString other = audio(QStringLiteral("other-%1.mp3").arg(n));
            QUuid held;
            QUuid kept;
            if (isPodcast) {
                const Podcast stored = resultOf(podcasts().save(podcast("Held", file)));
                held = stored.id;
                kept = resultOf(podcasts().save(podcast("Kept", other))).id;
                podcasts().playPodcast(stored);
            } else {
                const SavedAudio stored = resultOf(library().save(clip("Held", file)));
                held = stored.id;
                kept = resultOf(library().save(clip("Kept", other))).id;
                library().play(stored);
            }
            fake->completeLoad(30.0);
            ASSERT_TRUE(state().isPlaying());
            switch (playback) {
            case Playback::playing:
                break;
            case Playback::paused:
                player.togglePlayPause();
                break;
            case Playback::stopped:
                player.stop(false);
                break;
            case Playback::finished:
                fake->reachEnd();
                break;
            }
            const QUrl url = player.currentURL();
            ASSERT_FALSE(url.isEmpty());

            // Another one: nothing changes.
            resultOf(isPodcast ? podcasts().deletePodcast(kept) : library().deleteAudio(kept));
            EXPECT_EQ(player.currentURL(), url);
            EXPECT_EQ(state().currentPlayingTitle(), "Held");
            EXPECT_TRUE(state().showFloatingPlayer());

            resultOf(isPodcast ? podcasts().deletePodcast(held) : library().deleteAudio(held));
            EXPECT_TRUE(player.currentURL().isEmpty());
            EXPECT_FALSE(player.hasPlayer());
            EXPECT_FALSE(player.canPlay());
            EXPECT_FALSE(state().isPlaying());
            EXPECT_TRUE(state().currentPlayingTitle().isEmpty());
            EXPECT_TRUE(state().currentPlayingContext().isEmpty());
            EXPECT_FALSE(state().showFloatingPlayer());
            // Play has nothing to start.
            fake->clearCalls();
            player.togglePlayPause();
            EXPECT_TRUE(fake->calls().isEmpty()) << fake->calls().join(", ").toStdString();
        }
    }
}

// A run making audio shows its progress in the player: the clip deleted
// meanwhile goes, the player stays for the run.
TEST_F(ManagerTest, DeletingWhatPlaysKeepsThePlayerOfARunInProgress) {
    loadManagers();
    RunInProgress run;
    setEnv("OPENAI_BASE_URL", run.baseUrl());
    setEnv("OPENAI_API_KEY", "test-key");
    const SavedAudio stored = resultOf(library().save(clip("Held", audio("held.mp3"))));
    library().play(stored);
    fake->completeLoad(30.0);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(state().isProcessing());
    ASSERT_TRUE(state().showFloatingPlayer());
    resultOf(library().deleteAudio(stored.id));
    EXPECT_TRUE(AudioPlayerManager::shared().currentURL().isEmpty());
    EXPECT_TRUE(state().showFloatingPlayer());
}

TEST_F(ManagerTest, PlayingAClipNeedsItsFile) {
    loadManagers();
    const SavedAudio gone = clip("Gone", tempDir() + "/gone.mp3");
    {
        LogCapture log;
        library().play(gone);
        EXPECT_EQ(log.consoleLines(),
                  QStringList({"▶️ Playing saved audio: " + Coding::encodeUUID(gone.id),
                               "❌ Audio file not found at: " + tempDir() + "/gone.mp3",
                               "⚠️ The file may have been moved or deleted."}));
        EXPECT_TRUE(fake->calls().isEmpty());
        EXPECT_TRUE(state().currentPlayingTitle().isEmpty());
        EXPECT_FALSE(state().showFloatingPlayer());
    }
    const SavedAudio there = clip("There", audio("there.mp3"));
    library().play(there);
    EXPECT_EQ(state().currentPlayingContext(), there.sourceText);
    EXPECT_EQ(state().currentPlayingTitle(), "There");
    EXPECT_TRUE(state().showFloatingPlayer());
    EXPECT_EQ(fake->loadedUrl(), there.audioURL);
}
