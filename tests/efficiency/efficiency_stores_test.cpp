/*
 * Checks that the files rewritten whole on every change stay byte-equal to encoding their full
 * content anew. CacheIndexTextTest drives TTSCacheService, on a ManualClock, through stores, a
 * hit, an eviction, a replacement, an earlier compact index and a start-up sweep. After each step
 * it compares the index with QJsonDocument's indented output. UsageRecordsTextTest compares
 * TTSUsageLog::encodeList with a compact array built record by record. UsageStoresTest tracks
 * reads across a month boundary and a fresh service, and compares the month's store and the
 * pending store with one compact line per record.
 */
#include "core/Clock.h"
#include "models/usage/TTSUsageLog.h"
#include "platform/UserDefaults.h"
#include "services/speech/TTSCacheService.h"
#include "services/usage/UsageTrackingService.h"
#include "support/TestEnvironment.h"
#include "support/speech_test_support.h"
#include "support/usage_helpers.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <functional>
#include <limits>

// The audio cache's index and the usage stores are rewritten whole at every
// change, from texts kept per entry. What they write must stay what encoding
// everything anew writes, whatever happened to the entries in between.

namespace {

using speech::readFile;
using speech::resultOf;
using speech::writeFile;

// A fixed UTC start makes the stored access times predictable.
const QDateTime startTime(QDate(2025, 3, 10), QTime(12, 0, 0), Qt::UTC);
// 86,400,000 milliseconds.
constexpr qint64 dayMs = 24LL * 3600 * 1000;

class CacheIndexTextTest : public IsolatedTest {
protected:
    QString metadataPath() const {
        return cacheHomeDir() + QStringLiteral("/Lectoria/TTSCache/cache_metadata.json");
    }

    // Writes a file of size bytes of 'a' in the temp folder; the sizes decide what fits in the
    // cache's capacity.
    QUrl source(const QString& name, qsizetype size) const {
        const QString path = tempDir() + u'/' + name;
        EXPECT_TRUE(writeFile(path, speech::audioOfSize(size, 'a')));
        return QUrl::fromLocalFile(path);
    }

    // The index as written, and as QJsonDocument writes what it holds.
    void expectCanonicalIndex(const QStringList& texts) const {
        // Byte equality with the parsed array's indented re-encoding means the file is exactly
        // QJsonDocument's formatting. The texts are compared sorted, so entry order is not
        // checked.
        const QByteArray written = readFile(metadataPath());
        const QJsonDocument parsed = QJsonDocument::fromJson(written);
        ASSERT_TRUE(parsed.isArray()) << written.toStdString();
        EXPECT_EQ(written, parsed.toJson(QJsonDocument::Indented));
        QStringList stored;
        for (const QJsonValue& entry : parsed.array()) {
            stored.append(entry.toObject().value("text").toString());
        }
        stored.sort();
        QStringList expected = texts;
        expected.sort();
        EXPECT_EQ(stored, expected);
    }

    // With no matching entry an empty object is returned, so later value comparisons fail instead
    // of crashing.
    QJsonObject indexEntry(const QString& text) const {
        for (const QJsonValue& entry : QJsonDocument::fromJson(readFile(metadataPath())).array()) {
            if (entry.toObject().value("text").toString() == text) {
                return entry.toObject();
            }
        }
        return {};
    }

    // One clock serves every cache made in a test, so a cache made later sees the time already
    // advanced.
    ManualClock clock{startTime};
};

TEST_F(CacheIndexTextTest, TheIndexStaysWhatEncodingEveryEntryAnewWrites) {
    // Texts that JSON must escape, and one beyond the Basic Multilingual Plane.
    const QString plain = QStringLiteral("Plain sentence.");
    const QString escaped = QStringLiteral("Quote \" backslash \\ tab\t line\nbreak | bar");
    const QString unicode = QStringLiteral("Émoji 👋🏽 and ünïcode");
    {
        // Room for two 1000-byte files: a third store evicts the least
        // recently used.
        TTSCacheService cache(clock, 2500);
        struct Step {
            const char* name;
            std::function<void()> action;
            QStringList texts;
        };
        // Each step's list is the index content expected after its action runs.
        const Step steps[] = {
            {"first store",
             [&] { resultOf(cache.cacheAudio(source("a.mp3", 1000), plain, "alloy", 1.0)); },
             {plain}},
            {"escaped text",
             [&] { resultOf(cache.cacheAudio(source("b.mp3", 1000), escaped, "nova", 1.25)); },
             {plain, escaped}},
            {"a hit refreshes the entry",
             [&] {
                 // One minute later, plain's access time passes escaped's, so escaped becomes the
                 // least recently used and the third store evicts it.
                 clock.advance(60'000);
                 ASSERT_TRUE(resultOf(cache.getCachedAudio(plain, "alloy", 1.0)));
                 // Written after the answer, before the cache's next task.
                 resultOf(cache.getCacheStatistics());
             },
             {plain, escaped}},
            {"a third store evicts the least recently used",
             [&] { resultOf(cache.cacheAudio(source("c.mp3", 1000), unicode, "alloy", 1.0)); },
             {plain, unicode}},
            {"a store under the same key replaces the entry",
             [&] { resultOf(cache.cacheAudio(source("d.mp3", 400), plain, "alloy", 1.0)); },
             {plain, unicode}},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.action();
            expectCanonicalIndex(step.texts);
        }
        // The replacing entry carries the 400-byte file's size, not the earlier 1000.
        EXPECT_EQ(indexEntry(plain).value("fileSize").toInteger(), 400);
        // The unicode entry was stored right after the one-minute advance, with no advance since,
        // so its access time is the start plus one minute, written in UTC with a Z suffix.
        EXPECT_EQ(indexEntry(unicode).value("lastAccessedAt").toString(), "2025-03-10T12:01:00Z");
    }
    {
        // Thirty-one days on, the start-up sweep empties the index.
        clock.advance(31 * dayMs);
        // Made with the default capacity; the earlier cache's scope has ended, so this one loads
        // the written index.
        TTSCacheService cache(clock);
        // Awaiting a task means the start-up sweep has run and rewritten the index.
        resultOf(cache.getCacheStatistics());
        SCOPED_TRACE("emptied by the sweep");
        expectCanonicalIndex({});
    }
}

TEST_F(CacheIndexTextTest, AnIndexWrittenEarlierIsRewrittenInTheSameForm) {
    const QString folder = cacheHomeDir() + QStringLiteral("/Lectoria/TTSCache");
    QDir().mkpath(folder);
    QJsonArray earlier;
    for (const QString& text : {QStringLiteral("one"), QStringLiteral("two")}) {
        // The key comes from the same generateCacheKey the service uses, so the service finds
        // these entries under it.
        const QString key = TTSCacheService::generateCacheKey(text, "alloy", 1.0);
        const QString file = folder + u'/' + key + QStringLiteral(".m4a");
        // Each entry gets a file at the URL it records.
        ASSERT_TRUE(writeFile(file, "x"));
        earlier.append(TTSCacheEntry{key, text, "alloy", 1.0, startTime, startTime, 1,
                                     QUrl::fromLocalFile(file)}
                           .toJson());
    }
    // Written compact, as another program might have.
    ASSERT_TRUE(writeFile(metadataPath(), QJsonDocument(earlier).toJson(QJsonDocument::Compact)));
    TTSCacheService cache(clock);
    // The hit rewrites the index, so the compact text must come back indented.
    ASSERT_TRUE(resultOf(cache.getCachedAudio("two", "alloy", 1.0)));
    // Written after the answer, before the cache's next task.
    resultOf(cache.getCacheStatistics());
    expectCanonicalIndex({"one", "two"});
}

// record(n) is n minutes after the start, premium when n is odd, with 1000 + n characters and n
// cents. For example, record(3) is three minutes in, premium, with 1003 characters. Fresh UUIDs
// keep every record distinct.
TTSUsageLog record(int n) {
    TTSUsageLog log;
    log.id = QUuid::createUuid();
    log.timestamp = startTime.addSecs(n * 60);
    log.provider = QStringLiteral("OpenAI");
    log.voiceTier = n % 2 ? VoiceTier::premium : VoiceTier::standard;
    log.characterCount = 1000 + n;
    log.costPerKChars = 0.015;
    log.totalCostCents = n;
    log.feature = UsageFeature::readAloud;
    log.requestSource = QStringLiteral("unknown");
    log.platform = QStringLiteral("macos");
    log.sessionId = QUuid::createUuid();
    return log;
}

// Every optional member set, with text that JSON must escape.
TTSUsageLog fullRecord(int n) {
    TTSUsageLog log = record(n);
    log.modelName = QStringLiteral("tts-1");
    log.voiceName = QStringLiteral("nova \"quoted\" ünï 👋🏽");
    log.generationDurationMs = 1234;
    log.timeToFirstByteMs = 56;
    log.audioDurationMs = 7890;
    log.throughputCharsPerSec = 812.5;
    log.metadata = QMap<QString, QString>{{"script_length", "42"}, {"note", "a\nb"}};
    return log;
}

// The encoding the stores have always had: the array of every record's
// object, compact.
std::optional<QByteArray> reference(const QList<TTSUsageLog>& logs) {
    // If any record fails toJson the whole reference is nullopt, and encodeList must then return
    // nullopt too.
    QJsonArray array;
    for (const TTSUsageLog& log : logs) {
        const auto object = log.toJson();
        if (!object) {
            return std::nullopt;
        }
        array.append(*object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

TEST(UsageRecordsTextTest, EncodesAsTheWholeArrayWould) {
    // An infinite cost has no JSON number; the case requires encodeList to match the reference for
    // this list as well.
    TTSUsageLog notFinite = record(9);
    notFinite.costPerKChars = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        QList<TTSUsageLog> logs;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one bare record", {record(1)}},
        {"records with every member", {fullRecord(1), record(2), fullRecord(3)}},
        {"a record that cannot be encoded", {record(1), notFinite}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The optionals compare equal only when both are empty or both hold the same bytes.
        EXPECT_EQ(TTSUsageLog::encodeList(c.logs), reference(c.logs));
    }
}

class UsageStoresTest : public IsolatedTest {
protected:
    // A store's text: each record's compact object on a line of its own.
    static QByteArray lines(const QList<TTSUsageLog>& logs) {
        QByteArray text;
        for (const TTSUsageLog& log : logs) {
            // toJson is dereferenced unchecked, so only records that encode are passed here.
            text += QJsonDocument(*log.toJson()).toJson(QJsonDocument::Compact) + '\n';
        }
        return text;
    }
    static QByteArray stored(const QString& file) {
        // The store files sit in the folder of the standard UserDefaults file.
        return readFile(QFileInfo(UserDefaults::standard().filePath()).absolutePath() + '/' + file);
    }

    // One minute is advanced per record so that timestamps increase. waitForStores makes the files
    // complete before they are read.
    void track(UsageTrackingService& service, int characters) {
        recordRead(service, characters);
        clock.advance(60'000);
        service.waitForStores();
    }

    // Local time, two days before the month ends, so the later set crosses into the next month.
    ManualClock clock{QDateTime(QDate(2025, 3, 30), QTime(12, 0), Qt::LocalTime)};
};

TEST_F(UsageStoresTest, EachStoreHoldsItsRecordsAcrossAMonthsEnd) {
    QList<TTSUsageLog> everyRecord;
    {
        UsageTrackingService service(clock, UserDefaults::standard());
        // History loads asynchronously; tracking starts only once it is loaded.
        ASSERT_TRUE(waitUntil([&] { return service.historyLoaded(); }));
        for (int characters : {100, 200, 300}) {
            track(service, characters);
        }
        everyRecord = service.exportUsageData();
        ASSERT_EQ(everyRecord.size(), 3);
        // After three reads, both files hold the same three records.
        EXPECT_EQ(stored(UsageTrackingService::logsFile), lines(everyRecord));
        EXPECT_EQ(stored(UsageTrackingService::pendingLogsFile), lines(everyRecord));

        // Into April: March's records leave the month's store, not the queue.
        clock.set(QDateTime(QDate(2025, 4, 2), QTime(9, 0), Qt::LocalTime));
        track(service, 400);
        const QList<TTSUsageLog> april = service.exportUsageData();
        ASSERT_EQ(april.size(), 1);
        everyRecord.append(april);
        // The month's store now holds only the new month's record, while the pending store keeps
        // all four.
        EXPECT_EQ(stored(UsageTrackingService::logsFile), lines(april));
        EXPECT_EQ(stored(UsageTrackingService::pendingLogsFile), lines(everyRecord));
    }
    // A service made afresh keeps adding to what it loaded.
    UsageTrackingService reloaded(clock, UserDefaults::standard());
    ASSERT_TRUE(waitUntil([&] { return reloaded.historyLoaded(); }));
    track(reloaded, 500);
    const QList<TTSUsageLog> april = reloaded.exportUsageData();
    ASSERT_EQ(april.size(), 2);
    // The first record of the month comes from the file and equals the one tracked before
    // reloading.
    EXPECT_EQ(april.first(), everyRecord.last());
    EXPECT_EQ(stored(UsageTrackingService::logsFile), lines(april));
    // The pending store is the four earlier records plus only the newly tracked one.
    EXPECT_EQ(stored(UsageTrackingService::pendingLogsFile), lines(everyRecord + april.mid(1)));
}

} // namespace
