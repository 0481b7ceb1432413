#include "support/library_helpers.h"

#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "platform/AppPaths.h"
#include "services/library/PodcastManager.h"
#include "services/library/PodcastStorageService.h"
#include "support/DiskFaults.h"
#include "support/FakeAudioEngine.h"
#include "support/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace library;

namespace {

class PodcastsOnAFullDiskTest : public IsolatedTest {};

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
    // Full: nothing written in the podcast folder, and no file as large as
    // the audio anywhere.
    const auto fullDisk = [&] {
        return std::pair(std::make_unique<DiskFaults::Scope>(DiskFaults::Fault::noSpace, folder),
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
