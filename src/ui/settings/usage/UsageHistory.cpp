#include "ui/settings/usage/UsageHistory.h"

#include "services/usage/UsageTrackingService.h"

#include <QSet>

#include <utility>

UsageHistory UsageHistory::of(UsageTrackingService& service) {
    UsageHistory history;
    history.logs = service.exportUsageData();
    history.completeFrom = service.startOfCurrentMonth();
    // Compared in UTC, as the records' times are: a comparison of a local
    // time with a UTC one asks the system's time zone each time. The lists
    // are read const, never copied: the history can be long, and the tabs
    // read it again after each new record.
    const QDateTime completeFrom = history.completeFrom.toUTC();
    // A kept record from before the month can repeat only one of the same
    // time.
    QSet<QUuid> known;
    for (const TTSUsageLog& log : std::as_const(history.logs)) {
        if (log.timestamp < completeFrom) {
            known.insert(log.id);
        }
    }
    const QList<TTSUsageLog> pending = service.pendingUsageData();
    for (const TTSUsageLog& log : pending) {
        if (log.timestamp < completeFrom && !known.contains(log.id)) {
            known.insert(log.id);
            history.logs.append(log);
        }
    }
    return history;
}

QList<DailyUsageData> UsageHistory::sevenDays(const QDateTime& now) const {
    const QDateTime localNow = now.toLocalTime();
    struct Day {
        QDateTime date;
        qint64 start; // ms since the epoch, included
        qint64 end;   // excluded
        qint64 characters = 0;
        bool found = false;
    };
    QList<Day> days;
    for (int k = 6; k >= 0; --k) {
        const QDateTime date = localNow.addDays(-k);
        if (date.isValid()) {
            const QDateTime start(date.date(), QTime(0, 0), Qt::LocalTime);
            const QDateTime end(date.date().addDays(1), QTime(0, 0), Qt::LocalTime);
            days.append({date, start.toMSecsSinceEpoch(), end.toMSecsSinceEpoch()});
        }
    }
    // One pass over the records, in whole milliseconds: the history can be
    // long, and this runs again after each new record.
    for (const TTSUsageLog& log : logs) {
        const qint64 at = log.timestamp.toMSecsSinceEpoch();
        for (Day& day : days) {
            if (at >= day.start && at < day.end) {
                day.characters += log.characterCount;
                day.found = true;
            }
        }
    }
    const qint64 completeFromMs = completeFrom.isValid() ? completeFrom.toMSecsSinceEpoch() : 0;
    QList<DailyUsageData> result;
    for (const Day& day : days) {
        DailyUsageData data{QUuid::createUuid(), day.date, day.characters};
        if (!day.found && completeFrom.isValid() && day.end <= completeFromMs) {
            data.characters.reset();
        }
        result.append(data);
    }
    return result;
}

UsageTrend UsageHistory::trend(const QDateTime& now) const {
    const qint64 recentStart = now.addDays(-7).toMSecsSinceEpoch();
    const qint64 previousStart = now.addDays(-14).toMSecsSinceEpoch();
    qint64 recent = 0;
    qint64 previous = 0;
    for (const TTSUsageLog& log : logs) {
        const qint64 at = log.timestamp.toMSecsSinceEpoch();
        if (at >= recentStart) {
            recent += log.characterCount;
        } else if (at >= previousStart) {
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
