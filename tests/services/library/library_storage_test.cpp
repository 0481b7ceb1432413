#include "support/library_helpers.h"

#include "core/Mp3Frames.h"
#include "core/coding/Coding.h"
#include "platform/AppPaths.h"
#include "services/library/PodcastStorageService.h"
#include "services/library/SavedAudioStorageService.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/StoreFaults.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <cmath>
#include <functional>

using namespace library;

namespace {

ino_t inodeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

class StorageTest : public IsolatedTest {
protected:
    QString podcasts() const { return podcastFolder(dataDir()); }
    QString podcastsJson() const { return podcasts() + "/podcasts.json"; }
    QString library() const { return libraryFolder(dataDir()); }
    QString libraryJson() const { return library() + "/saved_audio.json"; }
    QString audio(const QString& name, const QString& fixture = speechFixture) const {
        return audioFile(tempDir(), name, fixture);
    }
    static QString copyName(const QUuid& id) { return Coding::encodeUUID(id) + ".mp3"; }
    QString waitingRecord(const QUuid& id) const {
        return podcasts() + '/' + Coding::encodeUUID(id) + ".waiting.json";
    }
    static QList<Podcast> podcastsOf(const QList<PodcastStorageService::Kept>& kept) {
        QList<Podcast> podcasts;
        for (const PodcastStorageService::Kept& one : kept) {
            podcasts.append(one.podcast);
        }
        return podcasts;
    }
    // Every file of a folder: no temporary file is left behind.
    static QStringList filesIn(const QString& folder) {
        return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
};

} // namespace

TEST_F(StorageTest, PodcastsStartEmptyWithTheirFolder) {
    PodcastStorageService storage;
    LogCapture log;
    EXPECT_TRUE(resultOf(storage.loadAllPodcasts()).isEmpty());
    EXPECT_TRUE(QFileInfo(podcasts()).isDir());
    EXPECT_FALSE(QFileInfo::exists(podcastsJson()));
    EXPECT_EQ(log.consoleLines(),
              QStringList({"ℹ️ No podcasts file found, returning empty array"}));
}

TEST_F(StorageTest, SavingAPodcastCopiesItsAudioAndAppendsItsRecord) {
    PodcastStorageService storage;
    const QString source = audio("speech.mp3");
    const Podcast first = podcast("First", source);
    LogCapture log;
    const Podcast stored = resultOf(storage.savePodcast(first));

    const QString copy = podcasts() + "/" + copyName(first.id);
    EXPECT_EQ(stored.audioURL, QUrl::fromLocalFile(copy));
    EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
    EXPECT_TRUE(QFileInfo::exists(source)); // the caller's file stays
    EXPECT_EQ(log.consoleLines(),
              QStringList({"💾 Saving podcast: " + Coding::encodeUUID(first.id),
                           "ℹ️ No podcasts file found, returning empty array",
                           "✅ Podcast saved successfully"}));

    // Pretty-printed, one record naming the copy, the date to the second.
    const QByteArray document = readBytes(podcastsJson());
    EXPECT_TRUE(document.startsWith("[\n    {\n")) << document.toStdString();
    const QJsonArray array = readArray(podcastsJson());
    ASSERT_EQ(array.size(), 1);
    EXPECT_EQ(array[0].toObject(), *stored.toJson());
    EXPECT_EQ(array[0]["audioURL"], QUrl::fromLocalFile(copy).toString());
    EXPECT_EQ(array[0]["generationDate"], "2025-03-01T14:05:09Z");

    log.clear();
    const Podcast second = podcast("Second", audio("other.mp3"));
    resultOf(storage.savePodcast(second));
    EXPECT_TRUE(log.hasConsoleLine("📖 Loaded 1 podcasts from storage"));
    const QList<Podcast> loaded = resultOf(storage.loadAllPodcasts());
    EXPECT_EQ(titles(loaded), QStringList({"First", "Second"}));
    QStringList files{copyName(first.id), copyName(second.id), "podcasts.json"};
    files.sort();
    EXPECT_EQ(filesIn(podcasts()), files);
}

TEST_F(StorageTest, APodcastCopyIsReplacedOrKeptButNeverLost) {
    PodcastStorageService storage;
    Podcast first = podcast("First", audio("speech.mp3"));
    const Podcast stored = resultOf(storage.savePodcast(first));
    const QString copy = stored.audioURL.toLocalFile();

    // Saved again from another file: the older copy makes way.
    first.audioURL = QUrl::fromLocalFile(audio("tone.mp3", toneFixture));
    resultOf(storage.savePodcast(first));
    EXPECT_EQ(readBytes(copy), readBytes(toneFixture));

    // Saved again from its stored copy: the copy stays as it is.
    resultOf(storage.savePodcast(stored));
    EXPECT_EQ(readBytes(copy), readBytes(toneFixture));
    // No check for doubles: three records of one podcast, one audio file.
    EXPECT_EQ(resultOf(storage.loadAllPodcasts()).size(), 3);
    EXPECT_EQ(filesIn(podcasts()), QStringList({copyName(first.id), "podcasts.json"}));
}

TEST_F(StorageTest, AFailedPodcastSaveLeavesTheDocumentAlone) {
    PodcastStorageService storage;
    resultOf(storage.savePodcast(podcast("Kept", audio("speech.mp3"))));
    const QByteArray before = readBytes(podcastsJson());

    const std::optional<StorageError> missing =
        storageErrorOf(storage.savePodcast(podcast("Lost", tempDir() + "/missing.mp3")));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), StorageError::Kind::fileError);
    EXPECT_TRUE(
        missing->description().startsWith("Could not copy \"" + tempDir() + "/missing.mp3\""))
        << missing->description().toStdString();

    Podcast endless = podcast("Endless", audio("speech.mp3"));
    endless.duration = std::numeric_limits<double>::infinity();
    const std::optional<StorageError> unencodable = storageErrorOf(storage.savePodcast(endless));
    ASSERT_TRUE(unencodable);
    EXPECT_EQ(unencodable->kind(), StorageError::Kind::encodingError);
    EXPECT_EQ(readBytes(podcastsJson()), before);
}

// Saved again, a podcast's new copy takes the place of the old one; when the
// list then cannot take the record, the copy stays for the record the list
// still holds.
TEST_F(StorageTest, AFailedSaveAgainKeepsTheCopyTheStoredRecordNames) {
    PodcastStorageService storage;
    Podcast first = podcast("First", audio("speech.mp3"));
    resultOf(storage.savePodcast(first));
    const QByteArray document = readBytes(podcastsJson());

    first.audioURL = QUrl::fromLocalFile(audio("tone.mp3", toneFixture));
    first.duration = std::numeric_limits<double>::infinity(); // the list cannot hold it
    const std::optional<StorageError> error = storageErrorOf(storage.savePodcast(first));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageError::Kind::encodingError);
    EXPECT_EQ(readBytes(podcastsJson()), document);
    const QList<Podcast> stored = resultOf(storage.loadAllPodcasts());
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(stored[0].audioURL.toLocalFile()))
        << "the stored record names a copy that is gone";

    // A copy that no record names (left by an earlier run) is not kept for
    // a save that fails.
    Podcast stray = podcast("Stray", audio("stray.mp3"));
    stray.duration = std::numeric_limits<double>::infinity();
    const QString strayCopy = podcasts() + '/' + copyName(stray.id);
    ASSERT_TRUE(writeBytes(strayCopy, "a copy no record names"));
    ASSERT_TRUE(storageErrorOf(storage.savePodcast(stray)));
    EXPECT_FALSE(QFileInfo::exists(strayCopy));
}

// Saved again under its id, a podcast's stored audio is replaced only by a
// whole copy: a copy that fails (a full disk, a file that cannot be read)
// leaves the stored audio, and the list naming it.
TEST_F(StorageTest, AFailedCopyOfAPodcastSavedAgainLeavesItsStoredAudio) {
    const struct {
        const char* name;
        std::function<QString()> source; // the new audio, and the fault while it is copied
        std::function<std::unique_ptr<FileSizeLimit>()> disk;
    } cases[] = {
        {"a full disk", [this] { return audio("speech.mp3"); },
         [] { return std::make_unique<FileSizeLimit>(QFileInfo(speechFixture).size() / 2); }},
        {"a file that cannot be read",
         [this] {
             const QString path = audio("speech.mp3");
             ::chmod(QFile::encodeName(path).constData(), 0);
             return path;
         },
         [] { return std::unique_ptr<FileSizeLimit>(); }},
    };
    // First: the worker starts after it, and modes bind it too.
    ModesBind modes;
    PodcastStorageService storage;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Podcast first = podcast(c.name, audio("tone.mp3", toneFixture));
        const Podcast stored = resultOf(storage.savePodcast(first));
        const QByteArray list = readBytes(podcastsJson());
        first.audioURL = QUrl::fromLocalFile(c.source());
        {
            const auto disk = c.disk();
            ASSERT_TRUE(storageErrorOf(storage.savePodcast(first)));
        }
        EXPECT_EQ(readBytes(podcastsJson()), list);
        EXPECT_EQ(readBytes(stored.audioURL.toLocalFile()), readBytes(toneFixture))
            << "the stored record names a copy that is gone";
        QStringList files = filesIn(podcasts());
        files.removeAll("podcasts.json");
        EXPECT_EQ(files.filter(Coding::encodeUUID(first.id)), QStringList{copyName(first.id)})
            << files.join(' ').toStdString();
    }
}

TEST_F(StorageTest, DeletingAPodcastTakesItsRecordAndAudio) {
    PodcastStorageService storage;
    const Podcast first = resultOf(storage.savePodcast(podcast("First", audio("a.mp3"))));
    const Podcast second = resultOf(storage.savePodcast(podcast("Second", audio("b.mp3"))));

    LogCapture log;
    resultOf(storage.deletePodcast(first.id));
    EXPECT_FALSE(QFileInfo::exists(first.audioURL.toLocalFile()));
    EXPECT_EQ(titles(resultOf(storage.loadAllPodcasts())), QStringList({"Second"}));
    EXPECT_EQ(log.consoleLines().first(),
              "🗑️ Deleting podcast: " + Coding::encodeUUID(first.id));
    EXPECT_TRUE(log.hasConsoleLine("✅ Podcast deleted successfully"));

    // Not stored: a line, no change, no error.
    log.clear();
    const QByteArray before = readBytes(podcastsJson());
    const QUuid unknown = QUuid::createUuid();
    EXPECT_FALSE(storageErrorOf(storage.deletePodcast(unknown)));
    EXPECT_TRUE(log.hasConsoleLine("⚠️ Podcast not found: " + Coding::encodeUUID(unknown)));
    EXPECT_EQ(readBytes(podcastsJson()), before);

    // Audio removed by hand: the record still goes.
    ASSERT_TRUE(QFile::remove(second.audioURL.toLocalFile()));
    EXPECT_FALSE(storageErrorOf(storage.deletePodcast(second.id)));
    EXPECT_TRUE(resultOf(storage.loadAllPodcasts()).isEmpty());

    // A copy that cannot be removed (a folder has taken its name) keeps its
    // record, so that the copy is never left behind unlisted.
    const Podcast third = resultOf(storage.savePodcast(podcast("Third", audio("c.mp3"))));
    const QString copy = third.audioURL.toLocalFile();
    ASSERT_TRUE(QFile::remove(copy));
    ASSERT_TRUE(QDir().mkpath(copy + "/inside"));
    const std::optional<StorageError> error = storageErrorOf(storage.deletePodcast(third.id));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->description().startsWith("Could not remove \"" + copy + "\": "))
        << error->description().toStdString();
    EXPECT_EQ(titles(resultOf(storage.loadAllPodcasts())), QStringList({"Third"}));
}

// A damaged document costs its bad records only, and is kept aside before
// the next save replaces it.
TEST_F(StorageTest, ADamagedPodcastDocumentKeepsItsGoodRecordsAndACopy) {
    QJsonObject record = *podcast("Broken", "/tmp/x.mp3").toJson();
    record.remove("wordCount");
    const QJsonArray damaged{*podcast("Fine", "/tmp/y.mp3").toJson(), record, 42};
    ASSERT_TRUE(writeArray(podcastsJson(), damaged));
    const QByteArray before = readBytes(podcastsJson());

    PodcastStorageService storage;
    LogCapture log;
    EXPECT_EQ(titles(resultOf(storage.loadAllPodcasts())), QStringList({"Fine"}));
    EXPECT_TRUE(log.hasConsoleLine(
        "⚠️ Skipped: Record 2 of \"podcasts.json\" cannot be read: \"wordCount\" is missing"));
    EXPECT_TRUE(log.hasConsoleLine(
        "⚠️ Skipped: Record 3 of \"podcasts.json\" cannot be read: it is not an object"));
    EXPECT_FALSE(storageErrorOf(storage.savePodcast(podcast("New", audio("a.mp3")))));
    EXPECT_EQ(titles(resultOf(storage.loadAllPodcasts())), QStringList({"Fine", "New"}));
    const QStringList kept = filesIn(podcasts()).filter("podcasts.json.damaged-");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(readBytes(podcasts() + '/' + kept.first()), before);

    ASSERT_TRUE(writeBytes(podcastsJson(), "{not json"));
    EXPECT_TRUE(resultOf(storage.loadAllPodcasts()).isEmpty());
    EXPECT_FALSE(storageErrorOf(storage.savePodcast(podcast("Newer", audio("b.mp3")))));
    EXPECT_EQ(filesIn(podcasts()).filter("podcasts.json.damaged-").size(), 2);
}

TEST_F(StorageTest, DocumentsAreReplacedThroughATemporaryFile) {
    PodcastStorageService podcastStorage;
    SavedAudioStorageService libraryStorage;
    resultOf(podcastStorage.savePodcast(podcast("First", audio("a.mp3"))));
    resultOf(libraryStorage.save(clip("First", audio("a.mp3"))));
    const ino_t podcastInode = inodeOf(podcastsJson());
    const ino_t libraryInode = inodeOf(libraryJson());

    resultOf(podcastStorage.savePodcast(podcast("Second", audio("b.mp3"))));
    resultOf(libraryStorage.save(clip("Second", audio("b.mp3"))));
    // A new file took the old one's name; nothing was left beside it.
    EXPECT_NE(inodeOf(podcastsJson()), podcastInode);
    EXPECT_NE(inodeOf(libraryJson()), libraryInode);
    EXPECT_EQ(filesIn(podcasts()).filter(".json"), QStringList({"podcasts.json"}));
    EXPECT_EQ(filesIn(library()).filter(".json"), QStringList({"saved_audio.json"}));
    EXPECT_EQ(filesIn(podcasts()).size(), 3);
    EXPECT_EQ(filesIn(library()).size(), 3);
}

TEST_F(StorageTest, OverlappingChangesRunOneAtATime) {
    PodcastStorageService podcastStorage;
    SavedAudioStorageService libraryStorage;
    const QString source = audio("speech.mp3");
    QList<QFuture<Podcast>> podcastSaves;
    QList<QFuture<SavedAudio>> clipSaves;
    QList<SavedAudio> clips;
    // All asked for at once, none awaited.
    for (int i = 0; i < 12; ++i) {
        podcastSaves << podcastStorage.savePodcast(podcast(QString::number(i), source));
        clips << clip(QString::number(i), source);
        clipSaves << libraryStorage.save(clips.last());
    }
    SavedAudio renamed = clips[3];
    renamed.title = "Three";
    const QFuture<void> update = libraryStorage.update(renamed);
    const QFuture<void> removal = libraryStorage.deleteAudio(clips[5].id);
    const QFuture<void> podcastRemoval =
        podcastStorage.deletePodcast(QUuid::createUuid()); // interleaved, changes nothing
    for (const auto& future : podcastSaves) {
        EXPECT_FALSE(storageErrorOf(future));
    }
    for (const auto& future : clipSaves) {
        EXPECT_FALSE(storageErrorOf(future));
    }
    EXPECT_FALSE(storageErrorOf(update));
    EXPECT_FALSE(storageErrorOf(removal));
    EXPECT_FALSE(storageErrorOf(podcastRemoval));

    QStringList expected;
    for (int i = 0; i < 12; ++i) {
        expected << QString::number(i);
    }
    EXPECT_EQ(titles(resultOf(podcastStorage.loadAllPodcasts())), expected);
    expected[3] = "Three";
    expected.removeAt(5);
    EXPECT_EQ(titles(resultOf(libraryStorage.loadAll())), expected);
}

TEST_F(StorageTest, ClipsStartEmptyAndTheFirstSaveWritesACompactDocument) {
    SavedAudioStorageService storage;
    LogCapture log;
    EXPECT_TRUE(resultOf(storage.loadAll()).isEmpty());

    const QString source = audio("speech.mp3");
    SavedAudio given = clip("Why blue", source, date(0.25));
    const SavedAudio stored = resultOf(storage.save(given));
    const QString copy = library() + "/" + copyName(given.id);
    EXPECT_EQ(stored.audioURL, QUrl::fromLocalFile(copy));
    EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
    EXPECT_TRUE(QFileInfo::exists(source));

    const QByteArray document = readBytes(libraryJson());
    EXPECT_FALSE(document.contains('\n'));
    const QJsonArray array = readArray(libraryJson());
    ASSERT_EQ(array.size(), 1);
    EXPECT_EQ(array[0].toObject(), *stored.toJson());
    EXPECT_DOUBLE_EQ(array[0]["createdDate"].toDouble(), 762530709.25);
    EXPECT_TRUE(log.consoleLines().isEmpty()); // the library's storage logs nothing
}

TEST_F(StorageTest, AClipIsSavedOnceUnderItsId) {
    SavedAudioStorageService storage;
    const SavedAudio first = clip("First", audio("speech.mp3"));
    const SavedAudio stored = resultOf(storage.save(first));
    const QByteArray before = readBytes(libraryJson());

    // Again, from the same file and from its own copy: the copy is there.
    for (const SavedAudio& again : {first, stored}) {
        const std::optional<StorageError> error = storageErrorOf(storage.save(again));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), StorageError::Kind::fileError);
        EXPECT_EQ(readBytes(libraryJson()), before);
        EXPECT_EQ(readBytes(stored.audioURL.toLocalFile()), readBytes(speechFixture));
    }
    // A file that is not there.
    EXPECT_TRUE(storageErrorOf(storage.save(clip("Gone", tempDir() + "/gone.mp3"))));
    EXPECT_EQ(readBytes(libraryJson()), before);
}

TEST_F(StorageTest, AnUpdateReplacesEveryMemberOfTheStoredClip) {
    SavedAudioStorageService storage;
    const SavedAudio first = resultOf(storage.save(clip("First", audio("a.mp3"))));
    const SavedAudio second = resultOf(storage.save(clip("Second", audio("b.mp3"))));

    SavedAudio changed = first;
    changed.title = "Renamed";
    changed.notes = "Notes";
    changed.audioURL = QUrl::fromLocalFile("/elsewhere.mp3");
    changed.createdDate = date(99);
    changed.sourceText = "Other";
    changed.duration = 9.5;
    changed.wordCount = 1;
    resultOf(storage.update(changed));
    const QList<SavedAudio> loaded = resultOf(storage.loadAll());
    ASSERT_EQ(loaded.size(), 2);
    EXPECT_EQ(loaded[0].toJson(), changed.toJson()); // in place
    EXPECT_EQ(loaded[1].toJson(), second.toJson());

    // An id that is not stored: no write at all.
    const ino_t inode = inodeOf(libraryJson());
    EXPECT_FALSE(storageErrorOf(storage.update(clip("Unknown", "/x.mp3"))));
    EXPECT_EQ(inodeOf(libraryJson()), inode);
}

// Audio without a whole frame in it cannot play: neither the library nor
// the podcasts keep it, and nothing of it is left in their folders. It is no
// fault of the disk that waiting would mend.
TEST_F(StorageTest, AudioWithoutAWholeFrameIsNotKept) {
    const QByteArray whole = readBytes(speechFixture);
    const auto first = Mp3Frames::frameHeaderAt(whole, 0);
    ASSERT_TRUE(first) << "the fixture has changed";
    const QByteArray tag = QByteArray("ID3\x04\x00\x00\x00\x00\x00\x0a", 10) + QByteArray(10, '\0');
    // An encoder's answer: its tag, then a Xing/Info frame that says how long
    // the audio after it plays.
    const QByteArray encoded = readBytes(LECTORIA_TESTS_DIR "/data/speech/chunk1.mp3");
    const qsizetype tagged = Mp3Frames::id3v2SizeAt(encoded, 0);
    const auto info = Mp3Frames::frameHeaderAt(encoded, tagged);
    ASSERT_TRUE(info && Mp3Frames::isInfoFrame(encoded, tagged, *info))
        << "the fixture has changed";
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"empty", {}},
        {"a tag alone", tag},
        {"half a frame", tag + whole.left(first->length / 2)},
        {"a tag and an Info frame, no audio", encoded.left(tagged + info->length)},
        {"not audio", "a page of text"},
    };
    PodcastStorageService podcastStorage;
    SavedAudioStorageService clipStorage;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = tempDir() + "/silent.mp3";
        ASSERT_TRUE(writeBytes(file, c.bytes));
        for (const std::optional<StorageError>& error :
             {storageErrorOf(podcastStorage.savePodcast(podcast("Silent", file))),
              storageErrorOf(clipStorage.save(clip("Silent", file)))}) {
            ASSERT_TRUE(error);
            EXPECT_NE(error->kind(), StorageError::Kind::fileError);
        }
    }
    EXPECT_EQ(filesIn(podcasts()), QStringList());
    EXPECT_EQ(filesIn(library()), QStringList());
    // The same from a whole file is kept.
    EXPECT_TRUE(resultOf(clipStorage.save(clip("Sound", audio("sound.mp3")))).audioURL.isValid());
}

TEST_F(StorageTest, DeletingAClipTakesItsRecordAndCopy) {
    SavedAudioStorageService storage;
    const SavedAudio first = resultOf(storage.save(clip("First", audio("a.mp3"))));
    const SavedAudio second = resultOf(storage.save(clip("Second", audio("b.mp3"))));

    resultOf(storage.deleteAudio(first.id));
    EXPECT_FALSE(QFileInfo::exists(first.audioURL.toLocalFile()));
    EXPECT_EQ(titles(resultOf(storage.loadAll())), QStringList({"Second"}));

    const ino_t inode = inodeOf(libraryJson());
    EXPECT_FALSE(storageErrorOf(storage.deleteAudio(QUuid::createUuid())));
    EXPECT_EQ(inodeOf(libraryJson()), inode);

    // The copy removed by hand: the record still goes.
    ASSERT_TRUE(QFile::remove(second.audioURL.toLocalFile()));
    EXPECT_FALSE(storageErrorOf(storage.deleteAudio(second.id)));
    EXPECT_TRUE(resultOf(storage.loadAll()).isEmpty());
}

TEST_F(StorageTest, AClipWithoutNotesCostsOnlyItself) {
    QJsonObject record = *clip("No notes", "/tmp/x.mp3").toJson();
    record.remove("notes");
    ASSERT_TRUE(
        writeArray(libraryJson(), QJsonArray{*clip("Fine", "/tmp/y.mp3").toJson(), record}));
    const QByteArray before = readBytes(libraryJson());

    SavedAudioStorageService storage;
    LogCapture log;
    EXPECT_EQ(titles(resultOf(storage.loadAll())), QStringList({"Fine"}));
    EXPECT_TRUE(log.hasConsoleLine(
        "⚠️ Skipped: Record 2 of \"saved_audio.json\" cannot be read: \"notes\" is missing"));
    EXPECT_FALSE(storageErrorOf(storage.save(clip("New", audio("a.mp3")))));
    EXPECT_EQ(titles(resultOf(storage.loadAll())).size(), 2);
    const QStringList kept = filesIn(library()).filter("saved_audio.json.damaged-");
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(readBytes(library() + '/' + kept.first()), before);
}

TEST_F(StorageTest, AFullDiskLeavesBothDocumentsWhole) {
    PodcastStorageService podcastStorage;
    SavedAudioStorageService libraryStorage;
    resultOf(podcastStorage.savePodcast(podcast("First", audio("a.mp3"))));
    resultOf(libraryStorage.save(clip("First", audio("a.mp3"))));
    const QByteArray podcastsBefore = readBytes(podcastsJson());
    const QByteArray libraryBefore = readBytes(libraryJson());
    // Room for the audio copies, not for the documents that grow past them.
    const qint64 room = std::max(podcastsBefore.size(), libraryBefore.size()) +
                        QFileInfo(speechFixture).size() + 1000;
    Podcast big = podcast("Big", audio("b.mp3"));
    big.sourceText = QString(room, u'x');
    SavedAudio bigClip = clip("Big", audio("c.mp3"));
    bigClip.notes = QString(room, u'x');
    {
        FileSizeLimit fullDisk(room);
        EXPECT_TRUE(storageErrorOf(podcastStorage.savePodcast(big)));
        EXPECT_TRUE(storageErrorOf(libraryStorage.save(bigClip)));
    }
    EXPECT_EQ(readBytes(podcastsJson()), podcastsBefore);
    EXPECT_EQ(readBytes(libraryJson()), libraryBefore);
    // No copy stays that no record names.
    EXPECT_EQ(filesIn(podcasts()).filter(".mp3").size(), 1);
    EXPECT_EQ(filesIn(library()).filter(".mp3").size(), 1);
}

TEST_F(StorageTest, RecordsAndAudioAreTheOwnersAlone) {
    PodcastStorageService podcastStorage;
    SavedAudioStorageService libraryStorage;
    const Podcast stored = resultOf(podcastStorage.savePodcast(podcast("P", audio("a.mp3"))));
    resultOf(libraryStorage.save(clip("C", audio("b.mp3"))));
    const auto others = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeGroup |
                        QFileDevice::ExeOther;
    for (const QString& path :
         {podcasts(), podcastsJson(), stored.audioURL.toLocalFile(), library(), libraryJson()}) {
        EXPECT_EQ(QFileInfo(path).permissions() & others, QFileDevice::Permissions())
            << path.toStdString();
    }
}

// A podcast the list cannot take waits in the folder: its audio moved to its
// place there, wherever it was, and its record beside it, the owner's alone.
// The next start finds it.
TEST_F(StorageTest, AWaitingPodcastIsKeptInItsFolder) {
    // Where no second name can be given: the audio is copied.
    const QTemporaryDir elsewhere(QStringLiteral("/dev/shm/lectoria-test-XXXXXX"));
    const bool otherFileSystem =
        elsewhere.isValid() && deviceOf(elsewhere.path()) != deviceOf(tempDir());
    ASSERT_TRUE(QDir().mkpath(podcasts()));
    const struct {
        const char* name;
        std::function<QString(const QUuid& id)> audio;
    } cases[] = {
        {"in the temporary folder", [&](const QUuid&) { return audio("made.mp3"); }},
        {"on another file system",
         [&](const QUuid&) { return audioFile(elsewhere.path(), "made.mp3"); }},
        {"already in its place",
         [&](const QUuid& id) { return audioFile(podcasts(), copyName(id)); }},
        // Another spelling of its place: the one name it has must stay.
        {"in its place, named through a link to the folder",
         [&](const QUuid& id) {
             audioFile(podcasts(), copyName(id));
             const QString link = tempDir() + "/podcasts-link";
             QFile::link(podcasts(), link);
             return link + '/' + copyName(id);
         }},
    };
    PodcastStorageService storage;
    QStringList kept;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == std::string("on another file system") && !otherFileSystem) {
            continue; // no second file system here
        }
        Podcast made = podcast(c.name, podcasts() + "/placeholder.mp3");
        const QString source = c.audio(made.id);
        made.audioURL = QUrl::fromLocalFile(source);
        const PodcastStorageService::Kept result = resultOf(storage.keepWaiting(made));
        const QString copy = podcasts() + '/' + copyName(made.id);
        EXPECT_TRUE(result.waiting);
        EXPECT_FALSE(result.temporary);
        EXPECT_EQ(result.podcast.audioURL, QUrl::fromLocalFile(copy));
        EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
        if (QFileInfo(source).canonicalFilePath() != copy) {
            EXPECT_FALSE(QFileInfo::exists(source)) << "the audio is kept twice";
        }
        EXPECT_EQ(QJsonDocument::fromJson(readBytes(waitingRecord(made.id))).object(),
                  *result.podcast.toJson());
        EXPECT_EQ(modeOf(waitingRecord(made.id)), 0600);
        kept << c.name;
    }
    QStringList found = titles(podcastsOf(resultOf(storage.loadWaiting())));
    found.sort();
    kept.sort();
    EXPECT_EQ(found, kept);
    EXPECT_FALSE(QFileInfo::exists(podcastsJson())) << "a waiting podcast was listed";
}

// Only a record named after its own podcast, whose audio is its own file in
// Lectoria's folders, waits: a renamed or damaged one, one naming a file of
// the user's or another podcast's, and files of other names, are not
// listed, and none is changed. A record left behind is told of; other files
// are not.
TEST_F(StorageTest, OnlyRecordsNamedAfterTheirPodcastWait) {
    PodcastStorageService storage;
    const Podcast stored = resultOf(storage.savePodcast(podcast("Stored", audio("stored.mp3"))));
    const PodcastStorageService::Kept waiting =
        resultOf(storage.keepWaiting(podcast("Waiting", audio("waiting.mp3"))));
    ASSERT_TRUE(waiting.waiting);
    const QByteArray record = readBytes(waitingRecord(waiting.podcast.id));
    const QString waitingName = Coding::encodeUUID(waiting.podcast.id) + ".waiting.json";
    // A record of its own name whose audio is `file`.
    const auto naming = [](const QString& file) {
        Podcast named = podcast("Named", file);
        return std::pair(Coding::encodeUUID(named.id) + ".waiting.json",
                         QJsonDocument(*named.toJson()).toJson());
    };
    const QString recording = homeDir() + "/Music/my-own-recording.mp3";
    ASSERT_TRUE(QDir().mkpath(homeDir() + "/Music"));
    ASSERT_TRUE(QFile::copy(speechFixture, recording));
    const auto [usersName, usersRecord] = naming(recording);
    const auto [othersName, othersRecord] = naming(stored.audioURL.toLocalFile());
    Podcast gone = podcast("Gone", podcasts() + "/placeholder.mp3");
    gone.audioURL = QUrl::fromLocalFile(podcasts() + '/' + copyName(gone.id));
    const struct {
        QString name;
        QByteArray bytes;
        std::optional<QString> told; // why it was left (empty: any reason), or none
    } others[] = {
        {Coding::encodeUUID(QUuid::createUuid()) + ".waiting.json", record,
         QStringLiteral("it names another podcast")},
        {Coding::encodeUUID(QUuid::createUuid()) + ".waiting.json", R"({"title": "cut sho)",
         QString()},
        {usersName, usersRecord,
         "its audio is not its own file in Lectoria's folders: " + recording},
        {othersName, othersRecord,
         "its audio is not its own file in Lectoria's folders: " + stored.audioURL.toLocalFile()},
        {Coding::encodeUUID(gone.id) + ".waiting.json", QJsonDocument(*gone.toJson()).toJson(),
         "its audio " + gone.audioURL.toLocalFile() + " is gone"},
        {"." + waitingName, record, std::nullopt},
        {waitingName + ".Ab12Cd", record, std::nullopt},
        {"notes.json", record, std::nullopt},
    };
    for (const auto& other : others) {
        ASSERT_TRUE(writeBytes(podcasts() + '/' + other.name, other.bytes));
    }
    const QByteArray list = readBytes(podcastsJson());
    const QStringList files = filesIn(podcasts());
    LogCapture log;
    const QList<Podcast> found = podcastsOf(resultOf(storage.loadWaiting()));
    ASSERT_EQ(found.size(), 1) << titles(found).join(", ").toStdString();
    EXPECT_EQ(*found[0].toJson(), *waiting.podcast.toJson());
    const QStringList left = log.consoleLines().filter("⚠️ Left ");
    for (const auto& other : others) {
        SCOPED_TRACE(other.name.toStdString());
        const QString path = podcasts() + '/' + other.name;
        EXPECT_EQ(readBytes(path), other.bytes);
        if (other.told) {
            EXPECT_EQ(left.filter("⚠️ Left " + path + " as it is: " + *other.told).size(), 1)
                << left.join('\n').toStdString();
        } else if (!other.name.startsWith('.')) {
            EXPECT_TRUE(left.filter(path).isEmpty()) << left.join('\n').toStdString();
        }
    }
    EXPECT_TRUE(left.filter(podcastsJson()).isEmpty()) << left.join('\n').toStdString();
    EXPECT_EQ(readBytes(podcastsJson()), list);
    EXPECT_EQ(filesIn(podcasts()), files);
    EXPECT_EQ(readBytes(recording), readBytes(speechFixture));
}

// Without room in the podcast folder (here: one that cannot be written), a
// podcast waits in the first of Lectoria's own places that takes it, those
// only Lectoria empties first: its audio under its id, its record beside
// it. The start spares both when it empties that place, finds it, and once
// there is room saves it; the copy it was kept in goes then, and never a
// file outside Lectoria's places.
TEST_F(StorageTest, WithoutRoomInItsFolderAPodcastWaitsInLectoriasOwnPlace) {
    const QString uid = QString::number(::getuid());
    const auto block = [](const QString& place) {
        QDir(place).removeRecursively();
        QDir().mkpath(QFileInfo(place).absolutePath());
        return writeBytes(place, "in the way");
    };
    const struct {
        const char* name;
        std::function<bool()> block; // what else cannot take it
        QString place;
        QString emptiedBy;
    } cases[] = {
        {"the cache's place", [] { return true; }, cacheHomeDir() + "/Lectoria/Temporary", ""},
        {"the temporary folder, where it was made",
         [&] {
             return block(cacheHomeDir() + "/Lectoria/Temporary") &&
                    block(dataDir() + "/Lectoria/Temporary");
         },
         tempDir() + "/lectoria-" + uid, "a restart of the computer"},
        {"the runtime folder, the temporary folder blocked",
         [&] { return block(tempDir() + "/lectoria-" + uid); }, runtimeDir() + "/lectoria",
         "logging out"},
    };
    ASSERT_TRUE(QDir().mkpath(podcasts()));
    const QByteArray folder = QFile::encodeName(podcasts());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.block());
        const QString made = audioFile(AppPaths::temporary(), "speech-of-the-run.mp3");
        const Podcast waiting = podcast("Waiting", made);
        const QString audio = c.place + '/' + copyName(waiting.id);
        const QString record = c.place + '/' + Coding::encodeUUID(waiting.id) + ".waiting.json";
        ASSERT_EQ(::chmod(folder.constData(), 0500), 0);
        std::optional<PodcastStorageService> storageMade;
        PodcastStorageService::Kept kept;
        {
            // Its worker starts here, bound by the modes.
            ModesBind modes;
            storageMade.emplace();
            kept = resultOf(storageMade->keepWaiting(waiting));
        }
        PodcastStorageService& storage = *storageMade;
        ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
        EXPECT_TRUE(kept.waiting);
        EXPECT_TRUE(kept.temporary);
        EXPECT_EQ(kept.emptiedBy, c.emptiedBy);
        EXPECT_EQ(kept.podcast.audioURL, QUrl::fromLocalFile(audio));
        EXPECT_EQ(readBytes(audio), readBytes(speechFixture));
        EXPECT_FALSE(QFileInfo::exists(made)) << "the run's name goes";
        EXPECT_EQ(QJsonDocument::fromJson(readBytes(record)).object(), *kept.podcast.toJson());
        EXPECT_EQ(modeOf(record), 0600);
        EXPECT_TRUE(filesIn(podcasts()).filter(Coding::encodeUUID(waiting.id)).isEmpty());

        // A start: what waits stays, what a killed run left goes.
        ASSERT_TRUE(writeBytes(c.place + "/left-by-a-kill.mp3", "speech"));
        QStringList spared = PodcastStorageService::keptInTemporary();
        spared.sort();
        EXPECT_EQ(spared, QStringList({audio, record}));
        AppPaths::clearTemporary(spared);
        EXPECT_EQ(filesIn(c.place),
                  QStringList({copyName(waiting.id), QFileInfo(record).fileName()}));
        const QList<PodcastStorageService::Kept> found = resultOf(storage.loadWaiting());
        ASSERT_EQ(found.size(), 1);
        EXPECT_EQ(*found[0].podcast.toJson(), *kept.podcast.toJson());
        EXPECT_TRUE(found[0].waiting);
        EXPECT_TRUE(found[0].temporary);
        EXPECT_EQ(found[0].emptiedBy, c.emptiedBy);

        // Room again: saved, its record let go of; its copy goes, nothing else.
        const Podcast stored = resultOf(storage.storeWaiting(found[0].podcast));
        EXPECT_EQ(stored.audioURL, QUrl::fromLocalFile(podcasts() + '/' + copyName(waiting.id)));
        EXPECT_EQ(readBytes(stored.audioURL.toLocalFile()), readBytes(speechFixture));
        EXPECT_FALSE(QFileInfo::exists(record));
        PodcastStorageService::removeKeptCopy(kept.podcast.audioURL);
        EXPECT_FALSE(QFileInfo::exists(audio));
        const QString elsewhere = audioFile(tempDir(), "elsewhere.mp3");
        PodcastStorageService::removeKeptCopy(QUrl::fromLocalFile(elsewhere));
        EXPECT_TRUE(QFileInfo::exists(elsewhere));
        EXPECT_TRUE(resultOf(storage.loadWaiting()).isEmpty());
        resultOf(storage.deletePodcast(stored.id));
    }
}

// Two of Lectoria's places that are one folder (the cache folder a link to
// the data folder) are one place: a podcast waiting there is found once,
// and the start's emptying spares all of it, whichever name it goes by.
TEST_F(StorageTest, TwoPlacesThatAreOneFolderAreOnePlace) {
    ASSERT_TRUE(QFile::link(dataDir(), cacheHomeDir()));
    ASSERT_TRUE(QDir().mkpath(podcasts()));
    const QByteArray folder = QFile::encodeName(podcasts());
    ASSERT_EQ(::chmod(folder.constData(), 0500), 0);
    std::optional<PodcastStorageService> storage;
    PodcastStorageService::Kept kept;
    {
        ModesBind modes;
        storage.emplace();
        kept = resultOf(storage->keepWaiting(podcast("Waiting", audio("made.mp3"))));
    }
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
    const QString place = cacheHomeDir() + "/Lectoria/Temporary";
    ASSERT_EQ(kept.podcast.audioURL, QUrl::fromLocalFile(place + '/' + copyName(kept.podcast.id)));
    ASSERT_TRUE(kept.waiting);

    AppPaths::clearTemporary(PodcastStorageService::keptInTemporary());
    EXPECT_EQ(filesIn(place), QStringList({copyName(kept.podcast.id),
                                           Coding::encodeUUID(kept.podcast.id) + ".waiting.json"}));
    const QList<PodcastStorageService::Kept> found = resultOf(storage->loadWaiting());
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(*found[0].podcast.toJson(), *kept.podcast.toJson());
}

// A waiting record is judged by the folder it names, known by what it is,
// not by how its path is spelled: the data folder reached through a link,
// its audio named through one, or a home restored or copied elsewhere (its
// audio is then the one beside it). It waits, naming its audio where
// Lectoria reaches it now.
TEST_F(StorageTest, AWaitingRecordIsKnownByItsFolderNotBySpelling) {
    const QString uid = QString::number(::getuid());
    const struct {
        const char* name;
        // Makes the audio and returns the path the record names; then
        // changes how Lectoria reaches its folders.
        std::function<QString(const QString& file)> place;
        std::function<QString()> reached; // the folder that holds the audio, as reached now
    } cases[] = {
        {"the data folder reached through a link",
         [this](const QString& file) {
             const QString named = audioFile(podcasts(), file);
             const QString link = root() + "/data-link";
             EXPECT_TRUE(QFile::link(dataDir(), link));
             setEnv("XDG_DATA_HOME", QFile::encodeName(link));
             return named;
         },
         [this] { return root() + "/data-link/Lectoria/Podcasts"; }},
        {"a home restored elsewhere",
         [this, uid](const QString& file) {
             audioFile(podcasts(), file);
             return "/home/gone-" + uid + "/.local/share/Lectoria/Podcasts/" + file;
         },
         [this] { return podcasts(); }},
        {"a home copied elsewhere, the old one still there",
         [this](const QString& file) {
             audioFile(podcasts(), file);
             const QString old = root() + "/old-home/.local/share/Lectoria/Podcasts";
             EXPECT_TRUE(QDir().mkpath(old));
             EXPECT_TRUE(writeBytes(old + '/' + file, "the old home's"));
             return old + '/' + file;
         },
         [this] { return podcasts(); }},
        {"its audio named through a link to its folder",
         [this](const QString& file) {
             audioFile(podcasts(), file);
             const QString link = root() + "/podcasts-link";
             EXPECT_TRUE(QFile::link(podcasts(), link));
             return link + '/' + file;
         },
         [this] { return podcasts(); }},
    };
    ASSERT_TRUE(QDir().mkpath(podcasts()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setEnv("XDG_DATA_HOME", QFile::encodeName(dataDir()));
        Podcast waiting = podcast(c.name, podcasts() + "/placeholder.mp3");
        const QString record = waitingRecord(waiting.id);
        waiting.audioURL = QUrl::fromLocalFile(c.place(copyName(waiting.id)));
        ASSERT_TRUE(writeBytes(record, QJsonDocument(*waiting.toJson()).toJson()));
        PodcastStorageService storage;
        LogCapture log;
        const QList<PodcastStorageService::Kept> found = resultOf(storage.loadWaiting());
        ASSERT_EQ(found.size(), 1) << log.consoleLines().join('\n').toStdString();
        EXPECT_EQ(found[0].podcast.audioURL.toLocalFile(),
                  c.reached() + '/' + copyName(waiting.id));
        EXPECT_EQ(found[0].podcast.title, waiting.title);
        // Stored, its record goes and its audio is the stored copy.
        const Podcast stored = resultOf(storage.storeWaiting(found[0].podcast));
        EXPECT_EQ(readBytes(stored.audioURL.toLocalFile()), readBytes(speechFixture));
        EXPECT_FALSE(QFileInfo::exists(record));
        resultOf(storage.deletePodcast(stored.id));
        // What it named outside Lectoria's folders is never touched.
        const QString named = waiting.audioURL.toLocalFile();
        if (named.startsWith(root() + "/old-home/")) {
            EXPECT_EQ(readBytes(named), "the old home's");
        }
    }
}

namespace {

// The podcast and the library store, alike for the tests below. Each call
// waits for its result; `remove` and `titles` yield the failure too.
struct RecordStore {
    const char* name;
    QString folder;
    QString document;
    std::function<QUuid(const QString& title)> save;
    std::function<std::optional<StorageError>(const QUuid& id)> remove;
    std::function<std::optional<StorageError>(const QString& title)> trySave;
    std::function<QStringList()> titles;
};

class RecordStoresTest : public StorageTest {
protected:
    QList<RecordStore> stores() {
        return {
            {"podcasts", podcasts(), podcastsJson(),
             [this](const QString& title) {
                 return resultOf(podcastStorage.savePodcast(podcast(title, audio("p.mp3")))).id;
             },
             [this](const QUuid& id) { return storageErrorOf(podcastStorage.deletePodcast(id)); },
             [this](const QString& title) {
                 return storageErrorOf(podcastStorage.savePodcast(podcast(title, audio("p.mp3"))));
             },
             [this] { return titles(resultOf(podcastStorage.loadAllPodcasts())); }},
            {"library", library(), libraryJson(),
             [this](const QString& title) {
                 return resultOf(libraryStorage.save(clip(title, audio("c.mp3")))).id;
             },
             [this](const QUuid& id) { return storageErrorOf(libraryStorage.deleteAudio(id)); },
             [this](const QString& title) {
                 return storageErrorOf(libraryStorage.save(clip(title, audio("c.mp3"))));
             },
             [this] { return titles(resultOf(libraryStorage.loadAll())); }},
        };
    }

    // Makes the stored record of that id name `path` for its audio, as an
    // edited record or a moved data folder does.
    static void pointRecordAt(const RecordStore& store, const QUuid& id, const QString& path) {
        QJsonArray records = readArray(store.document);
        for (qsizetype i = 0; i < records.size(); ++i) {
            QJsonObject record = records.at(i).toObject();
            if (record.value("id").toString() == Coding::encodeUUID(id)) {
                record.insert("audioURL", QUrl::fromLocalFile(path).toString());
                records[i] = record;
            }
        }
        ASSERT_TRUE(writeArray(store.document, records));
    }

    // First: the stores' worker threads are started after it, and so file
    // modes bind them too.
    ModesBind modes;
    PodcastStorageService podcastStorage;
    SavedAudioStorageService libraryStorage;
};

} // namespace

// Deleting a record removes its copy in the store's folder and nothing else:
// a record that names another file loses its record, not that file.
TEST_F(RecordStoresTest, DeletingRemovesOnlyTheRecordsOwnCopy) {
    ASSERT_TRUE(QDir().mkpath(homeDir() + "/linked"));
    for (const RecordStore& store : stores()) {
        ASSERT_TRUE(QDir().mkpath(store.folder));
        ASSERT_TRUE(QFile::link(homeDir() + "/linked", store.folder + "/link"));
        ASSERT_TRUE(QFile::link(store.folder, homeDir() + "/alias-" + store.name));
        const QUuid other = store.save("Other");
        struct Case {
            const char* name;
            std::function<QString(const QString& ownName)> path;
            bool ownCopy;
        };
        const Case cases[] = {
            {"a file elsewhere", [&](const QString&) { return homeDir() + "/Music/song.mp3"; },
             false},
            {"its name in a moved data folder",
             [&](const QString& own) { return homeDir() + "/old/" + own; }, false},
            {"out of the folder through ..",
             [&](const QString& own) { return store.folder + "/../" + own; }, false},
            {"out of the folder through a link",
             [&](const QString& own) { return store.folder + "/link/" + own; }, false},
            {"another record's copy",
             [&](const QString&) { return store.folder + '/' + copyName(other); }, false},
            {"its own copy, spelled another way",
             [&](const QString& own) { return store.folder + "/./" + own; }, true},
            {"its own copy, through a link to the folder",
             [&](const QString& own) { return homeDir() + "/alias-" + store.name + '/' + own; },
             true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(store.name) + ": " + c.name);
            const QUuid id = store.save("Deleted");
            const QString own = store.folder + '/' + copyName(id);
            const QString named = c.path(copyName(id));
            if (!QFileInfo::exists(named)) {
                ASSERT_TRUE(QDir().mkpath(QFileInfo(named).absolutePath()));
                ASSERT_TRUE(writeBytes(named, "keep me"));
            }
            pointRecordAt(store, id, named);
            const QByteArray before = readBytes(named);
            LogCapture log;

            EXPECT_FALSE(store.remove(id));
            EXPECT_EQ(store.titles(), QStringList({"Other"}));
            EXPECT_FALSE(QFileInfo::exists(own)) << "the folder keeps no copy of a deleted record";
            EXPECT_EQ(log.consoleLines().filter("⚠️ Left \"" + named + "\" in place: ").size(),
                      c.ownCopy ? 0 : 1);
            if (!c.ownCopy) {
                EXPECT_EQ(readBytes(named), before);
            }
        }
    }
}

// A list is the owner's alone, as every store: one open to others is made
// 0600 as it is read, where a link leads too. One made read-only is left as
// it is, mode and all: a save fails, and the list keeps what it held.
TEST_F(RecordStoresTest, AListIsTheOwnersAloneUnlessMadeReadOnly) {
    for (const RecordStore& store : stores()) {
        for (const bool linked : {false, true}) {
            SCOPED_TRACE(std::string(store.name) + (linked ? ", through a link" : ""));
            QDir(store.folder).removeRecursively();
            ASSERT_TRUE(QDir().mkpath(store.folder));
            store.save("Stored");
            const QString real = homeDir() + "/dotfiles/" + store.name + ".json";
            const QString file = linked ? real : store.document;
            if (linked) {
                ASSERT_TRUE(QDir().mkpath(QFileInfo(real).absolutePath()));
                QFile::remove(real);
                ASSERT_TRUE(QFile::rename(store.document, real));
                ASSERT_TRUE(QFile::link(real, store.document));
            }
            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
            EXPECT_EQ(store.titles(), QStringList({"Stored"}));
            EXPECT_EQ(modeOf(file), 0600);

            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0444), 0);
            const QByteArray before = readBytes(file);
            const std::optional<StorageError> saved = store.trySave("Refused");
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->description(),
                      "Could not write \"" + store.document + "\": Permission denied");
            EXPECT_EQ(store.titles(), QStringList({"Stored"}));
            EXPECT_EQ(modeOf(file), 0444);
            EXPECT_EQ(readBytes(file), before);
            EXPECT_EQ(QFileInfo(store.document).isSymLink(), linked);
        }
    }
}

// A list the user keeps elsewhere through a link (a folder of dotfiles) is
// read and saved there, and the link stays; a list that cannot be read
// through its link (it leads to a folder) is never replaced.
TEST_F(RecordStoresTest, AListKeptThroughALinkIsSavedWhereItLeads) {
    for (const RecordStore& store : stores()) {
        SCOPED_TRACE(store.name);
        const QString dotfiles = homeDir() + "/dotfiles/" + store.name;
        const QString real = dotfiles + "/list.json";
        ASSERT_TRUE(QDir().mkpath(store.folder));
        store.save("Stored");
        ASSERT_TRUE(QDir().mkpath(dotfiles));
        ASSERT_TRUE(QFile::rename(store.document, real));
        ASSERT_TRUE(QFile::link(real, store.document));

        store.save("New");
        EXPECT_EQ(store.titles(), QStringList({"Stored", "New"}));
        EXPECT_EQ(QFileInfo(store.document).symLinkTarget(), real);
        EXPECT_EQ(readArray(real).size(), 2);
        EXPECT_EQ(modeOf(real), 0600);
        EXPECT_EQ(filesIn(dotfiles), QStringList({"list.json"}));

        ASSERT_TRUE(QFile::remove(store.document));
        ASSERT_TRUE(QFile::link(dotfiles, store.document));
        const std::optional<StorageError> saved = store.trySave("Refused");
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->description(),
                  "Could not read \"" + store.document + "\": it is not a regular file");
        EXPECT_EQ(QFileInfo(store.document).symLinkTarget(), dotfiles);
        EXPECT_EQ(filesIn(dotfiles), QStringList({"list.json"}));
    }
}

// A delete whose list cannot be written (a full disk) fails and leaves the
// record and its audio as they were: the audio goes only once the list no
// longer names it.
TEST_F(RecordStoresTest, ADeleteWhoseListCannotBeWrittenKeepsTheRecordAndItsAudio) {
    for (const RecordStore& store : stores()) {
        SCOPED_TRACE(store.name);
        const QUuid id = store.save("Kept");
        const QString copy = store.folder + '/' + copyName(id);
        const QByteArray audio = readBytes(copy);
        ASSERT_FALSE(audio.isEmpty());
        const QByteArray listed = readBytes(store.document);
        {
            FileSizeLimit fullDisk(0);
            EXPECT_TRUE(store.remove(id));
        }
        EXPECT_EQ(readBytes(copy), audio);
        EXPECT_EQ(readBytes(store.document), listed);
        EXPECT_EQ(store.titles(), QStringList({"Kept"}));

        EXPECT_FALSE(store.remove(id));
        EXPECT_FALSE(QFileInfo::exists(copy));
        EXPECT_TRUE(store.titles().isEmpty());
    }
}

// A list that cannot be read is never replaced: loading it fails with the
// reason, and so does every change, until it can be read again.
TEST_F(RecordStoresTest, AListThatCannotBeReadIsNeverReplaced) {
    for (const StoreFault fault : {StoreFault::noPermission, StoreFault::pipe}) {
        for (const RecordStore& store : stores()) {
            SCOPED_TRACE(std::string(store.name) + ", " + nameOf(fault));
            QDir(store.folder).removeRecursively();
            const QUuid id = store.save("Stored");
            const QByteArray stored = readBytes(store.document);
            ASSERT_TRUE(makeUnreadable(store.document, fault));

            const std::optional<StorageError> saved = store.trySave("New");
            ASSERT_TRUE(saved);
            EXPECT_TRUE(
                saved->description().startsWith("Could not read \"" + store.document + "\": "))
                << saved->description().toStdString();
            EXPECT_EQ(filesIn(store.folder).filter(".mp3"), QStringList({copyName(id)}))
                << "a copy that no record names";
            EXPECT_TRUE(store.remove(id));
            EXPECT_TRUE(faultStays(store.document, fault));
            if (fault == StoreFault::noPermission) {
                EXPECT_EQ(bytesOf(store.document), stored);
            }
            EXPECT_TRUE(filesIn(store.folder).filter(".damaged-").isEmpty());
        }
    }
}

// A damaged list whose copy cannot be kept aside (the disk is full) is never
// replaced: every change fails until the copy can be made.
TEST_F(RecordStoresTest, ADamagedListWithoutItsCopyIsNeverReplaced) {
    for (const RecordStore& store : stores()) {
        SCOPED_TRACE(store.name);
        ASSERT_TRUE(QDir().mkpath(store.folder));
        const QByteArray damaged = "[" + QByteArray(1'000'000, 'x');
        ASSERT_TRUE(writeBytes(store.document, damaged));
        {
            FileSizeLimit fullDisk(500'000);
            EXPECT_TRUE(store.trySave("New"));
        }
        EXPECT_EQ(readBytes(store.document), damaged);
        EXPECT_TRUE(filesIn(store.folder).filter(".damaged-").isEmpty());
        EXPECT_TRUE(filesIn(store.folder).filter(".mp3").isEmpty()) << "a copy no record names";
    }
}

// Saved again while its list cannot be read, a podcast keeps the copy the
// record in that list names: the save fails, and nothing of the record goes.
TEST_F(RecordStoresTest, AFailedSaveAgainOfAListThatCannotBeReadKeepsTheCopy) {
    Podcast stored = podcast("Stored", audio("p.mp3"));
    resultOf(podcastStorage.savePodcast(stored));
    const QString copy = podcasts() + '/' + copyName(stored.id);
    ASSERT_TRUE(QFileInfo::exists(copy));
    ASSERT_TRUE(makeUnreadable(podcastsJson(), StoreFault::noPermission));

    stored.audioURL = QUrl::fromLocalFile(audio("tone.mp3", toneFixture));
    const std::optional<StorageError> error = storageErrorOf(podcastStorage.savePodcast(stored));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->description().startsWith("Could not read \"" + podcastsJson() + "\": "))
        << error->description().toStdString();
    EXPECT_TRUE(QFileInfo::exists(copy)) << "the record the list holds names a copy that is gone";
}

// A list made read-only, or a folder in its place, fails the check made
// before a podcast is paid for.
TEST_F(RecordStoresTest, AReadOnlyListFailsTheCheckBeforeAPaidPodcast) {
    EXPECT_FALSE(storageErrorOf(podcastStorage.checkWritable()));
    resultOf(podcastStorage.savePodcast(podcast("Stored", audio("p.mp3"))));
    EXPECT_FALSE(storageErrorOf(podcastStorage.checkWritable()));

    ASSERT_TRUE(QFile::setPermissions(podcastsJson(), QFileDevice::ReadOwner));
    std::optional<StorageError> error = storageErrorOf(podcastStorage.checkWritable());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(),
              "Could not write in \"" + podcasts() + "\": the list of records is read-only");
    ASSERT_TRUE(
        QFile::setPermissions(podcastsJson(), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    EXPECT_FALSE(storageErrorOf(podcastStorage.checkWritable()));

    // Nor can a list be written where a folder has taken its name.
    ASSERT_TRUE(QFile::remove(podcastsJson()));
    ASSERT_TRUE(QDir().mkpath(podcastsJson()));
    EXPECT_TRUE(storageErrorOf(podcastStorage.checkWritable()));
}
