/*
 * Collects the usage logs for the settings charts and derives day totals and a two-week trend from
 * them. of combines the exported logs with pending ones dated before completeFrom, the start of
 * the current month, keeping each id once. sevenDays uses completeFrom to leave a day's count
 * empty, rather than zero, when it has no logs and ends no later than that point.
 */
#include "ui/settings/UsageHistory.h"

#include "services/usage/UsageTrackingService.h"

#include <QSet>

UsageHistory UsageHistory::of(UsageTrackingService& service) {
    UsageHistory history;
    history.logs = service.exportUsageData();
    history.completeFrom = service.startOfCurrentMonth();
    // known also stops a pending log from being added twice when the same id appears more than
    // once among the pending logs.
    QSet<QUuid> known;
    for (const TTSUsageLog& log : history.logs) {
        known.insert(log.id);
    }
    for (const TTSUsageLog& log : service.pendingUsageData()) {
        if (log.timestamp < history.completeFrom && !known.contains(log.id)) {
            known.insert(log.id);
            history.logs.append(log);
        }
    }
    return history;
}

QList<DailyUsageData> UsageHistory::sevenDays(const QDateTime& now) const {
    const QDateTime localNow = now.toLocalTime();
    QList<DailyUsageData> days;
    // There are seven entries, oldest first and today last. A date that cannot be computed is
    // skipped, so fewer entries may come back.
    for (int k = 6; k >= 0; --k) {
        const QDateTime date = localNow.addDays(-k);
        if (!date.isValid()) {
            continue;
        }
        // Each day runs from local midnight to the next midnight.
        const QDateTime start(date.date(), QTime(0, 0), Qt::LocalTime);
        const QDateTime end(date.date().addDays(1), QTime(0, 0), Qt::LocalTime);
        qint64 characters = 0;
        bool found = false;
        for (const TTSUsageLog& log : logs) {
            if (log.timestamp >= start && log.timestamp < end) {
                characters += log.characterCount;
                found = true;
            }
        }
        // Every call gives every day a fresh random id.
        DailyUsageData day{QUuid::createUuid(), date, characters};
        if (!found && completeFrom.isValid() && end <= completeFrom) {
            day.characters.reset();
        }
        days.append(day);
    }
    return days;
}

UsageTrend UsageHistory::trend(const QDateTime& now) const {
    // The windows roll back from now, so a log dated after now counts as recent. For example, 1200
    // characters in the last week and none in the week before gives upFirstUse. None in both gives
    // none.
    const QDateTime recentStart = now.addDays(-7);
    const QDateTime previousStart = now.addDays(-14);
    qint64 recent = 0;
    qint64 previous = 0;
    for (const TTSUsageLog& log : logs) {
        if (log.timestamp >= recentStart) {
            recent += log.characterCount;
        } else if (log.timestamp >= previousStart) {
            previous += log.characterCount;
        }
    }
    if (previous == 0 && recent > 0) {
        return UsageTrend::upFirstUse;
    }
    if (recent > previous) {
        return UsageTrend::up;
    }
    if (recent < previous) {
        return UsageTrend::down;
    }
    return UsageTrend::none;
}
