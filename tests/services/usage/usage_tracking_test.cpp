/*
 * Exercises the usage-tracking service against real store files and user defaults in an isolated
 * environment, with a hand-driven clock and a time zone three hours east of UTC. Each test builds
 * one or more services on the same defaults and clock, waits until the stored history has been
 * read, and records speech through the charge helpers or the note and record calls. It then
 * compares memory, the line-per-record store files, the stored monthly figures and the captured
 * console lines. Several tests drop a service without recording its notes, as a killed process
 * would, then start another to see what the next start recovers. Missing permissions, pipes,
 * dangling links and a size limit on the store paths check that stores which cannot be read or
 * filled are neither overwritten nor counted twice.
 */
#include "core/Clock.h"
#include "core/Graphemes.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "services/usage/EmailNotificationService.h"
#include "services/usage/TTSProviderCosts.h"
#include "services/usage/UsageLogStore.h"
#include "services/usage/UsageTrackingService.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/usage_helpers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <tuple>

namespace {

// Three hours east of UTC and no daylight saving: local midnight is not UTC
// midnight, so a month start taken in UTC shows.
const QByteArray timeZone = "<+03>-3";

// Builds a wall-clock time in the zone set in SetUp. It defaults to noon, so a day's record sits
// well clear of either midnight.
QDateTime local(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

// Every service a test builds shares this fixture's clock and defaults, so records dated by one
// service are read back by the next with the same time and settings.
class UsageTrackingTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // tzset makes the C library read TZ again; without it, local times built later would still
        // use the zone the process started in.
        setEnv("TZ", timeZone);
        tzset();
        // Clears that variable so no value from the outer environment reaches the services under
        // test.
        unsetEnv("LECTORIA_WEB_URL");
        AppState::shared(); // its own start-up lines come before the captured ones
    }
    void TearDown() override {
        IsolatedTest::TearDown();
        // Reads TZ again once the base teardown has run, so the C library's zone follows whatever
        // the environment holds then.
        tzset();
    }

    // One defaults object is shared by every service and helper in a test, so settings written by
    // one are seen by the next.
    UserDefaults& defaults() { return UserDefaults::standard(); }

    // The stores live in the folder of the defaults file; this joins that folder with a store's
    // file name.
    QString storePath(const QString& file) {
        return QFileInfo(defaults().filePath()).absolutePath() + '/' + file;
    }
    // What a store holds, read as the next start reads it.
    QList<TTSUsageLog> storedLogs(const QString& file) {
        // A fresh store object reads the file itself, so the result reflects the disk and not any
        // running service's memory.
        UsageLogStore store(storePath(file));
        return store
            .load<QList<TTSUsageLog>>(
                {}, [](const UsageLogStore::Loaded& loaded) { return loaded.logs; })
            .result();
    }
    // Waits for the stores to be read, as the service's views do.
    static bool historyRead(const UsageTrackingService& service) {
        // Polls with waitUntil; false means loading never finished within the wait, and each
        // caller turns that into a fatal assertion.
        return waitUntil([&service] { return service.historyLoaded(); });
    }
    // Deletes all three store files. QFile::remove just returns false for a file that is absent,
    // so this also works before any store exists.
    void removeStores() {
        QFile::remove(storePath(UsageTrackingService::logsFile));
        QFile::remove(storePath(UsageTrackingService::pendingLogsFile));
        QFile::remove(storePath(UsageTrackingService::paidSpeechFile));
    }
    // Gives nullopt when the key is absent or its bytes do not decode to stats, so a test can tell
    // missing figures from empty ones.
    std::optional<MonthlyUsageStats> storedStats() {
        const auto data = defaults().data(UsageTrackingService::statsKey);
        const auto object = data ? Coding::objectFrom(*data) : std::nullopt;
        return object ? MonthlyUsageStats::fromJson(*object) : std::nullopt;
    }
    // Records as earlier versions kept them, in the user defaults.
    void store(const QString& key, const QList<TTSUsageLog>& logs) {
        // Writes the encoded list under a settings key, in the form a migrating start reads.
        defaults().set(key, *TTSUsageLog::encodeList(logs));
    }

    // Starts at noon in the middle of a month; tests move it with set and advance.
    ManualClock clock{local(2026, 3, 15)};
    // One session id is reused for the charges in a test, so records can be matched to it.
    const QUuid session = QUuid::createUuid();
};

// One read-aloud run is checked end to end: the exact record, the aggregate, both signals, the
// stores, the app-state mirror and the console line, then a second service reading it all back.
TEST_F(UsageTrackingTest, OneReadAloudGivesTheExactRecordAndAggregate) {
    LogCapture log;
    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(historyRead(service));
    // The spies attach after the history is read, so each count of 1 below comes from the one
    // record alone.
    QSignalSpy characters(&service, &UsageTrackingService::currentMonthCharactersChanged);
    QSignalSpy stats(&service, &UsageTrackingService::monthlyStatsChanged);

    // As the read-aloud run records it: it names the model that spoke.
    UsageTrackingService::Charge read =
        GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::alloy);
    read.session = session;
    // 1000 characters at 0.015 per thousand make 1.5 cents. The record keeps the rate, but its
    // whole-cent total is 1, which is why the console line shows $0.0100.
    recordRun(service, read, 1000);

    const QList<TTSUsageLog> logs = service.exportUsageData();
    ASSERT_EQ(logs.size(), 1);
    // The id is random, so it is taken from the record itself; the unset optional fields stay
    // empty for a plain read-aloud.
    const TTSUsageLog expected{logs[0].id,   clock.now(),  "OpenAI",
                               "tts-1",      "alloy",      VoiceTier::premium,
                               1000,         0.015,        1,
                               "read_aloud", "unknown",    "linux",
                               std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, session,      std::nullopt};
    EXPECT_EQ(logs[0], expected);
    EXPECT_FALSE(logs[0].id.isNull());

    MonthlyUsageStats aggregate;
    aggregate.totalCharacters = 1000;
    aggregate.totalCostCents = 1;
    aggregate.ttsCallCount = 1;
    // The provider entry repeats the totals of 1000 characters, one call and one cent, plus the
    // rate. The tier and feature entries have no rate, and the source entry only counts calls.
    aggregate.byProvider.insert("OpenAI", {1000, 1, 1, 0.015});
    aggregate.byVoiceTier.insert("premium", {1000, 1, 1});
    aggregate.byFeature.insert("read_aloud", {1000, 1, 1});
    aggregate.bySource.insert("unknown", {1});
    EXPECT_EQ(service.monthlyStats(), aggregate);
    EXPECT_EQ(service.currentMonthCharacters(), 1000);
    EXPECT_EQ(characters.count(), 1);
    EXPECT_EQ(stats.count(), 1);

    // Stored, and mirrored into the application state.
    service.waitForStores();
    EXPECT_EQ(storedLogs(UsageTrackingService::logsFile), logs);
    // A new record goes to both the month's store and the pending store.
    EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile), logs);
    EXPECT_EQ(storedStats(), aggregate);
    EXPECT_EQ(AppState::shared().currentMonthCharacters(), 1000);
    EXPECT_EQ(AppState::shared().usageSyncStatus(), "Idle");
    EXPECT_TRUE(log.hasConsoleLine(
        "📊 Tracked TTS: 1000 chars | Provider: OpenAI | Model: tts-1 | Voice: alloy | Tier: "
        "Premium | Feature: read_aloud | Source: unknown | Cost: $0.0100 | Duration: 0ms"));

    // A second service reads the same month back.
    UsageTrackingService reloaded(clock, defaults());
    ASSERT_TRUE(historyRead(reloaded));
    EXPECT_EQ(reloaded.exportUsageData(), logs);
    EXPECT_EQ(reloaded.monthlyStats(), aggregate);
    EXPECT_EQ(reloaded.currentMonthCharacters(), 1000);
}

// One row per kind of paid run: how to record it, the record expected, the three kind counters it
// should move and the console line it should print.
struct KindCase {
    const char* name;
    std::function<void(UsageTrackingService&, const QUuid&)> track;
    TTSUsageLog expected; // id, timestamp and session are filled in
    // Expected readSummaryCount, podcastCount and qaInteractionCount after the one record.
    qint64 summaries, podcasts, questions;
    const char* line;
};

TEST_F(UsageTrackingTest, EachKindOfRecordRaisesItsOwnCount) {
    // Builds the part of the expected record common to every kind. The loop fills in the id,
    // timestamp and session from the actual record.
    const auto base = [](const char* feature, qint64 characters, qint64 cents, VoiceTier tier) {
        TTSUsageLog log = recordAt({}, feature, characters);
        log.totalCostCents = cents;
        log.voiceTier = tier;
        log.platform = QStringLiteral("linux");
        return log;
    };
    // 2000 characters at 0.015 per thousand make exactly 3 cents.
    TTSUsageLog summary = base("read_summary", 2000, 3, VoiceTier::premium);
    summary.voiceName = "nova";
    // Spoken with "tts-1", a podcast is a standard-tier record at that price.
    TTSUsageLog podcast = base("podcast", 11000, 16, VoiceTier::standard);
    // The script length is kept as text metadata. 11000 spoken characters at 0.015 per thousand
    // make 16.5 cents, held as 16.
    podcast.metadata = QMap<QString, QString>{{"script_length", "2000"}};
    // The family emoji is one character: "Why? 👨‍👩‍👧" counts 6.
    TTSUsageLog answer = base("qa", 1000, 1, VoiceTier::standard);
    // 994 answer characters plus the 6 of the question give the 1000 the record counts: 1.5 cents,
    // held as 1.
    answer.metadata = QMap<QString, QString>{{"question_length", "6"}, {"answer_length", "994"}};

    const KindCase cases[] = {
        {"summary",
         [](UsageTrackingService& s, const QUuid& id) {
             auto charge =
                 GenerationPipeline::speechLedger(UsageFeature::readSummary, TTSVoice::nova);
             charge.session = id;
             recordRun(s, charge, 2000);
         },
         summary, 1, 0, 0,
         "📊 Tracked TTS: 2000 chars | Provider: OpenAI | Model: tts-1 | Voice: nova | Tier: "
         "Premium | Feature: read_summary | Source: unknown | Cost: $0.0300 | Duration: 0ms"},
        {"podcast",
         [](UsageTrackingService& s, const QUuid& id) {
             auto charge = GenerationPipeline::podcastLedger(2000);
             charge.session = id;
             recordRun(s, charge, 11000);
         },
         podcast, 0, 1, 0,
         "📊 Tracked Podcast: 11000 chars | Script: 2000 | Provider: OpenAI | Model: tts-1 | "
         "Voice: N/A | Cost: $0.1600"},
        {"question",
         [](UsageTrackingService& s, const QUuid& id) {
             auto charge =
                 GenerationPipeline::answerLedger(QString::fromUtf8("Why? 👨‍👩‍👧"));
             charge.session = id;
             recordRun(s, charge, 994);
         },
         answer, 0, 0, 1,
         "📊 Tracked Q&A: 1000 chars | Q: 6 | A: 994 | Provider: OpenAI | Model: tts-1 | Cost: "
         "$0.0100"},
    };
    // Each case starts with no stores and no stored figures, so the counts below come from its own
    // single record.
    for (const KindCase& c : cases) {
        SCOPED_TRACE(c.name);
        removeStores();
        defaults().remove(UsageTrackingService::statsKey);
        LogCapture log;
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(historyRead(service));
        c.track(service, session);

        ASSERT_EQ(service.exportUsageData().size(), 1);
        TTSUsageLog expected = c.expected;
        const TTSUsageLog actual = service.exportUsageData().first();
        // The id, timestamp and session cannot be known ahead, so they are copied in before the
        // whole record is compared.
        expected.id = actual.id;
        expected.timestamp = clock.now();
        expected.sessionId = session;
        EXPECT_EQ(actual, expected);

        const MonthlyUsageStats stats = service.monthlyStats();
        EXPECT_EQ(stats.readSummaryCount, c.summaries);
        EXPECT_EQ(stats.podcastCount, c.podcasts);
        EXPECT_EQ(stats.qaInteractionCount, c.questions);
        EXPECT_EQ(stats.ttsCallCount, 1);
        // The feature entry holds that same record's characters, one call and its cents.
        EXPECT_EQ(
            stats.byFeature.value(expected.feature),
            (MonthlyUsageStats::FeatureStats{expected.characterCount, 1, expected.totalCostCents}));
        // Only the record's own tier appears, so the summary lands under premium and the other two
        // kinds under standard.
        EXPECT_EQ(stats.byVoiceTier.keys(), QStringList{rawValue(expected.voiceTier)});
        // On failure, the streamed console lines show what was printed instead.
        EXPECT_TRUE(log.hasConsoleLine(QString::fromUtf8(c.line)))
            << log.consoleLines().join('\n').toStdString();
    }
}

// Charges that name no model leave it out of both the record and its JSON, and are priced without
// it.
TEST_F(UsageTrackingTest, ARecordWhoseCallerNamesNoModelLeavesItOut) {
    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(historyRead(service));
    // The capture starts after the history is read, so only the lines of these two records are
    // searched.
    LogCapture log;
    UsageTrackingService::Charge speech =
        GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::alloy);
    speech.provider = "Google";
    speech.modelName = std::nullopt;
    speech.voiceName = std::nullopt;
    speech.voiceTier = VoiceTier::standard;
    recordRun(service, speech, 1000);
    // The podcast keeps the ledger's provider and voice but drops its model.
    UsageTrackingService::Charge podcast = GenerationPipeline::podcastLedger(900);
    podcast.modelName = std::nullopt;
    recordRun(service, podcast, 1000);
    const QList<TTSUsageLog> logs = service.exportUsageData();
    ASSERT_EQ(logs.size(), 2);
    for (const TTSUsageLog& record : logs) {
        SCOPED_TRACE(record.feature.toStdString());
        EXPECT_FALSE(record.modelName);
        const std::optional<QJsonObject> json = record.toJson();
        ASSERT_TRUE(json);
        EXPECT_FALSE(json->contains("modelName"));
    }
    // Priced by tier, as a model it does not name would not be.
    EXPECT_EQ(logs[0].costPerKChars,
              TTSProviderCosts::costPerKChars("Google", std::nullopt, VoiceTier::standard));
    // Without a model, the podcast is recorded as premium at 0.030 per thousand. 1000 characters
    // then cost 3 cents, the $0.0300 of the console line.
    EXPECT_EQ(logs[1].voiceTier, VoiceTier::premium);
    EXPECT_EQ(logs[1].costPerKChars, 0.030);
    EXPECT_TRUE(log.hasConsoleLine(
        "📊 Tracked Podcast: 1000 chars | Script: 900 | Provider: OpenAI | Model: N/A | "
        "Voice: N/A | Cost: $0.0300"))
        << log.consoleLines().join('\n').toStdString();
}

// A named model is kept as given and its rate is used: 1000 characters at 0.004 per thousand is
// 0.4 of a cent, held as 0.
TEST_F(UsageTrackingTest, ANamedModelIsRecordedAndPricedAsNamed) {
    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(historyRead(service));
    UsageTrackingService::Charge speech =
        GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::alloy);
    speech.provider = "Google";
    speech.modelName = "studio";
    speech.voiceName = std::nullopt;
    speech.voiceTier = VoiceTier::standard;
    recordRun(service, speech, 1000);
    const TTSUsageLog log = service.exportUsageData().first();
    EXPECT_EQ(log.modelName, "studio");
    EXPECT_EQ(log.costPerKChars, 0.004);
    EXPECT_EQ(log.totalCostCents, 0);
    // No run measures its durations.
    EXPECT_FALSE(log.generationDurationMs);
    EXPECT_FALSE(log.timeToFirstByteMs);
    EXPECT_FALSE(log.audioDurationMs);
    EXPECT_FALSE(log.throughputCharsPerSec);
    EXPECT_FALSE(log.voiceName);
}

// The stored records straddle the month start. Those from the first local instant onward are kept
// in the month store, the figures and the mirror, while the pending store keeps all four.
TEST_F(UsageTrackingTest, StartUpInANewMonthKeepsOnlyTheMonthsRecords) {
    const QList<TTSUsageLog> stored{
        recordAt(local(2026, 2, 28, 23, 59, 59), "read_aloud", 700), // a second too early
        recordAt(local(2026, 3, 1, 0, 0, 0), "podcast", 1000),       // the month's first instant
        recordAt(local(2026, 3, 2), "qa", 300),
        recordAt(local(2026, 3, 3), "read_summary", 50),
    };
    // All three inputs come from the settings, as earlier versions wrote them. The stored figures
    // still count the previous month's record, so they must be made again.
    store(UsageTrackingService::logsKey, stored);
    store(UsageTrackingService::pendingLogsKey, stored);
    defaults().set(UsageTrackingService::statsKey,
                   QJsonDocument(*MonthlyUsageStats::rebuilt(stored).toJson()).toJson());

    LogCapture log;
    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(historyRead(service));
    service.waitForStores();

    // The last three records: 1000 + 300 + 50 = 1350 characters, one podcast, one question and one
    // summary.
    const QList<TTSUsageLog> kept = stored.mid(1);
    EXPECT_EQ(service.exportUsageData(), kept);
    EXPECT_EQ(storedLogs(UsageTrackingService::logsFile), kept);
    const MonthlyUsageStats stats = service.monthlyStats();
    EXPECT_EQ(stats, MonthlyUsageStats::rebuilt(kept));
    EXPECT_EQ(stats.podcastCount, 1);
    EXPECT_EQ(stats.qaInteractionCount, 1);
    EXPECT_EQ(stats.readSummaryCount, 1);
    EXPECT_EQ(stats.ttsCallCount, 3);
    EXPECT_EQ(storedStats(), stats);
    EXPECT_EQ(service.currentMonthCharacters(), 1350);
    EXPECT_EQ(AppState::shared().currentMonthCharacters(), 1350);
    // The pending store is not cut by month: it keeps every record that was moved.
    EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile), stored);
    // The exact order shows both moves happen before the month check, and the usage line comes
    // last.
    EXPECT_EQ(log.consoleLines(),
              QStringList({"ℹ️ Moving 4 usage records from the settings to " +
                               storePath(UsageTrackingService::logsFile),
                           "ℹ️ Moving 4 usage records from the settings to " +
                               storePath(UsageTrackingService::pendingLogsFile),
                           "📊 New month detected, archiving previous month's data",
                           "📊 Current month usage: 1350"}));
}

// The month changes between two calls on a live service. Whichever call comes first in the new
// month must archive the old one.
TEST_F(UsageTrackingTest, TheMonthRollsOverWhileRunning) {
    const struct {
        const char* name;
        std::function<void(UsageTrackingService&)> notice; // what happens first in March
        qint64 calls;
    } cases[] = {
        {"reading the figures", [](UsageTrackingService& s) { s.monthlyStats(); }, 0},
        {"reading the characters", [](UsageTrackingService& s) { s.currentMonthCharacters(); }, 0},
        {"adding a record",
         [](UsageTrackingService& s) { recordRun(s, GenerationPipeline::answerLedger("q"), 1); },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears every setting, stored figures included, so each case starts like a first run.
        for (const QString& key : defaults().allKeys()) {
            defaults().remove(key);
        }
        removeStores();
        // One second before the month ends, so the two records below belong to the old month.
        clock.set(local(2026, 2, 28, 23, 59, 59));
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(historyRead(service));
        recordRead(service, 500);
        recordRun(service, GenerationPipeline::podcastLedger(800), 800);
        // 500 + 800 = 1300 characters in the old month, mirrored in the app state before the clock
        // moves.
        ASSERT_EQ(AppState::shared().currentMonthCharacters(), 1300);

        // The first instant of the next month in local time, three hours before UTC midnight.
        clock.set(local(2026, 3, 1, 0, 0, 0));
        LogCapture log;
        // The notice call is the first to see the new month, so its line comes first in the
        // capture.
        c.notice(service);

        EXPECT_EQ(log.consoleLines().first(),
                  "📊 New month detected, archiving previous month's data");
        EXPECT_EQ(service.monthlyStats().ttsCallCount, c.calls);
        EXPECT_EQ(service.monthlyStats().podcastCount, 0);
        EXPECT_EQ(service.exportUsageData().size(), c.calls);
        // An answer charge for the one-character question plus one spoken character counts 2. The
        // new month therefore holds 2 per added record, and 0 when none is added.
        EXPECT_EQ(service.currentMonthCharacters(), 2 * c.calls);
        EXPECT_EQ(AppState::shared().currentMonthCharacters(), 2 * c.calls);
        service.waitForStores();
        EXPECT_EQ(storedLogs(UsageTrackingService::logsFile).size(), c.calls);
        // The pending store keeps the two old-month records plus any new one.
        EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile).size(), 2 + c.calls);
        EXPECT_EQ(storedStats(), service.monthlyStats());
    }
}

// Each broken input costs only what it spoils. Bad figures are rebuilt from the records, a record
// missing a field is dropped alone, and unreadable records leave an empty month.
TEST_F(UsageTrackingTest, CorruptStoresCostOnlyWhatIsBroken) {
    const QList<TTSUsageLog> month{recordAt(local(2026, 3, 2), "read_aloud", 1000),
                                   recordAt(local(2026, 3, 3), "podcast", 2000)};
    // Removing one field from the first record makes just that entry unreadable, while the array
    // stays valid JSON.
    QJsonObject noPlatform = *month[0].toJson();
    noPlatform.remove("platform");
    const QByteArray oneBad =
        QJsonDocument(QJsonArray{noPlatform, *month[1].toJson()}).toJson(QJsonDocument::Compact);
    const QByteArray rebuiltStats =
        QJsonDocument(*MonthlyUsageStats::rebuilt(month).toJson()).toJson();

    // A nullopt stats entry is left out of the settings. The third case is valid JSON lacking the
    // other fields, and it too ends in figures rebuilt from the records.
    const struct {
        const char* name;
        std::optional<QByteArray> stats; // none: missing
        QByteArray logs;
        QList<TTSUsageLog> keptLogs;
        MonthlyUsageStats expectedStats;
    } cases[] = {
        {"aggregate missing", std::nullopt, *TTSUsageLog::encodeList(month), month,
         MonthlyUsageStats::rebuilt(month)},
        {"aggregate not JSON", QByteArray("{{{"), *TTSUsageLog::encodeList(month), month,
         MonthlyUsageStats::rebuilt(month)},
        {"aggregate without a key", QByteArray(R"({"totalCharacters":5})"),
         *TTSUsageLog::encodeList(month), month, MonthlyUsageStats::rebuilt(month)},
        // The figures follow the records that are left.
        {"one record without its platform", rebuiltStats, oneBad, month.mid(1),
         MonthlyUsageStats::rebuilt(month.mid(1))},
        {"records not JSON", rebuiltStats, QByteArray("garbage"), {}, MonthlyUsageStats()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults().remove(UsageTrackingService::statsKey);
        if (c.stats) {
            defaults().set(UsageTrackingService::statsKey, *c.stats);
        }
        removeStores();
        defaults().set(UsageTrackingService::logsKey, c.logs);
        // The pending records are unreadable in every case, so after the next record the pending
        // store holds just that one.
        defaults().set(UsageTrackingService::pendingLogsKey, QByteArray("[not json"));

        LogCapture log;
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(historyRead(service));
        EXPECT_EQ(service.exportUsageData(), c.keptLogs);
        EXPECT_EQ(service.monthlyStats(), c.expectedStats);
        // Sums the kept records: 3000 when both survive, 2000 when only the podcast does, 0 when
        // none do.
        qint64 characters = 0;
        for (const TTSUsageLog& kept : c.keptLogs) {
            characters += kept.characterCount;
        }
        EXPECT_EQ(service.currentMonthCharacters(), characters);
        // One line with that mark is printed at start-up, so no month-change line appears for any
        // broken input.
        EXPECT_EQ(log.consoleLines().filter("📊"),
                  QStringList{"📊 Current month usage: " + QString::number(characters)});

        // The next record overwrites every store with what survived.
        recordRead(service, 5);
        service.waitForStores();
        EXPECT_EQ(storedLogs(UsageTrackingService::logsFile).size(), c.keptLogs.size() + 1);
        EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile).size(), 1);
        EXPECT_EQ(storedStats(), service.monthlyStats());
        EXPECT_EQ(storedStats()->ttsCallCount, c.expectedStats.ttsCallCount + 1);
    }
}

// Recording usage with a linked address makes the e-mail service and hands it that address. With
// none set, the service is not made; an empty address makes it but leaves nothing pending.
TEST_F(UsageTrackingTest, ALinkedEmailRestartsTheUsagePing) {
    const struct {
        const char* name;
        std::optional<QString> email;
        bool serviceMade;
        std::optional<QString> pending;
    } cases[] = {
        {"no e-mail", std::nullopt, false, std::nullopt},
        {"an empty e-mail", QString(""), true, std::nullopt},
        {"an e-mail", QString("reader@example.com"), true, QString("reader@example.com")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Destroying the singletons first means the existence check below reflects only what this
        // case's record made.
        Singletons::destroyAll();
        if (c.email) {
            defaults().set("userEmail", *c.email);
        } else {
            defaults().remove("userEmail");
        }
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(historyRead(service));
        recordRead(service, 5);
        ASSERT_EQ(Singletons::exists<EmailNotificationService>(), c.serviceMade);
        if (c.serviceMade) {
            EXPECT_EQ(EmailNotificationService::shared().pendingActivityEmail(), c.pending);
        }
    }
}

// Gives an empty array both for an empty file and for one that cannot be opened.
QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the open succeeds and every byte is written.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Gives 0 when stat fails, so a missing file reads as inode 0.
ino_t inodeOf(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// A new record is appended to each store, beside the settings: the history
// already there is neither rewritten nor kept in the settings.
TEST_F(UsageTrackingTest, ARecordIsAppendedWithoutWritingTheHistoryAgain) {
    // Fourteen days of fifty records each, 700 in all, so a rewrite of the history would show in
    // the bytes.
    QList<TTSUsageLog> history;
    for (int day = 1; day <= 14; ++day) {
        for (int i = 0; i < 50; ++i) {
            history.append(recordAt(local(2026, 3, day, 8, i), "read_aloud", 100 + i));
        }
    }
    store(UsageTrackingService::logsKey, history);
    store(UsageTrackingService::pendingLogsKey, history);
    { UsageTrackingService moved(clock, defaults()); }
    const QString month = storePath(UsageTrackingService::logsFile);
    const QString pending = storePath(UsageTrackingService::pendingLogsFile);
    const QByteArray monthBefore = readFile(month);
    const QByteArray pendingBefore = readFile(pending);
    // The inode tells an append in place from a new file renamed over the old path.
    const ino_t monthInode = inodeOf(month);
    const ino_t pendingInode = inodeOf(pending);

    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(historyRead(service));
    recordRead(service, 5);
    service.waitForStores();
    const TTSUsageLog added = service.exportUsageData().last();
    // Each store must be its old bytes unchanged, followed by exactly the new record's compact
    // JSON and one newline.
    for (const auto& [path, before, inode] :
         {std::tuple{month, monthBefore, monthInode}, {pending, pendingBefore, pendingInode}}) {
        SCOPED_TRACE(path.toStdString());
        const QByteArray after = readFile(path);
        EXPECT_EQ(inodeOf(path), inode) << "the store was replaced";
        EXPECT_TRUE(after.startsWith(before));
        EXPECT_EQ(after.mid(before.size()), *added.toCompactJson() + '\n');
    }
    EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile).size(), history.size() + 1);
    // Flushes the settings to their file, so the raw search sees what a later start would read.
    defaults().synchronize();
    EXPECT_FALSE(readFile(defaults().filePath()).contains("ttsUsageLogs"));
    EXPECT_FALSE(readFile(defaults().filePath()).contains("pendingTTSUsageLogs"));
}

// Records that an earlier version kept in the settings move to the stores
// once: kept there again (an older version ran meanwhile) they are not
// doubled, and only those the stores lack are added.
TEST_F(UsageTrackingTest, RecordsInTheSettingsMoveToTheStoresOnce) {
    // Two records in the settings move on the first start and leave the settings once they are
    // stored.
    const QList<TTSUsageLog> earlier{recordAt(local(2026, 3, 2), "read_aloud", 100),
                                     recordAt(local(2026, 3, 3), "podcast", 200)};
    store(UsageTrackingService::logsKey, earlier);
    store(UsageTrackingService::pendingLogsKey, earlier);
    {
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(historyRead(service));
        EXPECT_EQ(service.exportUsageData(), earlier);
        service.waitForStores();
        EXPECT_FALSE(defaults().contains(UsageTrackingService::logsKey));
        EXPECT_FALSE(defaults().contains(UsageTrackingService::pendingLogsKey));
    }
    // The settings get the same two again plus a third, as an older version running in between
    // would leave them.
    const QList<TTSUsageLog> again = earlier + QList{recordAt(local(2026, 3, 4), "qa", 300)};
    store(UsageTrackingService::logsKey, again);
    store(UsageTrackingService::pendingLogsKey, again);
    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(historyRead(service));
    EXPECT_EQ(service.exportUsageData().size(), 3);
    // 100 + 200 + 300 = 600: the two repeated records are not counted again.
    EXPECT_EQ(service.currentMonthCharacters(), 600);
    service.waitForStores();
    for (const QString& file :
         {UsageTrackingService::logsFile, UsageTrackingService::pendingLogsFile}) {
        QList<TTSUsageLog> stored = storedLogs(file);
        // Sorted by timestamp, so the comparison does not depend on where the added record was
        // placed.
        std::sort(stored.begin(), stored.end(), [](const TTSUsageLog& a, const TTSUsageLog& b) {
            return a.timestamp < b.timestamp;
        });
        EXPECT_EQ(stored, again) << file.toStdString();
    }
    EXPECT_FALSE(defaults().contains(UsageTrackingService::logsKey));
}

// A store cut short by a killed process, or with a line that is no record,
// keeps its whole records and a copy of itself; later records follow as
// whole lines.
TEST_F(UsageTrackingTest, ADamagedStoreKeepsItsWholeRecordsAndACopy) {
    const QList<TTSUsageLog> whole{recordAt(local(2026, 3, 2), "read_aloud", 100),
                                   recordAt(local(2026, 3, 3), "read_aloud", 200)};
    QByteArray lines;
    for (const TTSUsageLog& log : whole) {
        lines += *log.toCompactJson() + '\n';
    }
    // A third record's line, used by half so the store ends in the middle of a record.
    const QByteArray third = *recordAt(local(2026, 3, 4), "qa", 300).toCompactJson();
    // The first case ends with half a line and no newline. The second puts a line holding only an
    // id between the two whole records.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"cut short", lines + third.left(third.size() / 2)},
        {"a line that is no record", lines.left(lines.indexOf('\n') + 1) + "{\"id\": 1}\n" +
                                         lines.mid(lines.indexOf('\n') + 1)},
    };
    const QString path = storePath(UsageTrackingService::logsFile);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store folder is removed and made again, so no damaged copy from the previous case is
        // counted.
        QDir(QFileInfo(path).absolutePath()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ASSERT_TRUE(writeFile(path, c.bytes));
        LogCapture log;
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(historyRead(service));
        EXPECT_EQ(service.exportUsageData(), whole);
        recordRead(service, 5);
        service.waitForStores();
        const QStringList kept = QDir(QFileInfo(path).absolutePath())
                                     .entryList({UsageTrackingService::logsFile + ".damaged-*"});
        ASSERT_EQ(kept.size(), 1);
        // The copy holds the damaged bytes as they were before the start.
        EXPECT_EQ(readFile(QFileInfo(path).absolutePath() + '/' + kept.first()), c.bytes);
        EXPECT_TRUE(log.hasConsoleLine("⚠️ Skipped 1 usage records of \"ttsUsageLogs.jsonl\" "
                                       "that cannot be read; kept a copy as " +
                                       QFileInfo(path).absolutePath() + '/' + kept.first()));
        // The store is rewritten as its whole lines only, then the new record, so the broken or
        // partial line is gone.
        EXPECT_EQ(readFile(path), lines + *service.exportUsageData().last().toCompactJson() + '\n');
    }
}

// A full disk: no part of a record's line stays; the record is written
// whole with the next one once there is room.
TEST_F(UsageTrackingTest, AFullDiskLeavesNoPartOfARecord) {
    UsageTrackingService service(clock, defaults());
    ASSERT_TRUE(historyRead(service));
    const auto track = [&] {
        recordRead(service, 5);
        service.waitForStores();
    };
    track();
    const QString path = storePath(UsageTrackingService::pendingLogsFile);
    const QByteArray before = readFile(path);
    {
        // The limit lets the file grow by 20 bytes, less than a record's line, so the second
        // record's append cannot finish while the limit holds.
        FileSizeLimit fullDisk(before.size() + 20);
        track();
    }
    // No part of the refused line is left behind once the limit is lifted.
    EXPECT_EQ(readFile(path), before);
    // The third record brings the refused one with it, so both stores match the three records in
    // memory.
    track();
    EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile), service.exportUsageData());
    EXPECT_EQ(storedLogs(UsageTrackingService::logsFile), service.exportUsageData());
    EXPECT_EQ(service.exportUsageData().size(), 3);
}

// A store that cannot be read is never written: the records of the session
// are kept in memory and counted.
TEST_F(UsageTrackingTest, AStoreThatCannotBeReadIsNeverWritten) {
    // A file without permission and a pipe in the store's place both leave the month's store
    // unreadable.
    for (const StoreFault fault : {StoreFault::noPermission, StoreFault::pipe}) {
        SCOPED_TRACE(nameOf(fault));
        removeStores();
        const QString path = storePath(UsageTrackingService::logsFile);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        const QByteArray stored = *recordAt(local(2026, 3, 2), "qa", 100).toCompactJson() + '\n';
        ASSERT_TRUE(writeFile(path, stored));
        ModesBind modes;
        ASSERT_TRUE(makeUnreadable(path, fault));
        LogCapture log;
        {
            UsageTrackingService service(clock, defaults());
            ASSERT_TRUE(historyRead(service));
            // The new record lives in memory only: one record and 5 characters, not the stored
            // 100.
            recordRead(service, 5);
            EXPECT_EQ(service.exportUsageData().size(), 1);
            EXPECT_EQ(service.currentMonthCharacters(), 5);
        }
        // The fault is still in place once the service is gone. For the permission case, the
        // file's bytes are also unchanged.
        EXPECT_TRUE(faultStays(path, fault));
        if (fault == StoreFault::noPermission) {
            EXPECT_EQ(bytesOf(path), stored);
        }
        // The error is printed once, not for each write the service skips.
        EXPECT_EQ(
            log.consoleLines().filter("❌ The usage records " + path + " cannot be read (").size(),
            1);
        // The pending store is a separate file and still takes the new record.
        EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile).size(), 1);
    }
}

} // namespace

namespace {

// Records an earlier version kept in the settings leave them only for a
// store that holds them: not for one that cannot be written, and at once
// when the store has them already.
TEST_F(UsageTrackingTest, RecordsLeaveTheSettingsOnlyForAStoreThatHoldsThem) {
    // Order matters. Each case writes the same settings record again; the second case moves it
    // into the empty store, and the third finds it already there.
    const QList<TTSUsageLog> earlier{recordAt(local(2026, 3, 2), "read_aloud", 100)};
    const QString path = storePath(UsageTrackingService::logsFile);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    // An empty store file exists before any case, so only its mode decides whether it can be read.
    ASSERT_TRUE(writeFile(path, {}));
    const struct {
        const char* name;
        bool storeReadable;
        bool keptInSettings;
    } cases[] = {
        {"a store that cannot be read", false, true},
        {"a store that takes them", true, false},
        {"a store that holds them already", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(UsageTrackingService::logsKey, earlier);
        ModesBind modes;
        // Mode 0 refuses reading and writing; 0600 gives the owner both.
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.storeReadable ? 0600 : 0), 0);
        {
            UsageTrackingService service(clock, defaults());
            ASSERT_TRUE(historyRead(service));
            EXPECT_EQ(service.exportUsageData(), earlier);
        }
        EXPECT_EQ(defaults().contains(UsageTrackingService::logsKey), c.keptInSettings);
    }
    // Across the three cases, the store gains the record exactly once.
    EXPECT_EQ(storedLogs(UsageTrackingService::logsFile), earlier);
}

} // namespace

// A run asked to be recorded again while its record is being written (the
// quit comes as its run ends) is recorded once.
TEST_F(UsageTrackingTest, ARunIsRecordedOnceThoughAskedAgainWhileItsRecordIsWritten) {
    // notePaid sums the run's speech and recordPaid turns it into a record. recordAllPaid, as at
    // quit, and a second recordPaid must then find nothing left for that session.
    UsageTrackingService usage(clock, defaults());
    ASSERT_TRUE(historyRead(usage));
    UsageTrackingService::Charge read;
    read.session = QUuid::createUuid();
    read.feature = UsageFeature::readAloud;
    read.provider = QStringLiteral("OpenAI");
    read.modelName = QStringLiteral("tts-1");
    read.voiceName = QStringLiteral("nova");
    read.requestSource = QStringLiteral("unknown");
    usage.notePaid(read, 4000);
    usage.recordPaid(read.session);
    usage.recordAllPaid();
    usage.recordPaid(read.session);
    usage.waitForStores();
    // One record of the 4000 noted characters, both in memory and in the month store.
    ASSERT_EQ(usage.exportUsageData().size(), 1);
    EXPECT_EQ(usage.exportUsageData().first().characterCount, 4000);
    EXPECT_EQ(storedLogs(UsageTrackingService::logsFile).size(), 1);
}

// A run's paid speech is noted on disk as each answer comes, and recorded
// in one record when the run is done. A process killed in between leaves
// the notes: the next start records each run of them once, dated by its
// last answer; one whose record was stored before the kill is not recorded
// again; a start after that records nothing more. Lengths count what the
// user sees, beyond ASCII too.
TEST_F(UsageTrackingTest, PaidSpeechNotedBeforeAKillIsRecordedOnceAtTheNextStart) {
    // The question and script hold accented letters and multi-code-point emoji, so their grapheme
    // counts differ from their code-unit counts.
    const QString question = QStringLiteral("Pourquoi le ciel est-il bleu ? 🌍");
    const QString script =
        QStringLiteral("HÔTE : Bienvenue. 👩‍👩‍👧 INVITÉE : Bonjour.");
    // Builds a charge for a fresh session; each run below gets its own id, so its record can be
    // found by session.
    const auto charge = [](const QString& feature) {
        UsageTrackingService::Charge charge;
        charge.session = QUuid::createUuid();
        charge.feature = feature;
        charge.provider = QStringLiteral("OpenAI");
        charge.modelName = QStringLiteral("tts-1");
        charge.requestSource = QStringLiteral("unknown");
        return charge;
    };
    UsageTrackingService::Charge read = charge(UsageFeature::readAloud);
    read.voiceName = QStringLiteral("nova");
    UsageTrackingService::Charge podcast = charge(UsageFeature::podcast);
    podcast.scriptLength = Graphemes::count(script);
    UsageTrackingService::Charge answer = charge(UsageFeature::qa);
    answer.questionLength = Graphemes::count(question);
    // The killed service writes this run's record before it goes, while the run's notes are put
    // back to look unrecorded.
    UsageTrackingService::Charge recorded = charge(UsageFeature::readSummary);
    const QString answerText = QStringLiteral("Parce que la lumière bleue se diffuse. ☀️");
    QByteArray journal;
    {
        UsageTrackingService killed(clock, defaults());
        ASSERT_TRUE(historyRead(killed));
        // The read run is noted twice, with the clock moved in between, so its record must sum
        // 4000 + 2500 and take the later time.
        killed.notePaid(read, 4000);
        killed.notePaid(podcast, Graphemes::count(script));
        clock.advance(60'000);
        killed.notePaid(read, 2500);
        killed.notePaid(answer, Graphemes::count(answerText));
        // One whose record was stored before its notes could go.
        killed.notePaid(recorded, 700);
        killed.waitForStores();
        // Five notes on disk and none recorded yet.
        EXPECT_EQ(storedLogs(UsageTrackingService::paidSpeechFile).size(), 5);
        EXPECT_TRUE(killed.exportUsageData().isEmpty()) << "recorded before the runs were done";
        QFile file(storePath(UsageTrackingService::paidSpeechFile));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The notes file is copied here, before the recorded run's notes can be removed.
        journal = file.readAll();
        killed.recordPaid(recorded.session);
        killed.waitForStores();
        // Killed: nothing else is recorded, and the notes are as they were.
    }
    {
        // Writing the copy back leaves the notes as they were before the recorded run's record, as
        // a kill right after storing that record would.
        QFile file(storePath(UsageTrackingService::paidSpeechFile));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(journal), journal.size());
    }
    // The time of the last notes, kept before the clock moves on, so a record dated by the next
    // start would differ from it.
    const QDateTime answered = clock.now();
    clock.advance(3600'000);

    LogCapture log;
    {
        UsageTrackingService next(clock, defaults());
        ASSERT_TRUE(historyRead(next));
        const QList<TTSUsageLog> logs = next.exportUsageData();
        // Three runs from the notes, plus the one already recorded.
        ASSERT_EQ(logs.size(), 4) << "each run once";
        const auto of = [&logs](const UsageTrackingService::Charge& run) {
            const auto found = std::find_if(logs.cbegin(), logs.cend(), [&run](const auto& log) {
                return log.sessionId == run.session;
            });
            return found == logs.cend() ? std::optional<TTSUsageLog>() : *found;
        };
        const auto readRecord = of(read);
        ASSERT_TRUE(readRecord);
        EXPECT_EQ(readRecord->characterCount, 6500);
        // Priced once from the 6500 characters at the read's rate, in a single record.
        EXPECT_EQ(readRecord->totalCostCents, TTSProviderCosts::costCents(6500, 0.015));
        EXPECT_EQ(readRecord->voiceName, QStringLiteral("nova"));
        EXPECT_EQ(readRecord->feature, "read_aloud");
        EXPECT_EQ(readRecord->timestamp, answered) << "dated by its last answer";
        const auto podcastRecord = of(podcast);
        ASSERT_TRUE(podcastRecord);
        EXPECT_EQ(podcastRecord->characterCount, Graphemes::count(script));
        ASSERT_TRUE(podcastRecord->metadata);
        EXPECT_EQ(podcastRecord->metadata->value("script_length"),
                  QString::number(Graphemes::count(script)));
        const auto answerRecord = of(answer);
        ASSERT_TRUE(answerRecord);
        // The answer's characters are the question's graphemes plus the answer's, each also kept
        // as metadata.
        EXPECT_EQ(answerRecord->characterCount,
                  Graphemes::count(question) + Graphemes::count(answerText));
        ASSERT_TRUE(answerRecord->metadata);
        EXPECT_EQ(answerRecord->metadata->value("question_length"),
                  QString::number(Graphemes::count(question)));
        EXPECT_EQ(answerRecord->metadata->value("answer_length"),
                  QString::number(Graphemes::count(answerText)));
        EXPECT_EQ(next.monthlyStats().podcastCount, 1);
        EXPECT_EQ(next.monthlyStats().qaInteractionCount, 1);
        EXPECT_TRUE(
            log.hasConsoleLine("📊 Recorded the speech of 3 runs that an earlier session paid for"));
        // Polls because the notes are removed after the records are written; it repeats until the
        // notes file reads empty.
        ASSERT_TRUE(waitUntil([&] {
            next.waitForStores();
            return storedLogs(UsageTrackingService::paidSpeechFile).isEmpty();
        })) << "the notes stay once recorded";
    }
    // A further start finds no notes and the same four records.
    UsageTrackingService after(clock, defaults());
    ASSERT_TRUE(historyRead(after));
    EXPECT_EQ(after.exportUsageData().size(), 4);
}

// A kill can leave a run's record in one store and not the other, or in
// both with its notes still there. The next start finishes it from
// whichever store holds it (the same record, not a new one), never adds it
// twice, and makes the figures again from the month's records when they
// count otherwise (here: the run twice).
TEST_F(UsageTrackingTest, ARunLeftHalfRecordedIsFinishedOnceFromTheStoreThatHoldsIt) {
    // Where the killed run's record was left: nowhere, in one store, or in both.
    const struct {
        const char* name;
        bool inMonth;
        bool inPending;
    } cases[] = {
        {"noted only", false, false},
        {"in the month's records only", true, false},
        {"among the pending copies only", false, true},
        {"in both, its notes not yet gone", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeStores();
        UsageTrackingService::Charge run =
            GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::alloy);
        {
            // Notes 3000 characters and goes without recording, leaving only the notes.
            UsageTrackingService killed(clock, defaults());
            ASSERT_TRUE(historyRead(killed));
            killed.notePaid(run, 3000);
            killed.waitForStores();
        }
        // The record a finished run would have had, made by hand with the run's session.
        TTSUsageLog record = recordAt(clock.now(), "read_aloud", 3000);
        record.sessionId = run.session;
        const auto write = [this](const QString& file, const QList<TTSUsageLog>& logs) {
            QFile out(storePath(file));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            for (const TTSUsageLog& log : logs) {
                out.write(*log.toCompactJson() + '\n');
            }
        };
        write(UsageTrackingService::logsFile,
              c.inMonth ? QList<TTSUsageLog>{record} : QList<TTSUsageLog>{});
        write(UsageTrackingService::pendingLogsFile,
              c.inPending ? QList<TTSUsageLog>{record} : QList<TTSUsageLog>{});
        // The stored figures count the run twice, so in every case they disagree with what is left
        // and must be made again.
        defaults().set(UsageTrackingService::statsKey,
                       QJsonDocument(*MonthlyUsageStats::rebuilt({record, record}).toJson())
                           .toJson(QJsonDocument::Compact));

        // The second start checks that nothing more is added once the first has finished the run.
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start == 0 ? "the start after the kill" : "one more start");
            UsageTrackingService service(clock, defaults());
            ASSERT_TRUE(historyRead(service));
            ASSERT_TRUE(waitUntil([&] {
                service.waitForStores();
                return storedLogs(UsageTrackingService::paidSpeechFile).isEmpty();
            })) << "the notes stay";
            const QList<TTSUsageLog> month = storedLogs(UsageTrackingService::logsFile);
            const QList<TTSUsageLog> pending = storedLogs(UsageTrackingService::pendingLogsFile);
            ASSERT_EQ(month.size(), 1);
            EXPECT_EQ(sessionsOf(month), QList<QUuid>{run.session});
            EXPECT_EQ(pending, month) << "the same record in both";
            if (c.inMonth || c.inPending) {
                // When a store held the record, that same id must come back rather than a new
                // record for the run.
                EXPECT_EQ(month.first().id, record.id) << "a new record for a run held already";
            }
            EXPECT_EQ(service.exportUsageData(), month);
            EXPECT_EQ(service.monthlyStats(), MonthlyUsageStats::rebuilt(month));
            EXPECT_EQ(storedStats(), MonthlyUsageStats::rebuilt(month));
            // 3000 characters: the run counted once.
            EXPECT_EQ(service.currentMonthCharacters(), 3000);
        }
    }
}

// While the month's store cannot take a run's record (a link into a folder
// that is not there, a file Lectoria may not read or write), the run is
// counted once, copied once among the pending records, and waits in its
// notes however many starts and quits follow, the figures kept as stored;
// once the store can take it, it gets the same record, and the notes go.
TEST_F(UsageTrackingTest, ARunTheMonthsStoreCannotTakeWaitsInItsNotesAndCountsOnce) {
    const QString path = storePath(UsageTrackingService::logsFile);
    // A folder under the test root that each case removes, so a link into it cannot be followed.
    const QString missing = root() + QStringLiteral("/dotfiles/usage");
    const struct {
        const char* name;
        std::function<void()> refuse;
        std::function<void()> allow;
    } cases[] = {
        {"a link into a folder that is not there",
         [&] { ASSERT_TRUE(QFile::link(missing + "/ttsUsageLogs.jsonl", path)); },
         [&] { ASSERT_TRUE(QDir().mkpath(missing)); }},
        {"a file it may not read or write",
         [&] {
             // An empty file with mode 0; allowing gives it 0600 again.
             ASSERT_TRUE(writeFile(path, {}));
             ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
         },
         [&] { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeStores();
        // Removing the folder each case makes the link dangle again.
        QDir(root() + QStringLiteral("/dotfiles")).removeRecursively();
        defaults().remove(UsageTrackingService::statsKey);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        ModesBind modes;
        c.refuse();
        // Four starts, of which only the first records 3000 characters; each ends with
        // recordAllPaid, as a quit would.
        for (int start = 0; start < 4; ++start) {
            SCOPED_TRACE(start);
            LogCapture log;
            UsageTrackingService service(clock, defaults());
            ASSERT_TRUE(historyRead(service));
            if (start == 0) {
                recordRead(service, 3000);
            }
            service.waitForStores();
            // Waits for the stores on both sides of the posted work, so writes queued by the start
            // are done before the counts.
            ASSERT_TRUE(waitForPostedWork());
            service.waitForStores();
            // However many starts pass, the run counts once in the figures and once in the pending
            // store.
            EXPECT_EQ(service.monthlyStats().ttsCallCount, 1);
            EXPECT_EQ(service.monthlyStats().totalCharacters, 3000);
            EXPECT_EQ(storedStats(), service.monthlyStats());
            EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile).size(), 1);
            EXPECT_EQ(storedLogs(UsageTrackingService::paidSpeechFile).size(), 1)
                << "the notes of a run not in the month's records went";
            // No start remakes the figures, which stay as stored.
            EXPECT_TRUE(log.consoleLines().filter("did not match").isEmpty())
                << log.consoleLines().join('\n').toStdString();
            service.recordAllPaid(); // quitting
        }
        // The pending copy is kept to check that it becomes the month's record unchanged.
        const TTSUsageLog copy = storedLogs(UsageTrackingService::pendingLogsFile).first();
        c.allow();
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(historyRead(service));
        ASSERT_TRUE(waitUntil([&] {
            service.waitForStores();
            return storedLogs(UsageTrackingService::paidSpeechFile).isEmpty();
        }));
        EXPECT_EQ(storedLogs(UsageTrackingService::logsFile), QList<TTSUsageLog>{copy});
        EXPECT_EQ(storedLogs(UsageTrackingService::pendingLogsFile), QList<TTSUsageLog>{copy});
        EXPECT_EQ(service.monthlyStats(), MonthlyUsageStats::rebuilt({copy}));
        EXPECT_EQ(storedStats(), MonthlyUsageStats::rebuilt({copy}));
    }
}

// Speech answered after its run's record (the quit came as the run ended)
// is recorded too, in a record of its own: at quit, or at the next start
// when the process is killed first.
TEST_F(UsageTrackingTest, SpeechAnsweredAfterItsRunsRecordIsRecordedToo) {
    // The same extra speech is checked when the service quits and when it is dropped without
    // quitting.
    for (const bool quits : {true, false}) {
        SCOPED_TRACE(quits ? "quit" : "killed");
        removeStores();
        {
            UsageTrackingService service(clock, defaults());
            ASSERT_TRUE(historyRead(service));
            const UsageTrackingService::Charge run =
                GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::alloy);
            recordRun(service, run, 3000);
            // 500 characters are noted after the run's 3000-character record, so they need a
            // record of their own.
            service.notePaid(run, 500);
            if (quits) {
                service.recordAllPaid();
                // At quit, the extra speech is recorded at once: 3000 + 500.
                EXPECT_EQ(service.currentMonthCharacters(), 3500);
            }
            service.waitForStores();
        }
        UsageTrackingService next(clock, defaults());
        ASSERT_TRUE(historyRead(next));
        // Either way, the next start sees 3500 characters in two records.
        EXPECT_EQ(next.currentMonthCharacters(), 3500);
        EXPECT_EQ(next.exportUsageData().size(), 2);
    }
}

// The month's figures are made again from its records when the stored ones
// say otherwise, and the log says so only then; a month's store that cannot
// be read says nothing of them, and they stay as stored.
TEST_F(UsageTrackingTest, TheFiguresAreMadeAgainOnlyWhenTheyDifferFromTheRecords) {
    const QList<TTSUsageLog> records{recordAt(local(2026, 3, 2), "read_aloud", 1000),
                                     recordAt(local(2026, 3, 3), "podcast", 2000)};
    const MonthlyUsageStats matching = MonthlyUsageStats::rebuilt(records);
    // Figures that count one more record than the store holds.
    const MonthlyUsageStats oneMore =
        MonthlyUsageStats::rebuilt(records + QList{recordAt(local(2026, 3, 4), "qa", 300)});
    const QString path = storePath(UsageTrackingService::logsFile);
    const QString dotfiles = root() + QStringLiteral("/dotfiles");
    // How the month's store is presented: readable, a link that cannot be followed, or a file
    // without read permission.
    enum class Records { read, aLinkIntoAFolderNotThere, unreadable };
    const struct {
        const char* name;
        std::optional<MonthlyUsageStats> stored;
        Records records;
        bool said;
        MonthlyUsageStats figures;
    } cases[] = {
        {"stored figures those of the records", matching, Records::read, false, matching},
        {"stored figures that count a record more", oneMore, Records::read, true, matching},
        {"no stored figures", std::nullopt, Records::read, false, matching},
        {"the records a link into a folder that is not there", oneMore,
         Records::aLinkIntoAFolderNotThere, false, oneMore},
        {"the records a file it may not read", oneMore, Records::unreadable, false, oneMore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        removeStores();
        // Asserted true because removeRecursively also returns true when the folder is already
        // gone.
        ASSERT_TRUE(QDir(dotfiles).removeRecursively());
        defaults().remove(UsageTrackingService::statsKey);
        if (c.stored) {
            defaults().set(UsageTrackingService::statsKey,
                           QJsonDocument(*c.stored->toJson()).toJson(QJsonDocument::Compact));
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QByteArray lines;
        for (const TTSUsageLog& record : records) {
            lines += *record.toCompactJson() + '\n';
        }
        // A link into the removed folder cannot be followed, so the records cannot be read.
        if (c.records == Records::aLinkIntoAFolderNotThere) {
            ASSERT_TRUE(QFile::link(dotfiles + QStringLiteral("/ttsUsageLogs.jsonl"), path));
        } else {
            ASSERT_TRUE(writeFile(path, lines));
        }
        ModesBind modes;
        if (c.records == Records::unreadable) {
            ASSERT_TRUE(makeUnreadable(path, StoreFault::noPermission));
        }
        LogCapture log;
        UsageTrackingService service(clock, defaults());
        ASSERT_TRUE(historyRead(service));
        service.waitForStores();
        // The notice appears only when readable records disagree with the stored figures.
        EXPECT_EQ(
            log.hasConsoleLine("⚠️ The month's usage figures did not match its records and "
                               "were made again from them"),
            c.said)
            << log.consoleLines().join('\n').toStdString();
        // With records that cannot be read, the stored figures, one record too many, are kept both
        // in memory and on disk.
        EXPECT_EQ(service.monthlyStats(), c.figures);
        EXPECT_EQ(storedStats(), c.figures);
    }
}
