#include "support/library_helpers.h"

#include "core/Graphemes.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "platform/AppPaths.h"
#include "services/library/PodcastManager.h"
#include "services/library/PodcastService.h"
#include "services/library/PodcastStorageService.h"
#include "services/speech/OpenAIError.h"
#include "services/usage/UsageTrackingService.h"
#include "support/DiskFaults.h"
#include "support/FakeAudioEngine.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/PodcastServiceTest.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QTemporaryDir>

using namespace library;

namespace {

class PodcastsOnAFullDiskTest : public PodcastServiceTest {
protected:
    QFuture<Podcast> generate() {
        return PodcastService::shared().generatePodcast("Why is the sky blue?",
                                                        PodcastType::deepDive);
    }

    int speechRequests() const {
        return static_cast<int>(openAI.server.requests("POST", FakeOpenAI::speechPath).size());
    }

    // The files left in a folder and those below it.
    static QStringList filesUnder(const QString& folder) {
        QStringList files;
        QDirIterator found(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (found.hasNext()) {
            files << found.next();
        }
        return files;
    }
};

} // namespace

// The data disk is full and the temporary folder lies on another file
// system (a tmpfs): a podcast that cannot be listed waits in the temporary
// folder, its audio and its record. The next start finds it there before it
// empties that folder, lists it, and saves it once there is room.
TEST_F(PodcastsOnAFullDiskTest, APodcastWaitsInTheTemporaryFolderAcrossARestart) {
    const QTemporaryDir tmpfs(QStringLiteral("/dev/shm/lectoria-test-XXXXXX"));
    if (!tmpfs.isValid() || deviceOf(tmpfs.path()) == deviceOf(dataDir())) {
        GTEST_SKIP() << "no second file system here";
    }
    setEnv("TMPDIR", QFile::encodeName(tmpfs.path()));
    FakeAudioEngine::installInSharedPlayer();
    const QString temporary = AppPaths::temporary();
    const QString made = audioFile(temporary, "speech-of-the-run.mp3");
    const Podcast podcast = library::podcast("Kept", made);
    const QString name = Coding::encodeUUID(podcast.id);
    const QString audio = temporary + '/' + name + ".mp3";
    const QString record = temporary + '/' + name + ".waiting.json";
    const QString folder = podcastFolder(dataDir());
    // Full: nothing written on the data disk, which holds the data, cache
    // and runtime folders here, and no file as large as the audio anywhere.
    const auto fullDisk = [&] {
        return std::pair(std::make_unique<DiskFaults::Scope>(DiskFaults::Fault::noSpace, root()),
                         std::make_unique<FileSizeLimit>(QFileInfo(made).size() - 1));
    };
    PodcastManager& manager = PodcastManager::shared();
    Podcast kept;
    {
        const auto full = fullDisk();
        kept = resultOf(manager.keepWhenPossible(podcast, "No space left on device"));
    }
    EXPECT_EQ(kept.audioURL, QUrl::fromLocalFile(audio));
    EXPECT_EQ(readBytes(audio), readBytes(speechFixture));
    EXPECT_FALSE(QFileInfo::exists(made));
    EXPECT_EQ(QJsonDocument::fromJson(readBytes(record)).object(), *kept.toJson());
    EXPECT_TRUE(manager.waitsForNextStart(podcast.id));
    EXPECT_TRUE(manager.keptInTemporaryFolder(podcast.id));
    EXPECT_EQ(titles(manager.savedPodcasts()), QStringList{"Kept"});

    // Quit, and start again, still without room: what a killed run left
    // goes, the podcast stays and is listed, and it waits on.
    Singletons::destroyAll();
    ASSERT_TRUE(writeBytes(temporary + "/left-by-a-kill.mp3", "speech"));
    {
        const auto full = fullDisk();
        AppPaths::clearTemporary(PodcastStorageService::keptInTemporary());
        // Tried at once, and refused again.
        ASSERT_TRUE(waitUntil([&] {
            const auto why = PodcastManager::shared().whyNotStored(podcast.id);
            return why && *why != "it could not be saved in an earlier session";
        })) << PodcastManager::shared().whyNotStored(podcast.id).value_or("stored").toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(temporary + "/left-by-a-kill.mp3"));
    EXPECT_EQ(titles(PodcastManager::shared().savedPodcasts()), QStringList{"Kept"});
    EXPECT_EQ(readBytes(audio), readBytes(speechFixture));
    EXPECT_TRUE(QFileInfo::exists(record));
    EXPECT_FALSE(QFileInfo::exists(folder + "/podcasts.json"));
    EXPECT_FALSE(QFileInfo::exists(folder + '/' + name + ".mp3"));

    // Room again: saved in the podcast folder, and nothing of it is left in
    // the temporary folder.
    PodcastManager::shared().retryStoring();
    ASSERT_TRUE(waitUntil([&] { return !PodcastManager::shared().whyNotStored(podcast.id); }));
    const QJsonArray stored = readArray(folder + "/podcasts.json");
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]["audioURL"], QUrl::fromLocalFile(folder + '/' + name + ".mp3").toString());
    EXPECT_EQ(readBytes(folder + '/' + name + ".mp3"), readBytes(speechFixture));
    EXPECT_TRUE(waitUntil([&] { return QDir(temporary).entryList(QDir::Files).isEmpty(); }))
        << QDir(temporary).entryList(QDir::Files).join(' ').toStdString();
}

// With no room anywhere Lectoria could keep the podcast, nothing is paid:
// the room is known by writing what the podcast needs, not an empty file,
// which a full disk still takes.
TEST_F(PodcastsOnAFullDiskTest, NothingIsPaidWithoutRoomForThePodcastAnywhere) {
    std::optional<StorageError> error;
    {
        const DiskFaults::Scope full(DiskFaults::Fault::noSpace, root());
        error = storageErrorOf(generate());
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageError::Kind::fileError);
    EXPECT_TRUE(error->description().contains("No space left on device"))
        << error->description().toStdString();
    EXPECT_EQ(openAI.server.requestCount(), 0);
    EXPECT_TRUE(usage().isEmpty());
    EXPECT_TRUE(PodcastManager::shared().savedPodcasts().isEmpty());
    EXPECT_TRUE(filesUnder(root() + "/data").isEmpty())
        << filesUnder(root()).join(' ').toStdString();
}

// Paid speech is written wherever Lectoria has room: its temporary folder
// full, the answer goes to the next of its own places, and the podcast is
// made and stored as on any day; nothing of it is left behind.
TEST_F(PodcastsOnAFullDiskTest, PaidSpeechIsWrittenWhereThereIsRoom) {
    const struct {
        const char* name;
        std::function<QString()> full; // the folders without room, below one path
    } cases[] = {
        {"Lectoria's temporary folder", [] { return AppPaths::temporary(); }},
        {"every temporary place but the data folder's",
         [this] {
             for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
                 const QString folder = root() + "/full/" + name;
                 EXPECT_TRUE(QDir().mkpath(folder));
                 ::chmod(QFile::encodeName(folder).constData(), 0700);
                 setEnv(name, QFile::encodeName(folder));
             }
             return root() + "/full";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each as at a first start: the speech is not in the cache.
        Singletons::destroyAll();
        ASSERT_TRUE(QDir(cacheHomeDir()).removeRecursively());
        fake = &FakeAudioEngine::installInSharedPlayer();
        const int requests = speechRequests();
        Podcast made;
        {
            const DiskFaults::Scope full(DiskFaults::Fault::noSpace, c.full());
            made = resultOf(generate());
        }
        EXPECT_EQ(speechRequests(), requests + 1);
        // One record for each podcast so far (the earlier ones read again).
        EXPECT_TRUE(waitUntil([&] { return usage().size() == (&c - cases) + 1; }))
            << usage().size();
        EXPECT_FALSE(PodcastManager::shared().whyNotStored(made.id));
        const QString copy = podcastFolder(dataDir()) + '/' + Coding::encodeUUID(made.id) + ".mp3";
        EXPECT_EQ(made.audioURL, QUrl::fromLocalFile(copy));
        EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
        EXPECT_TRUE(waitUntil([&] {
            return filesUnder(root() + "/runtime").isEmpty() &&
                   filesUnder(dataDir() + "/Lectoria/Temporary").isEmpty() &&
                   filesUnder(AppPaths::temporary()).isEmpty();
        })) << filesUnder(root()).join(' ').toStdString();
    }
}

// Speech that was paid for but has no room anywhere is recorded all the
// same, though the podcast cannot be kept.
TEST_F(PodcastsOnAFullDiskTest, PaidSpeechThatCannotBeKeptIsRecorded) {
    std::optional<OpenAIError> error;
    {
        // Room for the podcast's record, not for its audio.
        const FileSizeLimit fullDisk(QFileInfo(speechFixture).size() / 2);
        error = failureOf<OpenAIError>(generate());
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), OpenAIError::Kind::fileError);
    EXPECT_EQ(speechRequests(), 1);
    const QList<TTSUsageLog> logs = usage();
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].feature, "podcast");
    EXPECT_EQ(logs[0].characterCount, Graphemes::count(FakeOpenAI::script));
    EXPECT_TRUE(PodcastManager::shared().savedPodcasts().isEmpty());
}

// Lectoria's temporary folder blocked by a file and the data disk full (the
// cache lies on it too): a podcast made waits in Lectoria's own place, and
// the next start with room lists and saves it.
TEST_F(PodcastsOnAFullDiskTest, APodcastMadeWithTheDataDiskFullIsListedAtTheNextStart) {
    ASSERT_TRUE(writeBytes(tempDir() + "/lectoria-" + QString::number(::getuid()), "in the way"));
    const QString disk = root() + "/disk";
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const QString folder = disk + '/' + name;
        ASSERT_TRUE(QDir().mkpath(folder));
        setEnv(name, QFile::encodeName(folder));
    }
    const QString folder = podcastFolder(disk + "/XDG_DATA_HOME");
    Podcast made;
    {
        const DiskFaults::Scope full(DiskFaults::Fault::noSpace, disk);
        made = resultOf(generate());
    }
    const std::optional<QString> why = PodcastManager::shared().whyNotStored(made.id);
    ASSERT_TRUE(why);
    EXPECT_TRUE(PodcastManager::shared().waitsForNextStart(made.id));
    EXPECT_EQ(readBytes(made.audioURL.toLocalFile()), readBytes(speechFixture));
    EXPECT_FALSE(QFileInfo::exists(folder + "/podcasts.json"));

    // The next start, with room.
    Singletons::destroyAll();
    AppPaths::clearTemporary(PodcastStorageService::keptInTemporary());
    ASSERT_TRUE(waitUntil([&] {
        return PodcastManager::shared().savedPodcasts().size() == 1 &&
               !PodcastManager::shared().whyNotStored(made.id);
    }));
    const QJsonArray stored = readArray(folder + "/podcasts.json");
    ASSERT_EQ(stored.size(), 1);
    const QString copy = folder + '/' + Coding::encodeUUID(made.id) + ".mp3";
    EXPECT_EQ(stored[0]["audioURL"], QUrl::fromLocalFile(copy).toString());
    EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
    EXPECT_TRUE(waitUntil([&] { return filesUnder(runtimeDir()).isEmpty(); }))
        << filesUnder(runtimeDir()).join(' ').toStdString();
}
