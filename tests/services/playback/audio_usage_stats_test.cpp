/*
 * Checks the usage figures model and the shared tracker that keeps it in the user defaults store.
 * The UsageStats cases cover the time text, the JSON field names, and a decode that gives nothing
 * for any document it cannot read fully. The UsageTracker cases run isolated and read the store
 * back through storedJson. Singletons::destroyAll drops the shared tracker, so the next
 * UsageTracker::shared() loads the store again as a new start would. LogCapture checks the console
 * line each event writes, and a worker thread checks that a count made off the GUI thread still
 * arrives on it.
 */
#include "core/Clock.h"
#include "core/Singletons.h"
#include "models/usage/UsageStats.h"
#include "platform/UserDefaults.h"
#include "services/usage/UsageTracker.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <functional>

namespace {

// Each test here starts from an isolated environment, so the store under UsageTracker::statsKey is
// empty until a test or the tracker writes it.
class UsageTrackerTest : public IsolatedTest {
protected:
    // Gives an empty object when nothing is stored, and also when the stored bytes are not a JSON
    // object, so lookups on it then read as absent.
    static QJsonObject storedJson() {
        const auto data = UserDefaults::standard().data(UsageTracker::statsKey);
        return data ? QJsonDocument::fromJson(*data).object() : QJsonObject();
    }
};

// Compact JSON bytes, in the form the tracker keeps in the store; tests write these bytes in to
// stand for an earlier run's store.
QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Every key toJson writes when no reset date is set, each with a different value so that two
// swapped fields would not compare equal; the refusal cases break this object one key at a time.
QJsonObject fullObject() {
    return QJsonObject{
        {"totalListeningTime", 125.5}, {"totalArticlesProcessed", 1}, {"totalWordsProcessed", 2},
        {"totalPodcastsGenerated", 3}, {"totalQuestionsAsked", 4},    {"totalSavedAudio", 5},
        {"totalDownloads", 6},         {"playbackSpeedSum", 4.5},     {"playbackSpeedCount", 3},
    };
}

} // namespace

// Minutes are cut, not rounded: 59.9 s gives 0m, and 7322.9 s is 2 h with 122.9 s left, so 2h 2m.
// Hours have no cap (360000 s gives 100h 0m), and a negative interval reads as 0m.
TEST(UsageStatsTest, FormatsTimeIntervals) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0m"},       {59.9, "0m"},      {60, "1m"},          {3599, "59m"},
        {3600, "1h 0m"}, {7322.9, "2h 2m"}, {360000, "100h 0m"}, {-5, "0m"},
    };
    for (const auto& c : cases) {
        // Names the input of a failing case, since every case runs inside one test.
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(UsageStats::formatTimeInterval(c.seconds), QString::fromUtf8(c.text));
    }
}

TEST(UsageStatsTest, EncodesFieldNamesAndLeavesOutAnAbsentResetDate) {
    UsageStats stats;
    stats.totalListeningTime = 125.5;
    stats.totalArticlesProcessed = 1;
    stats.totalWordsProcessed = 2;
    stats.totalPodcastsGenerated = 3;
    stats.totalQuestionsAsked = 4;
    stats.totalSavedAudio = 5;
    stats.totalDownloads = 6;
    stats.playbackSpeedSum = 4.5;
    stats.playbackSpeedCount = 3;
    // With no reset date the encoding has no lastResetDate key at all, so it equals fullObject
    // exactly.
    EXPECT_EQ(stats.toJson(), fullObject());

    // 2001-01-01T00:01:40Z is 100 seconds after the reference date.
    stats.lastResetDate = QDateTime(QDate(2001, 1, 1), QTime(0, 1, 40), Qt::UTC);
    // The date is written as a double count of seconds, not as date text.
    QJsonObject withDate = fullObject();
    withDate.insert("lastResetDate", 100.0);
    EXPECT_EQ(stats.toJson(), withDate);
    // The round trip through encode and decode keeps every field, the date included.
    EXPECT_EQ(UsageStats::decode(stats.encode()), stats);
}

// Each case breaks exactly one thing in an otherwise full document, so a refusal can only come
// from that one thing.
TEST(UsageStatsTest, RefusesDocumentsThatDoNotDecode) {
    QJsonObject missing = fullObject();
    missing.remove("totalDownloads");
    QJsonObject wrongType = fullObject();
    wrongType.insert("totalSavedAudio", "5");
    QJsonObject fractional = fullObject();
    fractional.insert("playbackSpeedCount", 2.5);
    QJsonObject badDate = fullObject();
    badDate.insert("lastResetDate", "yesterday");

    const struct {
        const char* name;
        QByteArray data;
    } cases[] = {
        {"missing required key", json(missing)},
        {"string for a number", json(wrongType)},
        {"fraction for an integer", json(fractional)},
        {"unreadable reset date", json(badDate)},
        {"not JSON", "garbage"},
        {"an array", "[1,2]"},
    };
    // A broken document gives no value at all, never a half-filled UsageStats.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(UsageStats::decode(c.data).has_value());
    }
    // An integer field takes a double that has no fraction, so 6.0 decodes as 6, while 2.5 was
    // refused above.
    QJsonObject whole = fullObject();
    whole.insert("totalDownloads", 6.0); // a whole double is an integer
    EXPECT_TRUE(UsageStats::decode(json(whole)).has_value());
}

// Getting the tracker does not write the store; only the first event does.
TEST_F(UsageTrackerTest, StartsFreshAndWritesTheStoreOnTheFirstEvent) {
    UsageTracker& tracker = UsageTracker::shared();
    EXPECT_EQ(tracker.stats(), UsageStats());
    EXPECT_FALSE(UserDefaults::standard().contains(UsageTracker::statsKey));

    tracker.trackPlaybackTime(12.5);
    const QJsonObject stored = storedJson();
    EXPECT_EQ(stored.value("totalListeningTime").toDouble(), 12.5);
    // No reset has happened yet, so the stored document leaves the date out instead of writing a
    // null.
    EXPECT_FALSE(stored.contains("lastResetDate"));
    // The store is data, not text.
    EXPECT_EQ(UserDefaults::standard().value(UsageTracker::statsKey).typeId(),
              QMetaType::QByteArray);
}

TEST_F(UsageTrackerTest, LoadsTheStoreAndReplacesOneThatDoesNotDecode) {
    UserDefaults::standard().set(UsageTracker::statsKey, json(fullObject()));
    EXPECT_EQ(UsageTracker::shared().stats().totalDownloads, 6);

    // Drops the loaded tracker so that the next shared() reads the store written below.
    Singletons::destroyAll();
    QJsonObject broken = fullObject();
    broken.remove("totalDownloads");
    UserDefaults::standard().set(UsageTracker::statsKey, json(broken));
    UsageTracker& tracker = UsageTracker::shared();
    // A store that does not decode gives the default figures, not the fields that could be read.
    EXPECT_EQ(tracker.stats(), UsageStats());
    tracker.trackDownload();
    EXPECT_EQ(storedJson().value("totalDownloads").toInteger(), 1);
    // The broken document had 5 saved clips, yet 0 is stored after the event, so the unreadable
    // store was replaced whole and not merged.
    EXPECT_EQ(storedJson().value("totalSavedAudio").toInteger(), 0);
}

// The same speed twice still counts twice: after 1.0, 1.5 and 2.0 the sum is 4.5 over 3, and
// another 2.0 makes it 6.5 over 4.
TEST_F(UsageTrackerTest, CountsEverySpeedChange) {
    UsageTracker& tracker = UsageTracker::shared();
    for (double speed : {1.0, 1.5, 2.0}) {
        tracker.trackSpeedChange(speed);
    }
    EXPECT_DOUBLE_EQ(tracker.stats().playbackSpeedSum, 4.5);
    EXPECT_EQ(tracker.stats().playbackSpeedCount, 3);
    tracker.trackSpeedChange(2.0);
    EXPECT_DOUBLE_EQ(tracker.stats().playbackSpeedSum, 6.5);
    EXPECT_EQ(tracker.stats().playbackSpeedCount, 4);
    // The count in the store keeps up with each change, not only the figure in memory.
    EXPECT_EQ(storedJson().value("playbackSpeedCount").toInteger(), 4);
}

// Each line gives the running total of its own counter, so the saved clip starts at 1 even after
// two downloads.
TEST_F(UsageTrackerTest, DownloadsAndSavedClipsLogTheirTotals) {
    LogCapture log;
    UsageTracker& tracker = UsageTracker::shared();
    tracker.trackDownload();
    tracker.trackDownload();
    tracker.trackAudioSaved();
    EXPECT_EQ(log.consoleLines(),
              QStringList({"📊 Tracked download | Total: 1", "📊 Tracked download | Total: 2",
                           "📊 Tracked saved audio | Total: 1"}));
}

// The count made on the worker arrives later on the GUI thread, so the test waits for it instead
// of checking as soon as the worker ends.
TEST_F(UsageTrackerTest, ASavedClipReportedFromAWorkerThreadIsCountedOnTheGuiThread) {
    LogCapture log;
    QThread* worker = QThread::create([] { UsageTracker::shared().trackAudioSaved(); });
    worker->start();
    ASSERT_TRUE(waitUntil([&] { return worker->isFinished(); }));
    // The worker has finished, so deleting it does not destroy a running thread.
    delete worker;
    ASSERT_TRUE(waitUntil([] { return UsageTracker::shared().stats().totalSavedAudio == 1; }));
    // The tracker belongs to the test's thread whichever thread reported the event.
    EXPECT_EQ(UsageTracker::shared().thread(), QThread::currentThread());
    EXPECT_TRUE(log.hasConsoleLine("📊 Tracked saved audio | Total: 1"));
}

TEST_F(UsageTrackerTest, ResetClearsEveryCounterAndStampsTheDate) {
    UserDefaults::standard().set(UsageTracker::statsKey, json(fullObject()));
    const QDateTime resetAt(QDate(2025, 3, 3), QTime(14, 5, 30), Qt::UTC);
    // A fixed clock makes the reset date exact and comparable.
    ManualClock clock(resetAt);
    UsageTracker& tracker = UsageTracker::shared();
    tracker.setClock(clock);
    // The capture starts after the tracker has loaded, so the reset line is the only one expected.
    LogCapture log;
    tracker.resetStats();

    UsageStats expected;
    expected.lastResetDate = resetAt;
    EXPECT_EQ(tracker.stats(), expected);
    EXPECT_EQ(log.consoleLines(), QStringList({"📊 Stats reset"}));
    const QJsonObject stored = storedJson();
    // The zeros are written to the store, not only set in memory.
    EXPECT_EQ(stored.value("totalDownloads").toInteger(), 0);
    EXPECT_EQ(stored.value("totalSavedAudio").toInteger(), 0);
    // Seconds since 2001-01-01T00:00:00Z.
    EXPECT_EQ(stored.value("lastResetDate").toDouble(),
              QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).secsTo(resetAt));
}

// Each event moves its own figure by what happened, and only that one, and
// the figure is there after a restart (the dashboard reads it then).
TEST_F(UsageTrackerTest, EachEventMovesOnlyItsOwnFigureAndKeepsIt) {
    // Each case's event runs twice on an empty store, and its expect function turns default
    // figures into the only ones that should then differ, so the whole-struct comparison catches
    // any other field that moves.
    const struct {
        const char* name;
        std::function<void(UsageTracker&)> event; // happens twice
        std::function<void(UsageStats&)> expect;
    } cases[] = {
        {"article read", [](UsageTracker& t) { t.trackArticleProcessed(120); },
         [](UsageStats& s) {
             // 120 words twice gives 240.
             s.totalArticlesProcessed = 2;
             s.totalWordsProcessed = 240;
         }},
        {"article without words", [](UsageTracker& t) { t.trackArticleProcessed(0); },
         [](UsageStats& s) { s.totalArticlesProcessed = 2; }},
        {"podcast made", [](UsageTracker& t) { t.trackPodcastGenerated(); },
         [](UsageStats& s) { s.totalPodcastsGenerated = 2; }},
        {"question asked", [](UsageTracker& t) { t.trackQuestionAsked(); },
         [](UsageStats& s) { s.totalQuestionsAsked = 2; }},
        {"clip saved", [](UsageTracker& t) { t.trackAudioSaved(); },
         [](UsageStats& s) { s.totalSavedAudio = 2; }},
        {"download", [](UsageTracker& t) { t.trackDownload(); },
         [](UsageStats& s) { s.totalDownloads = 2; }},
        {"listening", [](UsageTracker& t) { t.trackPlaybackTime(30.25); },
         [](UsageStats& s) { s.totalListeningTime = 60.5; }},
        {"speed change", [](UsageTracker& t) { t.trackSpeedChange(1.25); },
         [](UsageStats& s) {
             // 1.25 twice gives a sum of 2.5 over 2 changes.
             s.playbackSpeedSum = 2.5;
             s.playbackSpeedCount = 2;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the store and then the tracker starts each case from default figures.
        UserDefaults::standard().remove(UsageTracker::statsKey);
        Singletons::destroyAll();
        c.event(UsageTracker::shared());
        c.event(UsageTracker::shared());
        UsageStats expected;
        c.expect(expected);
        EXPECT_EQ(UsageTracker::shared().stats(), expected);
        // A new start reads what was stored.
        Singletons::destroyAll();
        // The reloaded figures must equal the expected ones field by field, so nothing is lost or
        // added by the store.
        EXPECT_EQ(UsageTracker::shared().stats(), expected);
    }
}
