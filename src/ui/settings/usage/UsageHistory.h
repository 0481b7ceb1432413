#pragma once

#include "models/usage/TTSUsageLog.h"

#include <QDateTime>
#include <QList>
#include <QUuid>

#include <optional>

class UsageTrackingService;

// One bar of the seven-day chart.
struct DailyUsageData {
    QUuid id;
    // The moment a whole number of days before the load; the bar stands on
    // its calendar day.
    QDateTime date;
    // None when no record of that day is kept ("no data"), which is not the
    // same as a day without use.
    std::optional<qint64> characters;
};

// Where the trend arrow points and what colour it has.
enum class UsageTrend { none, upFirstUse, up, down };

// The usage records the tabs chart: this month's, and from before the
// month's start those still kept for the backend, which survive the
// month's rollover.
struct UsageHistory {
    QList<TTSUsageLog> logs;
    // Records before this moment are known only through the kept ones.
    QDateTime completeFrom;

    static UsageHistory of(UsageTrackingService& service);

    // Days k = 6…0 before `now` (oldest first), each counting the records
    // from its midnight (included) to the next (excluded). A day before
    // `completeFrom` with no record is "no data".
    QList<DailyUsageData> sevenDays(const QDateTime& now) const;

    // The last 7 days against the 7 before them.
    UsageTrend trend(const QDateTime& now) const;
};
