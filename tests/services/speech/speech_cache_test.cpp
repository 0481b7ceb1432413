#include "core/AtomicFile.h"
#include "services/speech/TTSCacheService.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <memory>

namespace {

using speech::audioAnswer;
using speech::audioOfSize;
using speech::readFile;
using speech::resultOf;
using speech::writeFile;

const QDateTime startTime(QDate(2025, 3, 10), QTime(12, 0, 0), Qt::UTC);

constexpr qint64 dayMs = 24LL * 3600 * 1000;
constexpr qint64 cacheLimit = TTSCacheService::defaultMaxCacheSizeBytes;

class CacheTest : public IsolatedTest {
protected:
    // The cache folder: XDG_CACHE_HOME's, which a test may move.
    QString cacheDir() const {
        return qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/Lectoria/TTSCache");
    }
    speech::CacheFolder here() const { return {cacheDir()}; }
    QString metadataPath() const { return here().index(); }
    QString statisticsPath() const { return here().statistics(); }
    QString cacheFile(const QString& key) const { return here().clip(key); }

    QUrl source(const QString& name, const QByteArray& bytes) const {
        const QString path = tempDir() + u'/' + name;
        EXPECT_TRUE(writeFile(path, bytes));
        return QUrl::fromLocalFile(path);
    }

    QJsonArray index() const { return QJsonDocument::fromJson(readFile(metadataPath())).array(); }
    QJsonObject statisticsFile() const {
        return QJsonDocument::fromJson(readFile(statisticsPath())).object();
    }
    QStringList indexKeys() const {
        QStringList keys;
        for (const QJsonValue& entry : index()) {
            keys.append(entry.toObject().value("key").toString());
        }
        keys.sort();
        return keys;
    }

    // An entry as an earlier run left it: a small file, with the size the
    // index claims.
    TTSCacheEntry storedEntry(const QString& text, qint64 fileSize, const QDateTime& created,
                              const QDateTime& accessed, bool withFile = true) const {
        const TTSCacheEntry entry = here().entryFor(text, fileSize, created, accessed);
        QDir().mkpath(cacheDir());
        if (withFile) {
            EXPECT_TRUE(writeFile(entry.audioFileURL.toLocalFile(), text.toUtf8()));
        }
        return entry;
    }

    void writeIndex(const QList<TTSCacheEntry>& entries) const {
        ASSERT_TRUE(here().writeIndex(entries));
    }

    // A look-up, and what it writes: it answers first, and writes before the
    // cache does the next thing asked of it.
    static std::optional<QUrl> lookup(TTSCacheService& cache, const QString& text,
                                      const QString& voice = "alloy", double speed = 1.0) {
        const std::optional<QUrl> found = resultOf(cache.getCachedAudio(text, voice, speed));
        resultOf(cache.getCacheStatistics());
        return found;
    }

    ManualClock clock{startTime};
};

TEST_F(CacheTest, KeyIsTheDigestOfTextVoiceAndSpeed) {
    // printf 'abc|alloy|1.0' | sha256sum
    EXPECT_EQ(TTSCacheService::generateCacheKey("abc", "alloy", 1.0),
              "91a3592c94eb48ec06e08dcbc7683a9afd2cebedabfeb6b4021d729b2aa29148");
    EXPECT_EQ(TTSCacheService::generateCacheKey("abc", "alloy", 1.25),
              "0911dadd85491ceedd0b17b404aefc26f0b9fa4a4f725070b047b013ca8bb86b");
    // Nothing is escaped.
    EXPECT_EQ(TTSCacheService::generateCacheKey("a|b", "c", 1.0),
              TTSCacheService::generateCacheKey("a", "b|c", 1.0));

    const std::pair<double, const char*> speeds[] = {{1.0, "1.0"}, {1.25, "1.25"}, {0.5, "0.5"},
                                                     {2.0, "2.0"}, {0.1, "0.1"},   {1.75, "1.75"}};
    for (const auto& [speed, text] : speeds) {
        EXPECT_EQ(TTSCacheService::speedText(speed), QString::fromLatin1(text)) << speed;
    }
}

TEST_F(CacheTest, StoresAndFindsThroughTheTwoFiles) {
    clock.set(startTime.addMSecs(250)); // fractions of a second are not written
    const QString key = TTSCacheService::generateCacheKey("abc", "alloy", 1.0);
    const QByteArray clip = audioAnswer("audio");
    const QUrl audio = source("speech.mp3", clip);
    {
        TTSCacheService cache(clock);
        EXPECT_EQ(lookup(cache, "abc"), std::nullopt);
        EXPECT_EQ(resultOf(cache.cacheAudio(audio, "abc", "alloy", 1.0)),
                  QUrl::fromLocalFile(cacheFile(key)))
            << "the store yields the cache's copy";
        EXPECT_EQ(resultOf(cache.cacheAudio(QUrl::fromLocalFile(root() + "/gone.mp3"), "abc",
                                            "alloy", 1.0)),
                  std::nullopt)
            << "nothing stored, nothing yielded";
        clock.advance(3600 * 1000);
        EXPECT_EQ(lookup(cache, "abc"), QUrl::fromLocalFile(cacheFile(key)));
        EXPECT_EQ(lookup(cache, "abc", "alloy", 1.25), std::nullopt);
    }
    EXPECT_TRUE(QFileInfo::exists(audio.toLocalFile())) << "the caller's file stays";
    EXPECT_EQ(readFile(cacheFile(key)), clip);
    EXPECT_EQ(speech::filesIn(cacheDir()),
              QStringList({key + ".m4a", "cache_metadata.json", "cache_statistics.json"}));

    const QByteArray metadataBytes = readFile(metadataPath());
    EXPECT_TRUE(metadataBytes.contains("\n    ")) << "pretty-printed";
    ASSERT_EQ(index().size(), 1);
    const QJsonObject stored = index().first().toObject();
    EXPECT_EQ(QStringList(stored.keys()),
              QStringList({"audioFileURL", "createdAt", "fileSize", "key", "lastAccessedAt",
                           "speed", "text", "voice"}));
    EXPECT_EQ(stored.value("createdAt").toString(), "2025-03-10T12:00:00Z");
    EXPECT_EQ(stored.value("lastAccessedAt").toString(), "2025-03-10T13:00:00Z");
    EXPECT_EQ(stored.value("audioFileURL").toString(),
              QUrl::fromLocalFile(cacheFile(key)).toString());
    QString error;
    const auto entry = TTSCacheEntry::fromJson(stored, &error);
    ASSERT_TRUE(entry) << error.toStdString();
    EXPECT_EQ(*entry, (TTSCacheEntry{key, "abc", "alloy", 1.0, startTime, startTime.addSecs(3600),
                                     clip.size(), QUrl::fromLocalFile(cacheFile(key))}));

    const QJsonObject statistics = statisticsFile();
    EXPECT_EQ(QStringList(statistics.keys()),
              QStringList({"entryCount", "totalHits", "totalMisses", "totalSize"}));
    const auto counters = TTSCacheStatistics::fromJson(statistics, &error);
    ASSERT_TRUE(counters) << error.toStdString();
    EXPECT_EQ(*counters, (TTSCacheStatistics{1, 2, clip.size(), 1}));

    // A later run reads both files back.
    TTSCacheService reopened(clock);
    EXPECT_EQ(resultOf(reopened.getCacheStatistics()), (TTSCacheStatistics{1, 2, clip.size(), 1}));
    EXPECT_EQ(lookup(reopened, "abc"), QUrl::fromLocalFile(cacheFile(key)));
}

TEST_F(CacheTest, EntriesExpireThirtyDaysAfterTheyWereStored) {
    TTSCacheService cache(clock);
    const QString key = TTSCacheService::generateCacheKey("old", "alloy", 1.0);
    resultOf(cache.cacheAudio(source("a.mp3", audioAnswer("audio")), "old", "alloy", 1.0));

    clock.advance(29 * dayMs); // a hit refreshes the access time only
    EXPECT_TRUE(lookup(cache, "old"));
    clock.set(startTime.addSecs(TTSCacheService::cacheTTLSeconds));
    EXPECT_TRUE(lookup(cache, "old")) << "exactly at the limit is still fresh";
    EXPECT_EQ(index().first().toObject().value("createdAt").toString(), "2025-03-10T12:00:00Z");

    clock.advance(1000);
    EXPECT_EQ(lookup(cache, "old"), std::nullopt);
    EXPECT_FALSE(QFileInfo::exists(cacheFile(key)));
    EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{2, 1, 0, 0}));
}

TEST_F(CacheTest, StartUpDropsMissingAndExpiredEntriesAndKeepsCountsOfTheIndex) {
    const TTSCacheEntry fresh =
        storedEntry("fresh", 5, startTime.addDays(-29), startTime.addDays(-1));
    const TTSCacheEntry expired =
        storedEntry("expired", 7, startTime.addDays(-30).addSecs(-1), startTime.addDays(-2));
    const TTSCacheEntry missing =
        storedEntry("missing", 9, startTime.addDays(-1), startTime.addDays(-1), false);
    writeIndex({fresh, expired, missing});
    ASSERT_TRUE(writeFile(cacheDir() + "/orphan.m4a", "unindexed"));
    ASSERT_TRUE(writeFile(statisticsPath(),
                          QJsonDocument(TTSCacheStatistics{7, 3, 999999, 42}.toJson()).toJson()));

    TTSCacheService cache(clock);
    // Hits and misses come from the file; size and count from the index.
    EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{7, 3, 5, 1}));
    EXPECT_FALSE(QFileInfo::exists(expired.audioFileURL.toLocalFile()));
    EXPECT_EQ(readFile(cacheDir() + "/orphan.m4a"), QByteArray("unindexed"))
        << "not the index's to delete";
    EXPECT_EQ(indexKeys(), QStringList{fresh.key});
    EXPECT_EQ(statisticsFile().value("totalSize").toInteger(), 5);
}

TEST_F(CacheTest, EvictsLeastRecentlyUsedEntriesOnlyOverTheLimit) {
    const TTSCacheEntry a = storedEntry("a", 10, startTime.addDays(-9), startTime.addDays(-3));
    const TTSCacheEntry b =
        storedEntry("b", 300'000'000, startTime.addDays(-9), startTime.addDays(-2));
    constexpr qint64 dSize = 200;
    constexpr qint64 eSize = 400;
    const TTSCacheEntry c = storedEntry("c", cacheLimit - 300'000'010 - dSize,
                                        startTime.addDays(-9), startTime.addDays(-1));
    writeIndex({c, b, a});
    TTSCacheService cache(clock);

    // Exactly at the limit: nothing goes.
    resultOf(cache.cacheAudio(source("d.mp3", audioOfSize(dSize, 'd')), "d", "alloy", 1.0));
    EXPECT_EQ(resultOf(cache.getCacheStatistics()).totalSize, cacheLimit);
    EXPECT_EQ(indexKeys().size(), 4);

    // Four hundred bytes over: the oldest go until four hundred bytes are free.
    clock.advance(1000);
    resultOf(cache.cacheAudio(source("e.mp3", audioOfSize(eSize, 'e')), "e", "alloy", 1.0));
    const QString d = TTSCacheService::generateCacheKey("d", "alloy", 1.0);
    const QString e = TTSCacheService::generateCacheKey("e", "alloy", 1.0);
    QStringList expected{c.key, d, e};
    expected.sort();
    EXPECT_EQ(indexKeys(), expected);
    EXPECT_FALSE(QFileInfo::exists(a.audioFileURL.toLocalFile()));
    EXPECT_FALSE(QFileInfo::exists(b.audioFileURL.toLocalFile()));
    EXPECT_TRUE(QFileInfo::exists(c.audioFileURL.toLocalFile()));
    EXPECT_EQ(resultOf(cache.getCacheStatistics()).totalSize, c.fileSize + dSize + eSize);
}

// Eviction stops once the new file fits and its own size has been freed:
// not a byte over the limit, not an entry more than that.
TEST_F(CacheTest, EvictionStopsOnceTheNewFileFits) {
    const struct {
        const char* name;
        qsizetype older;
        qsizetype newer;
        qsizetype stored;
        QStringList kept; // besides the stored one
    } cases[] = {
        {"up to the limit exactly", 400, 400, 200, {"older", "newer"}},
        {"its size freed exactly", 400, 400, 400, {"newer"}},
        {"up to the limit exactly once freed", 400, 600, 400, {"newer"}},
        {"more than one entry's size", 400, 400, 700, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(cacheDir()).removeRecursively();
        TTSCacheService cache(clock, 1000);
        resultOf(cache.cacheAudio(source("older.mp3", audioOfSize(c.older, 'o')), "older", "alloy",
                                  1.0));
        clock.advance(1000);
        resultOf(cache.cacheAudio(source("newer.mp3", audioOfSize(c.newer, 'n')), "newer", "alloy",
                                  1.0));
        clock.advance(1000);
        resultOf(cache.cacheAudio(source("stored.mp3", audioOfSize(c.stored, 's')), "stored",
                                  "alloy", 1.0));
        QStringList expected{TTSCacheService::generateCacheKey("stored", "alloy", 1.0)};
        for (const QString& text : c.kept) {
            expected << TTSCacheService::generateCacheKey(text, "alloy", 1.0);
        }
        expected.sort();
        EXPECT_EQ(indexKeys(), expected);
    }
}

// Storing the cache's own file again may evict others to make room, never
// that file.
TEST_F(CacheTest, AFileStoredInPlaceIsNeverEvictedForItself) {
    TTSCacheService cache(clock, 1000);
    resultOf(cache.cacheAudio(source("a.mp3", audioOfSize(400, 'a')), "own", "alloy", 1.0));
    clock.advance(1000);
    resultOf(cache.cacheAudio(source("b.mp3", audioOfSize(400, 'b')), "other", "alloy", 1.0));
    const QString own = cacheFile(TTSCacheService::generateCacheKey("own", "alloy", 1.0));

    // The least recently used entry is the one stored again.
    clock.advance(1000);
    EXPECT_EQ(resultOf(cache.cacheAudio(QUrl::fromLocalFile(own), "own", "alloy", 1.0)),
              QUrl::fromLocalFile(own));
    EXPECT_EQ(readFile(own), audioOfSize(400, 'a'));
    EXPECT_EQ(lookup(cache, "own"), QUrl::fromLocalFile(own));
    EXPECT_EQ(indexKeys(), QStringList{TTSCacheService::generateCacheKey("own", "alloy", 1.0)});
}

TEST_F(CacheTest, FileLargerThanTheLimitReplacesEverything) {
    TTSCacheService cache(clock, 1000);
    resultOf(cache.cacheAudio(source("a.mp3", audioOfSize(300, 'a')), "a", "alloy", 1.0));
    resultOf(cache.cacheAudio(source("b.mp3", audioOfSize(300, 'b')), "b", "alloy", 1.0));
    resultOf(cache.cacheAudio(source("big.mp3", audioOfSize(1500, 'x')), "big", "alloy", 1.0));

    EXPECT_EQ(indexKeys(), QStringList{TTSCacheService::generateCacheKey("big", "alloy", 1.0)});
    EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{0, 0, 1500, 1}));
    EXPECT_EQ(speech::filesIn(cacheDir()).size(), 3); // the big file and the two JSON files
}

TEST_F(CacheTest, InstancesOverOneFolderLoseNoEntry) {
    const TTSCacheEntry earlier = storedEntry("earlier", 7, startTime, startTime);
    writeIndex({earlier});

    auto first = std::make_unique<TTSCacheService>(clock);
    auto second = std::make_unique<TTSCacheService>(clock);
    // Stored at once, before either could have waited for the index.
    const auto x = first->cacheAudio(source("x.mp3", audioAnswer("x")), "x", "alloy", 1.0);
    resultOf(x);
    resultOf(second->cacheAudio(source("y.mp3", audioAnswer("yy")), "y", "alloy", 1.0));
    resultOf(first->cacheAudio(source("z.mp3", audioAnswer("zzz")), "z", "alloy", 1.0));
    EXPECT_TRUE(lookup(*second, "x"));
    EXPECT_TRUE(lookup(*first, "y"));
    first.reset();
    second.reset();

    QStringList expected{earlier.key, TTSCacheService::generateCacheKey("x", "alloy", 1.0),
                         TTSCacheService::generateCacheKey("y", "alloy", 1.0),
                         TTSCacheService::generateCacheKey("z", "alloy", 1.0)};
    expected.sort();
    EXPECT_EQ(indexKeys(), expected);
    TTSCacheService later(clock);
    const qint64 stored = 7 + 3 * audioAnswer().size() + 6;
    EXPECT_EQ(resultOf(later.getCacheStatistics()), (TTSCacheStatistics{2, 0, stored, 4}));
    for (const char* text : {"earlier", "x", "y", "z"}) {
        EXPECT_TRUE(lookup(later, QString::fromLatin1(text))) << text;
    }
}

TEST_F(CacheTest, StoringTheCacheFileUnderItsOwnKeyKeepsIt) {
    TTSCacheService cache(clock);
    const QByteArray clip = audioAnswer("audio");
    resultOf(cache.cacheAudio(source("a.mp3", clip), "abc", "alloy", 1.0));
    const auto cached = lookup(cache, "abc");
    ASSERT_TRUE(cached);

    resultOf(cache.cacheAudio(*cached, "abc", "alloy", 1.0));
    EXPECT_EQ(readFile(cached->toLocalFile()), clip);
    EXPECT_EQ(lookup(cache, "abc"), cached);
    EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{2, 0, clip.size(), 1}));
}

TEST_F(CacheTest, AReplacedFileIsCountedByItsOwnSize) {
    TTSCacheService cache(clock);
    const QString key = TTSCacheService::generateCacheKey("abc", "alloy", 1.0);
    resultOf(cache.cacheAudio(source("a.mp3", audioOfSize(110, 'a')), "abc", "alloy", 1.0));
    resultOf(cache.cacheAudio(source("b.mp3", audioOfSize(120, 'b')), "abc", "alloy", 1.0));

    EXPECT_EQ(readFile(cacheFile(key)), audioOfSize(120, 'b'));
    EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{0, 0, 120, 1}));
}

// A file that cannot play is not stored: it would be served for every read
// of its text. What the cache holds under that text stays.
TEST_F(CacheTest, AFileWithoutAudioIsNotCached) {
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"an empty file", {}},
        {"bytes that are no audio", "audio"},
        {"an ID3 tag with nothing after it",
         QByteArray("ID3\x04\0\0\0\0\0\x14", 10) + QByteArray(20, '\0')},
        {"a frame cut short", audioAnswer().left(60)},
    };
    const QByteArray kept = audioAnswer("kept");
    // Full with the kept clip: what is stored beside it evicts it.
    TTSCacheService cache(clock, kept.size());
    const QString key = TTSCacheService::generateCacheKey("abc", "alloy", 1.0);
    ASSERT_TRUE(resultOf(cache.cacheAudio(source("kept.mp3", kept), "abc", "alloy", 1.0)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const QUrl file = source("no-audio.mp3", c.bytes);
        EXPECT_EQ(resultOf(cache.cacheAudio(file, "abc", "alloy", 1.0)), std::nullopt);
        EXPECT_EQ(resultOf(cache.cacheAudio(file, "new", "alloy", 1.0)), std::nullopt);
        EXPECT_EQ(log.consoleLines(),
                  QStringList(2, QStringLiteral("⚠️ Not cached: the answer holds no audio")));
    }
    EXPECT_EQ(readFile(cacheFile(key)), kept);
    EXPECT_EQ(indexKeys(), QStringList{key});
    EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{0, 0, kept.size(), 1}));
    EXPECT_EQ(lookup(cache, "new"), std::nullopt);
}

TEST_F(CacheTest, LookupOfAVanishedFileCountsAMissAndRewritesOnlyTheStatistics) {
    TTSCacheService cache(clock);
    const QString key = TTSCacheService::generateCacheKey("abc", "alloy", 1.0);
    resultOf(cache.cacheAudio(source("a.mp3", audioAnswer("audio")), "abc", "alloy", 1.0));
    const QByteArray indexBefore = readFile(metadataPath());
    ASSERT_TRUE(QFile::remove(cacheFile(key)));

    EXPECT_EQ(lookup(cache, "abc"), std::nullopt);
    EXPECT_EQ(readFile(metadataPath()), indexBefore);
    EXPECT_EQ(statisticsFile().value("totalMisses").toInteger(), 1);
    EXPECT_EQ(statisticsFile().value("entryCount").toInteger(), 0);
}

TEST_F(CacheTest, UnreadableFilesAreReportedAndTheCacheGoesOn) {
    QDir().mkpath(cacheDir());
    ASSERT_TRUE(writeFile(metadataPath(), "not json"));
    ASSERT_TRUE(writeFile(statisticsPath(), R"({"totalHits": 1})"));
    LogCapture log;

    TTSCacheService cache(clock);
    EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{}));
    const QStringList lines = log.consoleLines().filter(QRegularExpression("^Error"));
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith("Error loading cache metadata: "));
    EXPECT_TRUE(lines[1].startsWith("Error loading cache statistics: "));
    const qsizetype linesAtStart = log.consoleLines().size();

    // A source that does not exist is dropped without a word.
    resultOf(cache.cacheAudio(QUrl::fromLocalFile(tempDir() + "/gone.mp3"), "a", "alloy", 1.0));
    resultOf(cache.cacheAudio(source("b.mp3", audioAnswer("b")), "b", "alloy", 1.0));
    EXPECT_EQ(log.consoleLines().size(), linesAtStart);
    EXPECT_EQ(index().size(), 1);
}

// --- Faults: a full disk, foreign or damaged entries, orphaned files ---

TEST_F(CacheTest, AFullDiskLeavesBothFilesWholeAndSaysSo) {
    {
        TTSCacheService cache(clock);
        resultOf(cache.cacheAudio(source("a.mp3", audioAnswer("audio")), "first", "alloy", 1.0));
    }
    const QByteArray indexBefore = readFile(metadataPath());
    const QByteArray statisticsBefore = readFile(statisticsPath());
    LogCapture log;
    {
        TTSCacheService cache(clock);
        // The new entry's text makes the index larger than the disk allows.
        FileSizeLimit fullDisk(indexBefore.size() + 100);
        resultOf(
            cache.cacheAudio(source("b.mp3", audioAnswer("b")), QString(4000, u'x'), "alloy", 1.0));
    }
    EXPECT_TRUE(log.consoleLines().filter("Error saving cache metadata: ").size() == 1)
        << log.consoleLines().join('\n').toStdString();
    EXPECT_EQ(readFile(metadataPath()), indexBefore);
    QJsonParseError error{};
    QJsonDocument::fromJson(readFile(statisticsPath()), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << "the statistics file is whole";
    EXPECT_FALSE(statisticsBefore.isEmpty());

    TTSCacheService later(clock);
    EXPECT_TRUE(lookup(later, "first"));
}

// Where an older Lectoria kept the cache: the data folder's "TTSCache".
class EarlierCacheTest : public CacheTest {
protected:
    // The data folder's: XDG_DATA_HOME's, which a test may move.
    QString earlierDir() const {
        return qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/TTSCache");
    }
    speech::CacheFolder earlier() const { return {earlierDir()}; }

    // An entry of the earlier cache, its clip beside its index there.
    TTSCacheEntry earlierEntry(const QString& text) const {
        return earlier().add(text, text.toUtf8(), startTime.addDays(-1), startTime);
    }
    void writeEarlierIndex(const QList<TTSCacheEntry>& entries) const {
        ASSERT_TRUE(earlier().writeIndex(entries));
    }
    // What the user keeps in that folder besides the cache.
    void addUsersFiles() const {
        ASSERT_TRUE(QDir().mkpath(earlierDir() + "/mine"));
        ASSERT_TRUE(writeFile(earlierDir() + "/mine/keep.txt", "mine"));
        ASSERT_TRUE(writeFile(earlierDir() + "/notes.txt", "notes"));
    }
    void expectUsersFilesKept() const {
        EXPECT_EQ(readFile(earlierDir() + "/mine/keep.txt"), QByteArray("mine"));
        EXPECT_EQ(readFile(earlierDir() + "/notes.txt"), QByteArray("notes"));
    }
    // The clips the index names, by their paths.
    QStringList indexedFiles() const {
        QStringList files;
        for (const QJsonValue& entry : index()) {
            files.append(QUrl(entry.toObject().value("audioFileURL").toString()).toLocalFile());
        }
        files.sort();
        return files;
    }
};

TEST_F(EarlierCacheTest, IsMovedHereWholeAndItsIndexNamesTheFilesHere) {
    const TTSCacheEntry first = earlierEntry("first");
    const TTSCacheEntry second = earlierEntry("second");
    writeEarlierIndex({first, second});
    ASSERT_TRUE(earlier().writeStatistics({3, 4, 11, 2}));
    LogCapture log;
    {
        TTSCacheService cache(clock);
        EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{3, 4, 11, 2}));
    }
    EXPECT_FALSE(QFileInfo::exists(earlierDir()));
    EXPECT_TRUE(log.hasConsoleLine("ℹ️ Moved the speech cache from " + earlierDir() + " to " +
                                   cacheDir()))
        << log.consoleLines().join('\n').toStdString();
    // Saved as it now is, though nothing was read or stored yet.
    QStringList expected{cacheFile(first.key), cacheFile(second.key)};
    expected.sort();
    EXPECT_EQ(indexedFiles(), expected);

    TTSCacheService later(clock);
    EXPECT_EQ(lookup(later, "first"), QUrl::fromLocalFile(cacheFile(first.key)));
    EXPECT_EQ(readFile(cacheFile(first.key)), QByteArray("first"));
    EXPECT_EQ(lookup(later, "second"), QUrl::fromLocalFile(cacheFile(second.key)));
}

// Into a folder that holds a cache already (an older Lectoria ran in
// between), the two are merged: of an entry both hold, the newer stays.
TEST_F(EarlierCacheTest, IntoACacheThatIsThereTheTwoAreMerged) {
    const TTSCacheEntry current =
        here().add("current", "current", startTime.addDays(-3), startTime);
    const TTSCacheEntry olderHere =
        here().add("shared one", "here", startTime.addDays(-5), startTime);
    const TTSCacheEntry newerHere =
        here().add("shared two", "here", startTime.addDays(-1), startTime);
    writeIndex({current, olderHere, newerHere});
    ASSERT_TRUE(here().writeStatistics({1, 2, 0, 0}));
    const TTSCacheEntry onlyEarlier = earlierEntry("earlier");
    const TTSCacheEntry newerEarlier =
        earlier().add("shared one", "earlier", startTime.addDays(-2), startTime.addDays(-2));
    const TTSCacheEntry olderEarlier =
        earlier().add("shared two", "earlier", startTime.addDays(-4), startTime);
    writeEarlierIndex({onlyEarlier, newerEarlier, olderEarlier});
    ASSERT_TRUE(earlier().writeStatistics({3, 4, 0, 0}));
    addUsersFiles();
    const std::pair<TTSCacheEntry, QByteArray> merged[] = {
        {current, "current"},
        {onlyEarlier, "earlier"},
        {newerEarlier, "earlier"},
        {newerHere, "here"},
    };
    qint64 size = 0;
    QStringList keys;
    for (const auto& [entry, bytes] : merged) {
        size += bytes.size();
        keys.append(entry.key);
    }
    keys.sort();
    LogCapture log;
    {
        TTSCacheService cache(clock);
        EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{4, 6, size, 4}));
        for (const auto& [entry, bytes] : merged) {
            SCOPED_TRACE(entry.text.toStdString());
            EXPECT_EQ(lookup(cache, entry.text), QUrl::fromLocalFile(cacheFile(entry.key)));
            EXPECT_EQ(readFile(cacheFile(entry.key)), bytes);
        }
    }
    EXPECT_EQ(indexKeys(), keys);
    EXPECT_EQ(earlier().contents(), QStringList({"mine/", "notes.txt"}));
    expectUsersFilesKept();
    EXPECT_TRUE(log.hasConsoleLine("ℹ️ Moved the speech cache from " + earlierDir() + " to " +
                                   cacheDir()))
        << log.consoleLines().join('\n').toStdString();

    // An earlier cache with nothing in it beside the user's own files: they
    // stay, and the cache here is as it was.
    writeEarlierIndex({});
    const QByteArray indexHere = readFile(metadataPath());
    {
        TTSCacheService cache(clock);
        EXPECT_EQ(resultOf(cache.getCacheStatistics()).entryCount, 4);
    }
    EXPECT_EQ(earlier().contents(), QStringList({"mine/", "notes.txt"}));
    expectUsersFilesKept();
    EXPECT_EQ(readFile(metadataPath()), indexHere);
}

// A merge replaces the index here: what of it, or of the counters, cannot be
// read is kept aside first, as any save would.
TEST_F(EarlierCacheTest, WhatCannotBeReadHereIsKeptAsideByTheMerge) {
    const TTSCacheEntry good = here().add("good", "good", startTime.addDays(-1), startTime);
    QJsonArray damagedIndex{good.toJson(), QJsonObject{{"key", "half an entry"}}};
    ASSERT_TRUE(writeFile(metadataPath(), QJsonDocument(damagedIndex).toJson()));
    ASSERT_TRUE(writeFile(statisticsPath(), "{\"totalHits\": "));
    const TTSCacheEntry moved = earlierEntry("earlier");
    writeEarlierIndex({moved});
    {
        TTSCacheService cache(clock);
        EXPECT_EQ(lookup(cache, "good"), QUrl::fromLocalFile(cacheFile(good.key)));
        EXPECT_EQ(lookup(cache, "earlier"), QUrl::fromLocalFile(cacheFile(moved.key)));
    }
    for (const QString& name : {QStringLiteral("cache_metadata.json.damaged-*"),
                                QStringLiteral("cache_statistics.json.damaged-*")}) {
        EXPECT_EQ(QDir(cacheDir()).entryList({name}, QDir::Files).size(), 1) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(earlierDir()));
}

// A folder of that name that holds no index of ours is someone else's.
TEST_F(EarlierCacheTest, AFolderThatIsNotTheCachesIsLeftAlone) {
    const struct {
        const char* name;
        QByteArray index; // empty: none
    } cases[] = {
        {"no index", {}},
        {"an index that is no array", R"({"entries": []})"},
        {"an array of other records", R"([{"name": "a", "file": "a.wav"}])"},
        {"no JSON", "cache_metadata"},
    };
    for (const auto& folder : cases) {
        SCOPED_TRACE(folder.name);
        QDir(earlierDir()).removeRecursively();
        QDir(cacheDir()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(earlierDir()));
        ASSERT_TRUE(writeFile(earlierDir() + "/notes.txt", "mine"));
        if (!folder.index.isEmpty()) {
            ASSERT_TRUE(writeFile(earlier().index(), folder.index));
        }
        const QStringList before = speech::filesIn(earlierDir());
        {
            TTSCacheService cache(clock);
            EXPECT_TRUE(resultOf(
                cache.cacheAudio(source("a.mp3", audioAnswer("audio")), "a", "alloy", 1.0)));
        }
        EXPECT_EQ(speech::filesIn(earlierDir()), before);
        EXPECT_EQ(readFile(earlierDir() + "/notes.txt"), QByteArray("mine"));
    }

    // A link to an earlier cache is not the cache itself: the link stays, and
    // what it points at.
    QDir(earlierDir()).removeRecursively();
    QDir(cacheDir()).removeRecursively();
    const speech::CacheFolder elsewhere{homeDir() + "/TTSCache"};
    const TTSCacheEntry linked = elsewhere.add("linked", "linked", startTime, startTime);
    ASSERT_TRUE(elsewhere.writeIndex({linked}));
    ASSERT_TRUE(QFile::link(elsewhere.path, earlierDir()));
    {
        TTSCacheService cache(clock);
        EXPECT_EQ(lookup(cache, "linked"), std::nullopt);
    }
    EXPECT_TRUE(QFileInfo(earlierDir()).isSymLink());
    EXPECT_EQ(speech::filesIn(elsewhere.path),
              QStringList({linked.key + ".m4a", "cache_metadata.json"}));
}

// A cache folder that cannot be made keeps the earlier cache where it was,
// whole; this session finds and stores clips there, and says why once. The
// next start moves it, with what this session stored.
TEST_F(EarlierCacheTest, OneThatCannotBeMovedStaysAndServesTheSession) {
    const TTSCacheEntry first = earlierEntry("first");
    writeEarlierIndex({first});
    addUsersFiles();
    const QByteArray indexBefore = readFile(earlier().index());
    // Where the cache goes is a file: no folder can be made there.
    ASSERT_TRUE(QDir().mkpath(cacheHomeDir()));
    ASSERT_TRUE(writeFile(cacheHomeDir() + "/Lectoria", "a file"));
    const QString added = TTSCacheService::generateCacheKey("added", "alloy", 1.0);
    LogCapture log;
    {
        TTSCacheService cache(clock);
        EXPECT_EQ(lookup(cache, "first"), first.audioFileURL);
        EXPECT_EQ(resultOf(cache.cacheAudio(source("a.mp3", audioAnswer("added")), "added", "alloy",
                                            1.0)),
                  QUrl::fromLocalFile(earlier().clip(added)));
        TTSCacheService another(clock);
        EXPECT_EQ(lookup(another, "added"), QUrl::fromLocalFile(earlier().clip(added)));
    }
    const QStringList said = log.consoleLines().filter(
        "⚠️ Could not move the speech cache from " + earlierDir() + " to " + cacheDir() + " (");
    ASSERT_EQ(said.size(), 1) << log.consoleLines().join('\n').toStdString();
    EXPECT_TRUE(said.first().endsWith("): it stays there for this session"))
        << said.first().toStdString();
    EXPECT_EQ(readFile(first.audioFileURL.toLocalFile()), QByteArray("first"));
    EXPECT_NE(readFile(earlier().index()), indexBefore) << "the session's store is in its index";
    expectUsersFilesKept();

    ASSERT_TRUE(QFile::remove(cacheHomeDir() + "/Lectoria"));
    {
        TTSCacheService cache(clock);
        EXPECT_EQ(lookup(cache, "first"), QUrl::fromLocalFile(cacheFile(first.key)));
        EXPECT_EQ(lookup(cache, "added"), QUrl::fromLocalFile(cacheFile(added)));
    }
    EXPECT_EQ(earlier().contents(), QStringList({"mine/", "notes.txt"}));
    expectUsersFilesKept();
}

// The cache folder and the earlier one may be one folder reached by two
// paths: nothing is moved or removed, and every clip is found where the
// cache folder is, at this start and the next. (A bind mount: CacheMoveTest.)
TEST_F(EarlierCacheTest, OneFolderByTwoPathsIsNeitherMovedNorEmptied) {
    enum class Way { folderLink, parentLink };
    const struct {
        const char* name;
        Way way;
    } cases[] = {
        {"the cache folder a link to the earlier one", Way::folderLink},
        {"Lectoria's cache folder a link to the data folder", Way::parentLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(earlierDir()).removeRecursively();
        QDir(cacheHomeDir()).removeRecursively();
        const TTSCacheEntry first = earlierEntry("first");
        const TTSCacheEntry second = earlierEntry("second");
        writeEarlierIndex({first, second});
        ASSERT_TRUE(earlier().writeStatistics({3, 4, 0, 0}));
        addUsersFiles();
        ASSERT_TRUE(QDir().mkpath(cacheHomeDir()));
        switch (c.way) {
        case Way::folderLink:
            ASSERT_TRUE(QDir().mkpath(cacheHomeDir() + "/Lectoria"));
            ASSERT_TRUE(QFile::link(earlierDir(), cacheDir()));
            break;
        case Way::parentLink:
            ASSERT_TRUE(QFile::link(dataDir(), cacheHomeDir() + "/Lectoria"));
            break;
        }
        const QStringList before = earlier().contents();
        LogCapture log;
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            TTSCacheService cache(clock);
            for (const TTSCacheEntry& entry : {first, second}) {
                EXPECT_EQ(lookup(cache, entry.text), QUrl::fromLocalFile(cacheFile(entry.key)));
                EXPECT_EQ(readFile(cacheFile(entry.key)), entry.text.toUtf8());
            }
        }
        EXPECT_EQ(earlier().contents(), before);
        expectUsersFilesKept();
        EXPECT_TRUE(log.consoleLines().filter("Moved the speech cache").isEmpty())
            << log.consoleLines().join('\n').toStdString();
        EXPECT_EQ(statisticsFile().value("totalHits").toInteger(), 3 + 4);
    }
}

// A clip's name in the cache folder that is a link (to the user's file, or
// to nothing) is replaced by the merge, never written through: the file it
// leads to is unchanged, nothing is made where it leads, and the clip is the
// cache's own, at this start and the next.
TEST_F(EarlierCacheTest, AMergeReplacesALinkAtAClipsNameAndNeverWritesThroughIt) {
    const QString users = homeDir() + "/notes.txt";
    const QString nowhere = homeDir() + "/made-by-nobody.m4a";
    const struct {
        const char* name;
        QString target;
    } cases[] = {{"a link to the user's file", users}, {"a link that leads nowhere", nowhere}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(earlierDir()).removeRecursively();
        QDir(cacheHomeDir()).removeRecursively();
        ASSERT_TRUE(writeFile(users, "mine"));
        ASSERT_TRUE(QFile::setPermissions(users, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ReadGroup |
                                                     QFileDevice::ReadOther));
        writeIndex({here().add("current", "current", startTime.addDays(-1), startTime)});
        const TTSCacheEntry moved = earlierEntry("moved");
        writeEarlierIndex({moved});
        ASSERT_TRUE(QFile::link(c.target, cacheFile(moved.key)));
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            TTSCacheService cache(clock);
            EXPECT_EQ(lookup(cache, "moved"), QUrl::fromLocalFile(cacheFile(moved.key)));
            EXPECT_TRUE(lookup(cache, "current"));
        }
        EXPECT_EQ(readFile(users), QByteArray("mine"));
        EXPECT_EQ(modeOf(users), 0644u);
        EXPECT_FALSE(QFileInfo(nowhere).exists() || QFileInfo(nowhere).isSymLink());
        EXPECT_TRUE(AtomicFile::isRegularFile(cacheFile(moved.key)));
        EXPECT_EQ(readFile(cacheFile(moved.key)), QByteArray("moved"));
        EXPECT_FALSE(QFileInfo::exists(earlierDir()));
    }
}

// A clip's name that is a link when the index is read is no clip of the
// cache's: its entry is not taken in, so the link is neither served nor
// deleted as the cache's, and a move of the earlier cache, which copies
// what its index holds, is not stopped by it (for good, at every start).
TEST_F(EarlierCacheTest, ALinkAtAClipsNameWhenTheIndexIsReadIsNotTakenIn) {
    const QString users = homeDir() + "/notes.txt";
    const struct {
        const char* name;
        bool earlier; // the earlier cache's, else the cache folder's
    } cases[] = {{"in the cache folder", false}, {"in the earlier cache", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(earlierDir()).removeRecursively();
        QDir(cacheHomeDir()).removeRecursively();
        ASSERT_TRUE(writeFile(users, "mine"));
        const speech::CacheFolder folder = c.earlier ? earlier() : here();
        const TTSCacheEntry kept = folder.add("kept", "kept", startTime.addDays(-1), startTime);
        const TTSCacheEntry linked = folder.entryFor("linked", 4, startTime.addDays(-1), startTime);
        ASSERT_TRUE(QFile::link(users, linked.audioFileURL.toLocalFile()));
        ASSERT_TRUE(folder.writeIndex({kept, linked}));
        LogCapture log;
        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE(start);
            TTSCacheService cache(clock);
            EXPECT_EQ(resultOf(cache.getCacheStatistics()).entryCount, 1);
            EXPECT_EQ(lookup(cache, "kept"), QUrl::fromLocalFile(cacheFile(kept.key)));
            EXPECT_EQ(lookup(cache, "linked"), std::nullopt);
        }
        EXPECT_TRUE(QFileInfo(linked.audioFileURL.toLocalFile()).isSymLink())
            << "not the cache's to delete";
        EXPECT_EQ(readFile(users), QByteArray("mine"));
        EXPECT_EQ(log.consoleLines().filter("Could not move the speech cache").size(), 0)
            << log.consoleLines().join('\n').toStdString();
        EXPECT_EQ(indexKeys(), QStringList{kept.key});
    }
}

// Nothing in the cache folder is read or written through a link: a clip's
// name that became one is not served (and what it leads to not deleted), an
// index or counters file that is one is neither read nor written through,
// and the next save puts the cache's own file in its place.
TEST_F(CacheTest, NoLinkInTheCacheFolderIsFollowed) {
    enum class Place { clip, index, statistics };
    const QString users = homeDir() + "/notes.txt";
    const QString answer = tempDir() + "/b.mp3"; // stored under the first text below
    const struct {
        const char* name;
        Place place;
        QString target;
    } cases[] = {
        {"a clip's name", Place::clip, users},
        {"a clip's name, to the answer stored under it", Place::clip, answer},
        {"the index", Place::index, users},
        {"the counters", Place::statistics, users},
    };
    const QString key = TTSCacheService::generateCacheKey("kept", "alloy", 1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(cacheDir()).removeRecursively();
        ASSERT_TRUE(writeFile(users, "mine"));
        ASSERT_TRUE(writeFile(answer, audioAnswer("b")));
        {
            TTSCacheService cache(clock);
            ASSERT_TRUE(resultOf(
                cache.cacheAudio(source("a.mp3", audioAnswer("a")), "kept", "alloy", 1.0)));
        }
        const QString linked = c.place == Place::clip    ? cacheFile(key)
                               : c.place == Place::index ? metadataPath()
                                                         : statisticsPath();
        const auto putLink = [&] {
            ASSERT_TRUE(QFile::remove(linked));
            ASSERT_TRUE(QFile::link(c.target, linked));
        };
        if (c.place != Place::clip) {
            putLink();
        }
        {
            TTSCacheService cache(clock);
            if (c.place == Place::clip) {
                // Once the index is loaded, so that only the lookup can tell.
                EXPECT_TRUE(lookup(cache, "kept"));
                putLink();
                EXPECT_EQ(lookup(cache, "kept"), std::nullopt) << "not served through the link";
                EXPECT_TRUE(QFileInfo(linked).isSymLink()) << "not the cache's to delete";
            }
            EXPECT_TRUE(
                resultOf(cache.cacheAudio(QUrl::fromLocalFile(answer), "kept", "alloy", 1.0)));
            EXPECT_TRUE(resultOf(
                cache.cacheAudio(source("c.mp3", audioAnswer("c")), "other", "alloy", 1.0)));
        }
        EXPECT_EQ(readFile(users), QByteArray("mine"));
        EXPECT_TRUE(AtomicFile::isRegularFile(linked));
        EXPECT_TRUE(QDir(cacheDir()).entryList({"*.damaged-*"}, QDir::Files).isEmpty())
            << "the user's file is not copied in";
        EXPECT_EQ(readFile(cacheFile(key)), audioAnswer("b"));
        TTSCacheService later(clock);
        EXPECT_EQ(lookup(later, "kept"), QUrl::fromLocalFile(cacheFile(key)));
        EXPECT_TRUE(lookup(later, "other"));
    }

    // An answer handed over through a link is not taken: the cache would
    // hold a link to the file it leads to.
    const QString song = homeDir() + "/song.mp3";
    ASSERT_TRUE(writeFile(song, audioAnswer("song")));
    const QString handed = tempDir() + "/handed.mp3";
    ASSERT_TRUE(QFile::link(song, handed));
    TTSCacheService cache(clock);
    EXPECT_EQ(resultOf(cache.cacheAudio(QUrl::fromLocalFile(handed), "handed", "alloy", 1.0)),
              std::nullopt);
    const QString clip = cacheFile(TTSCacheService::generateCacheKey("handed", "alloy", 1.0));
    EXPECT_FALSE(QFileInfo(clip).exists() || QFileInfo(clip).isSymLink());
    EXPECT_EQ(readFile(song), audioAnswer("song"));
}

// An earlier cache's counters file that is a link is not read through, and
// not the move's to remove: the file it leads to counts nothing here and
// stays as it was, and so does the link.
TEST_F(EarlierCacheTest, ItsCountersThroughALinkAreNeitherReadNorRemoved) {
    const TTSCacheEntry moved = earlierEntry("moved");
    writeEarlierIndex({moved});
    const QString users = homeDir() + "/counters.json";
    const QByteArray counters = QJsonDocument(TTSCacheStatistics{50, 60, 0, 0}.toJson()).toJson();
    ASSERT_TRUE(writeFile(users, counters));
    ASSERT_TRUE(QFile::link(users, earlier().statistics()));
    {
        TTSCacheService cache(clock);
        EXPECT_EQ(lookup(cache, "moved"), QUrl::fromLocalFile(cacheFile(moved.key)));
        const TTSCacheStatistics now = resultOf(cache.getCacheStatistics());
        EXPECT_EQ(now.totalHits, 1);
        EXPECT_EQ(now.totalMisses, 0);
    }
    EXPECT_EQ(readFile(users), counters);
    EXPECT_EQ(earlier().contents(), QStringList{"cache_statistics.json"});
    EXPECT_TRUE(QFileInfo(earlier().statistics()).isSymLink());
}

// An index key not of the cache's own form (64 lower-case hexadecimal
// digits) is never made into a path: its entry is set aside with the index
// (a copy kept), and the file it names, in the cache folder or out of it,
// is neither deleted nor copied, whether the cache here or the earlier one
// holds it. In a home's usual folders, one name climbs out of both caches
// to the same file.
TEST_F(EarlierCacheTest, KeysNotOfTheCachesFormAreSetAsideAndNeverMadeIntoAPath) {
    setEnv("XDG_DATA_HOME", QFile::encodeName(homeDir() + "/.local/share"));
    setEnv("XDG_CACHE_HOME", QFile::encodeName(homeDir() + "/.cache"));
    const QString upper = TTSCacheService::generateCacheKey("upper", "alloy", 1.0).toUpper();
    const QString climbing = QStringLiteral("../../../Music/song");
    const struct {
        const char* name;
        bool earlierHolds;
        QString key;
    } cases[] = {
        {"a plain name here", false, "song"},
        {"upper-case digits here", false, upper},
        {"a key that climbs out of the cache here", false, climbing},
        {"a key that climbs out of the earlier cache", true, climbing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(earlierDir()).removeRecursively();
        QDir(cacheDir()).removeRecursively();
        const speech::CacheFolder holder = c.earlierHolds ? earlier() : here();
        const speech::CacheFolder other = c.earlierHolds ? here() : earlier();
        const QString named = QDir::cleanPath(holder.path + u'/' + c.key + ".m4a");
        const QString elsewhere = QDir::cleanPath(other.path + u'/' + c.key + ".m4a");
        QFile::remove(named);
        QFile::remove(elsewhere);
        const TTSCacheEntry good =
            holder.add("good", "good", startTime.addDays(-1), startTime.addDays(-1));
        TTSCacheEntry odd = holder.entryFor("odd", 4, startTime.addDays(-40), startTime);
        odd.key = c.key;
        odd.audioFileURL = QUrl::fromLocalFile(named);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(named).absolutePath()));
        ASSERT_TRUE(writeFile(named, "the user's"));
        ASSERT_TRUE(holder.writeIndex({good, odd}));
        if (c.earlierHolds) {
            addUsersFiles(); // copied clip by clip
        }
        LogCapture log;
        {
            TTSCacheService cache(clock);
            EXPECT_EQ(lookup(cache, "good"), QUrl::fromLocalFile(cacheFile(good.key)));
        }
        EXPECT_EQ(readFile(named), QByteArray("the user's"));
        if (elsewhere != named) {
            EXPECT_FALSE(QFileInfo::exists(elsewhere)) << "nothing made out of the key";
        }
        EXPECT_EQ(indexKeys(), QStringList{good.key});
        EXPECT_EQ(log.consoleLines()
                      .filter("Error loading cache metadata: the value of \"key\" is missing or "
                              "not valid")
                      .size(),
                  1)
            << log.consoleLines().join('\n').toStdString();
        const QStringList keptAside =
            QDir(holder.path).entryList({"cache_metadata.json.damaged-*"}, QDir::Files);
        EXPECT_EQ(keptAside.size(), 1);
        for (const QString& name : keptAside) {
            EXPECT_TRUE(readFile(holder.path + u'/' + name).contains(c.key.toUtf8()));
        }
    }
}

TEST_F(CacheTest, NothingOutsideTheCacheFolderIsEverDeleted) {
    const QString precious = homeDir() + "/precious.txt";
    ASSERT_TRUE(writeFile(precious, "keep me"));
    const QString linked = homeDir() + "/linked.txt";
    ASSERT_TRUE(writeFile(linked, "keep me too"));

    // An expired entry naming a file elsewhere, one naming a file elsewhere
    // by the name its own would have, one naming the index itself, one naming
    // a damaged index kept beside it, and one whose file is a link to a file
    // elsewhere.
    TTSCacheEntry outside =
        storedEntry("outside", 7, startTime.addDays(-40), startTime.addDays(-40), false);
    outside.audioFileURL = QUrl::fromLocalFile(precious);
    TTSCacheEntry homeNamed = storedEntry("home", 7, startTime.addDays(-1), startTime, false);
    const QString lookalike = homeDir() + u'/' + homeNamed.key + QStringLiteral(".m4a");
    ASSERT_TRUE(writeFile(lookalike, "not the cache's"));
    homeNamed.audioFileURL = QUrl::fromLocalFile(lookalike);
    TTSCacheEntry index = storedEntry("index", 7, startTime.addDays(-1), startTime, false);
    index.audioFileURL = QUrl::fromLocalFile(metadataPath());
    TTSCacheEntry damaged = storedEntry("damaged", 7, startTime.addDays(-1), startTime, false);
    const QString keptAside = metadataPath() + QStringLiteral(".damaged-20250301-101530");
    ASSERT_TRUE(writeFile(keptAside, "[{\"key\":"));
    damaged.audioFileURL = QUrl::fromLocalFile(keptAside);
    TTSCacheEntry link = storedEntry("link", 7, startTime.addDays(-40), startTime, false);
    ASSERT_TRUE(QFile::link(linked, link.audioFileURL.toLocalFile()));
    const TTSCacheEntry good = storedEntry("good", 4, startTime.addDays(-1), startTime);
    writeIndex({outside, homeNamed, index, damaged, link, good});

    TTSCacheService cache(clock, 10);
    // A store over the limit evicts everything it may.
    resultOf(cache.cacheAudio(source("big.mp3", audioOfSize(150, 'b')), "big", "alloy", 1.0));

    EXPECT_EQ(readFile(precious), QByteArray("keep me"));
    EXPECT_EQ(readFile(linked), QByteArray("keep me too"));
    EXPECT_EQ(readFile(lookalike), QByteArray("not the cache's"));
    EXPECT_EQ(readFile(keptAside), QByteArray("[{\"key\":"));
    EXPECT_EQ(indexKeys(), QStringList{TTSCacheService::generateCacheKey("big", "alloy", 1.0)});
}

TEST_F(CacheTest, ADamagedIndexIsKeptAsideAndItsGoodEntriesStay) {
    const TTSCacheEntry good = storedEntry("good", 4, startTime.addDays(-1), startTime);
    QJsonArray array{good.toJson(), QJsonObject{{"key", "half an entry"}}, 42};
    QDir().mkpath(cacheDir());
    const QByteArray damaged = QJsonDocument(array).toJson();
    ASSERT_TRUE(writeFile(metadataPath(), damaged));
    LogCapture log;
    {
        TTSCacheService cache(clock);
        EXPECT_TRUE(lookup(cache, "good")) << "one bad entry costs only itself";
        resultOf(cache.cacheAudio(source("n.mp3", audioAnswer("new")), "new", "alloy", 1.0));
    }
    EXPECT_EQ(log.consoleLines().filter("Error loading cache metadata: ").size(), 2);
    const QStringList kept =
        QDir(cacheDir()).entryList({"cache_metadata.json.damaged-*"}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(readFile(cacheDir() + u'/' + kept.first()), damaged);
    EXPECT_EQ(indexKeys().size(), 2);

    // An index that is no JSON at all is kept aside too.
    ASSERT_TRUE(writeFile(metadataPath(), "garbage"));
    {
        TTSCacheService cache(clock);
        resultOf(cache.cacheAudio(source("m.mp3", audioAnswer("more")), "more", "alloy", 1.0));
    }
    const QStringList both =
        QDir(cacheDir()).entryList({"cache_metadata.json.damaged-*"}, QDir::Files);
    ASSERT_EQ(both.size(), 2);
    EXPECT_TRUE(both.contains(kept.first()));
}

// An index or statistics file that cannot be read is never replaced, and no
// clip it may name is taken for a stray: the cache works in memory for the
// session.
TEST_F(CacheTest, FilesThatCannotBeReadAreNeverReplaced) {
    for (const StoreFault fault : {StoreFault::noPermission, StoreFault::pipe}) {
        SCOPED_TRACE(nameOf(fault));
        QDir(cacheDir()).removeRecursively();
        QList<TTSCacheEntry> entries;
        for (int i = 1; i <= 5; ++i) {
            entries.append(
                storedEntry(QStringLiteral("clip %1").arg(i), 6, startTime.addDays(-1), startTime));
        }
        writeIndex(entries);
        ASSERT_TRUE(writeFile(statisticsPath(),
                              QJsonDocument(TTSCacheStatistics{3, 4, 30, 5}.toJson()).toJson()));
        const QByteArray index = readFile(metadataPath());
        const QByteArray statistics = readFile(statisticsPath());
        ASSERT_TRUE(makeUnreadable(metadataPath(), fault));
        ASSERT_TRUE(makeUnreadable(statisticsPath(), fault));
        {
            ModesBind modes;
            LogCapture log;
            TTSCacheService cache(clock);
            resultOf(cache.cacheAudio(source("n.mp3", audioAnswer("new")), "new", "alloy", 1.0));
            EXPECT_TRUE(lookup(cache, "new")) << "what this session stores is found again";
            for (const QString& path : {metadataPath(), statisticsPath()}) {
                EXPECT_TRUE(
                    log.hasConsoleLine("⚠️ Left " + path +
                                       " as it is: the cache works in memory for this session"))
                    << log.consoleLines().join('\n').toStdString();
            }
        }
        EXPECT_TRUE(faultStays(metadataPath(), fault));
        EXPECT_TRUE(faultStays(statisticsPath(), fault));
        if (fault == StoreFault::noPermission) {
            EXPECT_EQ(bytesOf(metadataPath()), index);
            EXPECT_EQ(bytesOf(statisticsPath()), statistics);
        }
        for (const TTSCacheEntry& entry : entries) {
            EXPECT_TRUE(QFileInfo::exists(cacheFile(entry.key))) << entry.text.toStdString();
        }
        EXPECT_TRUE(QDir(cacheDir()).entryList({"*.damaged-*"}, QDir::Files).isEmpty());
    }
}

// A cache folder the user made read-only is left as it is: nothing is
// written into it or taken out of it, its clips are still found, and the log
// says why, once.
TEST_F(CacheTest, AFolderMadeReadOnlyIsLeftAsItIs) {
    const TTSCacheEntry kept = storedEntry("kept", 4, startTime.addDays(-1), startTime);
    const TTSCacheEntry old = storedEntry("old", 3, startTime.addDays(-40), startTime.addDays(-40));
    writeIndex({kept, old});
    storedEntry("stray", 5, startTime, startTime);
    const QStringList files = speech::filesIn(cacheDir());
    const QByteArray index = readFile(metadataPath());
    const QByteArray folder = QFile::encodeName(cacheDir());
    ASSERT_EQ(::chmod(folder.constData(), 0500), 0);
    {
        ModesBind modes;
        LogCapture log;
        TTSCacheService cache(clock);
        EXPECT_EQ(lookup(cache, "kept"), kept.audioFileURL);
        EXPECT_EQ(
            resultOf(cache.cacheAudio(source("n.mp3", audioAnswer("new")), "new", "alloy", 1.0)),
            std::nullopt);
        EXPECT_FALSE(lookup(cache, "new"));
        EXPECT_EQ(log.consoleLines(),
                  QStringList{"⚠️ Left " + cacheDir() +
                              " as it is (Permission denied): the cache works in memory for "
                              "this session"});
    }
    struct stat info {};
    ASSERT_EQ(::stat(folder.constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0500u);
    EXPECT_EQ(speech::filesIn(cacheDir()), files);
    EXPECT_EQ(readFile(metadataPath()), index);
    ::chmod(folder.constData(), 0700);
}

// What the index does not name is never deleted: clips whose entry was lost,
// the user's own files, what a kill left half-way.
TEST_F(CacheTest, FilesTheIndexDoesNotNameAreNeverRemoved) {
    const TTSCacheEntry kept = storedEntry("kept", 4, startTime.addDays(-1), startTime);
    writeIndex({kept});
    for (const char* text : {"lost1", "lost2", "lost3"}) {
        storedEntry(QString::fromLatin1(text), 5, startTime, startTime);
    }
    ASSERT_TRUE(writeFile(metadataPath() + ".Xy12Ab", "a temporary file left by a kill"));
    ASSERT_TRUE(writeFile(cacheDir() + "/notes.txt", "mine"));
    const QStringList before = speech::filesIn(cacheDir());

    {
        TTSCacheService cache(clock, 10);
        EXPECT_EQ(resultOf(cache.getCacheStatistics()).entryCount, 1);
        // Over the limit: every entry is evicted, and nothing else.
        resultOf(cache.cacheAudio(source("big.mp3", audioOfSize(150, 'b')), "big", "alloy", 1.0));
    }
    QStringList after = before;
    after.removeOne(kept.key + ".m4a");
    after.append(TTSCacheService::generateCacheKey("big", "alloy", 1.0) + ".m4a");
    after.append("cache_statistics.json");
    after.sort();
    EXPECT_EQ(speech::filesIn(cacheDir()), after);
    EXPECT_EQ(readFile(cacheDir() + "/notes.txt"), QByteArray("mine"));
}

// A clip in the cache folder keeps its entry whatever folder the index names
// for it (a home restored or renamed elsewhere), and the index is pointed
// here, in its usual form. An entry without its clip here is dropped, and
// the file it names left alone.
TEST_F(CacheTest, AnEntryWhoseClipIsHereIsKeptWhereverItsPathPointed) {
    const QString elsewhere = homeDir() + "/old-home/.cache/Lectoria/TTSCache";
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    TTSCacheEntry moved = storedEntry("moved", 5, startTime.addDays(-1), startTime);
    moved.audioFileURL = QUrl::fromLocalFile(elsewhere + u'/' + moved.key + ".m4a");
    TTSCacheEntry gone = storedEntry("gone", 4, startTime.addDays(-1), startTime, false);
    gone.audioFileURL = QUrl::fromLocalFile(elsewhere + u'/' + gone.key + ".m4a");
    ASSERT_TRUE(writeFile(gone.audioFileURL.toLocalFile(), "not the cache's"));
    const TTSCacheEntry stays = storedEntry("stays", 5, startTime.addDays(-1), startTime);
    writeIndex({moved, gone, stays});

    {
        TTSCacheService cache(clock);
        EXPECT_EQ(resultOf(cache.getCacheStatistics()), (TTSCacheStatistics{0, 0, 10, 2}));
    }
    ASSERT_EQ(index().size(), 2);
    for (const QJsonValue& value : index()) {
        const QJsonObject entry = value.toObject();
        EXPECT_EQ(QStringList(entry.keys()),
                  QStringList({"audioFileURL", "createdAt", "fileSize", "key", "lastAccessedAt",
                               "speed", "text", "voice"}));
        EXPECT_EQ(QUrl(entry.value("audioFileURL").toString()).toLocalFile(),
                  cacheFile(entry.value("key").toString()));
    }
    TTSCacheService later(clock);
    EXPECT_EQ(lookup(later, "moved"), QUrl::fromLocalFile(cacheFile(moved.key)));
    EXPECT_EQ(lookup(later, "stays"), stays.audioFileURL);
    EXPECT_EQ(lookup(later, "gone"), std::nullopt);
    EXPECT_EQ(readFile(gone.audioFileURL.toLocalFile()), QByteArray("not the cache's"));
}

TEST_F(CacheTest, TheCacheIsTheOwnersAlone) {
    TTSCacheService cache(clock);
    resultOf(cache.cacheAudio(source("a.mp3", audioAnswer("audio")), "private text", "alloy", 1.0));
    const auto permissions = [](const QString& path) {
        return QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther |
                                                QFileDevice::ExeGroup | QFileDevice::ExeOther);
    };
    for (const QString& path :
         {cacheDir(), metadataPath(), statisticsPath(),
          cacheFile(TTSCacheService::generateCacheKey("private text", "alloy", 1.0))}) {
        EXPECT_EQ(permissions(path), QFileDevice::Permissions()) << path.toStdString();
    }
}

} // namespace
