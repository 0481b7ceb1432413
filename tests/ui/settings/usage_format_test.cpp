/*
 * Checks the text UsageFormat makes from usage numbers, and the day-by-day counts and two-week
 * trend that UsageHistory derives from logs. A UsageHistory is built either by hand from logs and
 * a completeFrom moment, or from a UsageTrackingService driven by a ManualClock. The history tests
 * fix the process time zone, so midnights and day boundaries fall at the same moments on every
 * machine.
 */
#include "core/Clock.h"
#include "platform/UserDefaults.h"
#include "services/usage/UsageTrackingService.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/usage_helpers.h"
#include "ui/settings/usage/UsageFormat.h"
#include "ui/settings/usage/UsageHistory.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <ctime>

namespace {

// A fixed US English locale keeps separators and month names the same on every machine.
const QLocale english(QLocale::English, QLocale::UnitedStates);

// Builds a moment in local time, at noon by default, away from any day boundary.
QDateTime local(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

// Makes one read-aloud log of the given size; its other fields are fixed.
TTSUsageLog usage(const QDateTime& when, qint64 characters) {
    TTSUsageLog log;
    log.id = QUuid::createUuid();
    log.timestamp = when;
    log.characterCount = characters;
    log.feature = UsageFeature::readAloud;
    log.provider = QStringLiteral("openai");
    return log;
}

TEST(UsageFormatTest, HoursFromCharacters) {
    const struct {
        qint64 characters;
        const char* text;
    } cases[] = {{0, "0m"},        {15000, "30m"}, {29999, "59m"}, {30000, "1.0"},
                 {299999, "10.0"}, {300000, "10"}, {450000, "15"}};
    for (const auto& c : cases) {
        EXPECT_EQ(UsageFormat::hoursFromCharacters(c.characters), QString::fromUtf8(c.text))
            << c.characters;
    }
}

TEST(UsageFormatTest, TimeSaved) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0, "0m"}, {59, "0m"}, {3599, "59m"}, {3600, "1h 0m"}, {7260, "2h 1m"}};
    for (const auto& c : cases) {
        EXPECT_EQ(UsageFormat::timeSaved(c.seconds), QString::fromUtf8(c.text)) << c.seconds;
    }
}

TEST(UsageFormatTest, SpeedAndSecondsSaved) {
    const struct {
        double listening, speedSum;
        qint64 samples;
        double average, saved;
    } cases[] = {{3600, 0, 0, 1.0, 0},
                 {3600, 2.0, 2, 1.0, 0},
                 {3600, 3.0, 2, 1.5, 1800},
                 {3600, 1.5, 2, 0.75, 0}};
    for (const auto& c : cases) {
        UsageStats stats;
        stats.totalListeningTime = c.listening;
        stats.playbackSpeedSum = c.speedSum;
        stats.playbackSpeedCount = c.samples;
        EXPECT_DOUBLE_EQ(UsageFormat::averageSpeed(stats), c.average);
        EXPECT_DOUBLE_EQ(UsageFormat::secondsSaved(stats), c.saved);
    }
}

TEST(UsageFormatTest, PercentagesAndNumbers) {
    EXPECT_EQ(UsageFormat::wholePercent(1.0 / 3.0), 33);
    // Percentages truncate: two thirds is 66, not 67.
    EXPECT_EQ(UsageFormat::wholePercent(2.0 / 3.0), 66);
    EXPECT_EQ(UsageFormat::wholePercent(1.0), 100);
    EXPECT_EQ(UsageFormat::wholePercent(0.0), 0);
    EXPECT_EQ(UsageFormat::number(12345, english), QStringLiteral("12,345"));
    EXPECT_EQ(UsageFormat::number(1234567, english), QStringLiteral("1,234,567"));
    EXPECT_EQ(UsageFormat::number(999, english), QStringLiteral("999"));
    const struct {
        qint64 value;
        const char* text;
    } compact[] = {{0, "0"}, {999, "999"}, {1234, "1.2K"}, {15000, "15K"}, {2500000, "2.5M"}};
    for (const auto& c : compact) {
        EXPECT_EQ(UsageFormat::compactNumber(c.value, english), QString::fromUtf8(c.text));
    }
}

TEST(UsageFormatTest, DatesInTheLocale) {
    const QDateTime moment = local(2025, 3, 1, 14, 5);
    const QString text = UsageFormat::mediumDateTime(moment, english);
    EXPECT_TRUE(text.startsWith(QStringLiteral("Mar 1, 2025"))) << text.toStdString();
    // Only the date at the start and the 2:05 time are checked, not the whole string.
    EXPECT_TRUE(text.contains(QStringLiteral("2:05"))) << text.toStdString();
    EXPECT_EQ(UsageFormat::dayAndMonth(QDate(2025, 3, 1), english), QStringLiteral("Mar 1"));
    // Day and month follow each locale's order and month names.
    EXPECT_EQ(UsageFormat::dayAndMonth(QDate(2025, 3, 1), QLocale(QLocale::German)),
              QStringLiteral("1. März"));
}

class UsageHistoryTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // A POSIX TZ string for a fixed offset with no daylight-saving change; tzset makes the C
        // library take it up at once.
        setEnv("TZ", "<+03>-3");
        tzset();
    }
    void TearDown() override {
        IsolatedTest::TearDown();
        // tzset runs after the base teardown, so the C library rereads TZ as that teardown leaves
        // it.
        tzset();
    }
};

TEST_F(UsageHistoryTest, SevenDaysCountEachDayFromItsMidnight) {
    UsageHistory history;
    history.completeFrom = local(2026, 3, 1, 0, 0);
    history.logs = {usage(local(2026, 3, 9, 0, 0, 0), 10), usage(local(2026, 3, 8, 23, 59, 59), 1),
                    usage(local(2026, 3, 15, 23, 59, 59), 5), usage(local(2026, 3, 15, 8), 7),
                    usage(local(2026, 3, 16, 0, 0, 0), 100)};
    // Any time of day gives the same seven days.
    for (const QTime time : {QTime(0, 0), QTime(9, 30), QTime(23, 59, 59)}) {
        // Asked on 15 March, the seven days run from 9 to 15 March. Each day counts from its
        // midnight: the 9 March 00:00:00 log (10) is in, 8 March 23:59:59 and 16 March 00:00:00
        // are out, and 15 March sums 5 and 7 to 12.
        const auto days = history.sevenDays(QDateTime(QDate(2026, 3, 15), time, Qt::LocalTime));
        ASSERT_EQ(days.size(), 7);
        EXPECT_EQ(days.front().date.date(), QDate(2026, 3, 9));
        EXPECT_EQ(days.back().date.date(), QDate(2026, 3, 15));
        // The first day keeps the time of day of the moment that was asked for.
        EXPECT_EQ(days.front().date.time(), time);
        EXPECT_EQ(days.front().characters, 10);
        EXPECT_EQ(days[1].characters, 0);
        EXPECT_EQ(days.back().characters, 12);
    }
}

TEST_F(UsageHistoryTest, DaysBeforeTheMonthAreNoDataUnlessKept) {
    UsageHistory history;
    history.completeFrom = local(2026, 3, 1, 0, 0);
    history.logs = {usage(local(2026, 2, 26, 10), 300), usage(local(2026, 3, 2, 10), 40)};
    const auto days = history.sevenDays(local(2026, 3, 3, 10));
    ASSERT_EQ(days.size(), 7);
    // Feb 25, 26, 27, 28, Mar 1, 2, 3
    EXPECT_EQ(days[0].characters, std::nullopt);
    EXPECT_EQ(days[1].characters, 300);
    EXPECT_EQ(days[2].characters, std::nullopt);
    EXPECT_EQ(days[3].characters, std::nullopt);
    EXPECT_EQ(days[4].characters, 0);
    EXPECT_EQ(days[5].characters, 40);
    EXPECT_EQ(days[6].characters, 0);
}

TEST_F(UsageHistoryTest, TrendComparesTheLastTwoWeeks) {
    const QDateTime now = local(2026, 3, 20, 15, 30);
    const struct {
        qint64 recent, previous;
        UsageTrend trend;
    } cases[] = {{10, 0, UsageTrend::upFirstUse}, {20, 10, UsageTrend::up},
                 {5, 10, UsageTrend::down},       {0, 10, UsageTrend::down},
                 {10, 10, UsageTrend::none},      {0, 0, UsageTrend::none}};
    for (const auto& c : cases) {
        UsageHistory history;
        // Two days ago falls in the recent week and ten days ago in the previous one. A previous
        // total of 0 with recent use gives upFirstUse; equal totals, including both zero, give
        // none.
        history.logs = {usage(now.addDays(-2), c.recent), usage(now.addDays(-10), c.previous)};
        EXPECT_EQ(history.trend(now), c.trend) << c.recent << " vs " << c.previous;
    }
    // Exactly 7 days ago is recent, exactly 14 days ago is previous, older
    // counts nowhere.
    UsageHistory edges;
    edges.logs = {usage(now.addDays(-7), 10), usage(now.addDays(-14), 10),
                  usage(now.addDays(-14).addSecs(-1), 500)};
    // Here it is 10 against 10, and the 500 a second over fourteen days old counts nowhere, so the
    // trend is none. The log added a second over seven days ago goes to the previous week, making
    // 10 against 11, so the trend is down.
    EXPECT_EQ(edges.trend(now), UsageTrend::none);
    edges.logs.append(usage(now.addDays(-7).addSecs(-1), 1));
    EXPECT_EQ(edges.trend(now), UsageTrend::down);
}

TEST_F(UsageHistoryTest, KeptRecordsFillTheDaysBeforeTheMonth) {
    ManualClock clock(local(2026, 2, 20, 10));
    // The service loads its history in the background, so recording waits until loading is done.
    UsageTrackingService service(clock, UserDefaults::standard());
    ASSERT_TRUE(waitUntil([&service] { return service.historyLoaded(); }));
    const auto speak = [&service](int characters) { recordRead(service, characters); };
    speak(700);
    clock.set(local(2026, 2, 27, 10));
    speak(30);
    clock.set(local(2026, 3, 2, 9));
    speak(50);
    // exportUsageData holds one entry, while the history built from the service below holds all
    // three logs.
    ASSERT_EQ(service.exportUsageData().size(), 1);
    // UsageHistory::of takes the kept February logs as well. Now is 2 March 09:00: 700 on 20
    // February falls in the previous week, and 30 plus 50 make 80 in the recent week, so the trend
    // checked below is down.
    const UsageHistory history = UsageHistory::of(service);
    EXPECT_EQ(history.logs.size(), 3);
    // The days run from 24 February to 2 March: 26 February has no data, 27 February has the kept
    // 30 and 1 March counts 0.
    const auto days = history.sevenDays(clock.now());
    // Feb 24 … Mar 2
    EXPECT_EQ(days[2].characters, std::nullopt);
    EXPECT_EQ(days[3].characters, 30);
    EXPECT_EQ(days[5].characters, 0);
    EXPECT_EQ(days[6].characters, 50);
    // Early-month use weighed against last month's kept use: not a
    // first-use arrow.
    EXPECT_EQ(history.trend(clock.now()), UsageTrend::down);
}

} // namespace
