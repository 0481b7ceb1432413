/*
 * Tests VoiceUsageTracker, which keeps one record per provider and voice, counting uses, summing
 * durations and dating the last use, and saves all records as JSON under "voiceUsageRecords" in
 * UserDefaults. Each test takes the shared tracker and gives it a ManualClock, so dates are fixed
 * and move only when a test advances them. Singletons::destroyAll drops the shared tracker, so the
 * next shared() call builds a new one from the stored JSON, as at a fresh start.
 */
#include "core/Clock.h"
#include "core/Singletons.h"
#include "platform/UserDefaults.h"
#include "services/usage/VoiceUsageTracker.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace {

class VoiceUsageTest : public IsolatedTest {
protected:
    // Tests change this only through advance, so every lastUsed value they expect is known
    // exactly.
    ManualClock clock{QDateTime(QDate(2026, 3, 10), QTime(9, 0), Qt::UTC)};

    // The shared tracker, dating uses by the test's clock.
    VoiceUsageTracker& clockedTracker() {
        VoiceUsageTracker& tracker = VoiceUsageTracker::shared();
        // The clock is set on each call because destroyAll replaces the shared instance, and a new
        // tracker would not have it.
        tracker.setClock(clock);
        return tracker;
    }

    QJsonObject stored() const {
        // Called only after a track call has written the key, since the stored data is
        // dereferenced without a check.
        return QJsonDocument::fromJson(*UserDefaults::standard().data("voiceUsageRecords"))
            .object();
    }
};

TEST_F(VoiceUsageTest, FirstUseCreatesARecordAndStoresIt) {
    VoiceUsageTracker& tracker = clockedTracker();
    tracker.trackVoiceUsage("alloy", "OpenAI", 0.0);

    // The map key is the provider, an underscore, then the voice id.
    const VoiceUsageRecord expected{"alloy", "OpenAI", 1, clock.now(), 0.0};
    EXPECT_EQ(tracker.usageRecords(),
              (QMap<QString, VoiceUsageRecord>{{"OpenAI_alloy", expected}}));
    const QJsonObject json = stored();
    EXPECT_EQ(json.keys(), QStringList{"OpenAI_alloy"});
    EXPECT_EQ(json.value("OpenAI_alloy").toObject(), QJsonObject({{"voiceId", "alloy"},
                                                                  {"provider", "OpenAI"},
                                                                  {"useCount", 1},
                                                                  {"lastUsed", 794826000.0},
                                                                  {"totalDuration", 0.0}}));

    clock.advance(60'000);
    tracker.trackVoiceUsage("alloy", "OpenAI", 2.5);
    // Keys are case-sensitive, so "openai_alloy" is a second record and "OpenAI_alloy" keeps its
    // count of 2.
    tracker.trackVoiceUsage("alloy", "openai", 0.0); // another provider name: its own record
    const VoiceUsageRecord again = tracker.usageRecords().value("OpenAI_alloy");
    EXPECT_EQ(again.useCount, 2);
    EXPECT_EQ(again.lastUsed, clock.now());
    EXPECT_EQ(again.totalDuration, 2.5);
    EXPECT_EQ(tracker.usageRecords().size(), 2);

    // A tracker made afresh, as at the next start, reads back what was stored.
    const QMap<QString, VoiceUsageRecord> records = tracker.usageRecords();
    // The next shared() call builds a tracker that loads the stored JSON, which must give back the
    // same records.
    Singletons::destroyAll();
    EXPECT_EQ(VoiceUsageTracker::shared().usageRecords(), records);
}

TEST_F(VoiceUsageTest, RanksByCountThenByLastUse) {
    VoiceUsageTracker& tracker = clockedTracker();
    // Each use moves the clock by 1000 first, so every later use has a strictly later lastUsed.
    const auto use = [&](const char* voice, int times) {
        for (int i = 0; i < times; ++i) {
            clock.advance(1000);
            tracker.trackVoiceUsage(voice, "OpenAI", 0.0);
        }
    };
    use("nova", 3);
    use("echo", 3); // later than nova
    use("fable", 1);
    use("onyx", 4); // earliest of the big ones would not matter: it has more uses
    use("shimmer", 2);
    use("alloy", 1);

    // echo and nova both have 3 uses, and echo comes first because its last use is later; alloy
    // beats fable at 1 use for the same reason, so a limit of 5 leaves fable out.
    const QList<VoiceUsageCount> expected{{"onyx", "OpenAI", 4},
                                          {"echo", "OpenAI", 3},
                                          {"nova", "OpenAI", 3},
                                          {"shimmer", "OpenAI", 2},
                                          {"alloy", "OpenAI", 1}};
    EXPECT_EQ(tracker.getMostFrequentVoices(5), expected);
    EXPECT_EQ(tracker.getMostFrequentVoices(2), expected.mid(0, 2));
    // A limit above the record count returns all six, with fable, the oldest of the single uses,
    // last.
    EXPECT_EQ(tracker.getMostFrequentVoices(10).size(), 6);
    EXPECT_EQ(tracker.getMostFrequentVoices(10).last().voiceId, "fable");
    EXPECT_TRUE(tracker.getMostFrequentVoices(0).isEmpty());
    EXPECT_TRUE(tracker.getMostFrequentVoices(-1).isEmpty());
}

TEST_F(VoiceUsageTest, FewerRecordsThanTheLimitOrNoneAtAll) {
    VoiceUsageTracker& tracker = clockedTracker();
    EXPECT_TRUE(tracker.getMostFrequentVoices(5).isEmpty());
    tracker.trackVoiceUsage("alloy", "OpenAI", 0.0);
    tracker.trackVoiceUsage("en-US-JennyNeural", "Azure", 0.0);
    EXPECT_EQ(tracker.getMostFrequentVoices(5).size(), 2);
}

TEST_F(VoiceUsageTest, ABadStoreOrEntryIsDroppedAndOverwritten) {
    const QByteArray good =
        R"({"voiceId":"nova","provider":"OpenAI","useCount":7,"lastUsed":10,"totalDuration":1.5})";
    const struct {
        const char* name;
        QByteArray data;
        // How many of the stored entries survive loading.
        qsizetype kept;
    } cases[] = {
        {"not JSON", "garbage", 0},
        {"an array", "[1,2]", 0},
        {"one entry without its count",
         R"({"OpenAI_nova":)" + good +
             R"(,"OpenAI_echo":{"voiceId":"echo","provider":"OpenAI","lastUsed":10,"totalDuration":0}})",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tracker is made afresh, as at a start, on this store.
        Singletons::destroyAll();
        UserDefaults::standard().set("voiceUsageRecords", c.data);
        VoiceUsageTracker& tracker = clockedTracker();
        EXPECT_EQ(tracker.usageRecords().size(), c.kept);
        tracker.trackVoiceUsage("alloy", "OpenAI", 0.0);
        // The first save after loading replaces the bad store with the kept entries plus alloy.
        EXPECT_EQ(stored().size(), c.kept + 1);
        EXPECT_EQ(stored().contains("OpenAI_nova"), c.kept == 1);
    }
}

TEST_F(VoiceUsageTest, ADurationThatIsNoNumberAddsNothing) {
    LogCapture log;
    VoiceUsageTracker& tracker = clockedTracker();
    tracker.trackVoiceUsage("alloy", "OpenAI", 1.0);
    // NaN and infinity still count as uses but add nothing to the total duration.
    tracker.trackVoiceUsage("alloy", "OpenAI", std::nan(""));
    tracker.trackVoiceUsage("alloy", "OpenAI", INFINITY);
    EXPECT_EQ(stored().value("OpenAI_alloy").toObject().value("useCount").toInteger(), 3);
    EXPECT_EQ(tracker.usageRecords().value("OpenAI_alloy").totalDuration, 1.0);
    // The record still encodes, since no non-finite duration reaches the JSON.
    EXPECT_FALSE(log.hasConsoleLine("⚠️ Failed to encode voice usage records"));
}

} // namespace
