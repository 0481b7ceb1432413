/*
 * Builds the Usage tab's snapshot from the shared usage tracking service. loadUsageData first
 * checks whether the history has been read. If it has, it copies the month's total and per-feature
 * counts through assign, which emits a property's signal only when that value changes, then
 * replaces the seven days and always emits dailyUsageChanged. The feature shares are computed on
 * demand from the four stored counts, so they follow the latest load without state of their own.
 */
#include "ui/settings/usage/UsageViewModel.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "services/usage/UsageTrackingService.h"
#include "ui/settings/usage/UsageFormat.h"

#include <algorithm>

UsageViewModel::UsageViewModel(const Clock& clock, QObject* parent)
    : QObject(parent)
    , m_clock(clock) {}

// Uses the system clock, so the days end at the real current time; the other constructor lets a
// fixed clock be given instead.
UsageViewModel::UsageViewModel(QObject* parent)
    : UsageViewModel(Clock::system(), parent) {}

qint64 UsageViewModel::totalFeatureCharacters() const {
    // Only the four features are added; charactersUsed is the service's own monthly total and need
    // not equal this sum.
    return m_readAloudCharacters + m_readSummaryCharacters + m_questionsCharacters +
           m_podcastsCharacters;
}

double UsageViewModel::share(qint64 characters) const {
    const qint64 total = totalFeatureCharacters();
    // A zero or negative total gives 0 for every feature instead of dividing by zero.
    if (total <= 0) {
        return 0.0;
    }
    // For example, 300 of a 1200 total gives 0.25; the clamp keeps a count above the total at 1.
    return std::min(static_cast<double>(characters) / static_cast<double>(total), 1.0);
}

void UsageViewModel::loadUsageData() {
    m_historyLoaded = UsageTrackingService::shared().historyLoaded();
    // Before the history is read, the days are emptied and announced, but the month's figures keep
    // whatever the previous load left.
    if (!m_historyLoaded) {
        m_dailyUsage.clear();
        emit dailyUsageChanged();
        return;
    }
    fetchMonthlyFigures();
    generateDailyUsageData();
}

void UsageViewModel::assign(qint64& field, qint64 value, UsageViewModel* model,
                            void (UsageViewModel::*changed)()) {
    // An equal value emits nothing, so a reload with unchanged numbers leaves bound views quiet.
    if (field != value) {
        field = value;
        emit(model->*changed)();
    }
}

void UsageViewModel::fetchMonthlyFigures() {
    const MonthlyUsageStats stats = UsageTrackingService::shared().monthlyStats();
    const auto characters = [&stats](const QString& key) {
        const auto found = stats.byFeature.constFind(key);
        // A feature absent from the month's stats counts as zero characters.
        return found == stats.byFeature.cend() ? qint64(0) : found->characterCount;
    };
    assign(m_charactersUsed, stats.totalCharacters, this, &UsageViewModel::charactersUsedChanged);
    assign(m_readAloudCharacters, characters(UsageFeature::readAloud), this,
           &UsageViewModel::readAloudCharactersChanged);
    assign(m_readSummaryCharacters, characters(UsageFeature::readSummary), this,
           &UsageViewModel::readSummaryCharactersChanged);
    assign(m_questionsCharacters, characters(UsageFeature::qa), this,
           &UsageViewModel::questionsCharactersChanged);
    assign(m_podcastsCharacters, characters(UsageFeature::podcast), this,
           &UsageViewModel::podcastsCharactersChanged);

    // The shares are logged after all four counts are assigned, so they use the new total.
    const auto percent = [](double share) {
        return QString::number(UsageFormat::wholePercent(share)) + QStringLiteral("%");
    };
    Log::info(Log::Area::settings, QStringLiteral("📊 Loaded usage data: %1").arg(m_charactersUsed));
    Log::debug(Log::Area::settings, QStringLiteral("   Read Aloud: %1").arg(m_readAloudCharacters));
    Log::debug(Log::Area::settings,
               QStringLiteral("   Read Summary: %1").arg(m_readSummaryCharacters));
    Log::debug(Log::Area::settings, QStringLiteral("   Questions: %1").arg(m_questionsCharacters));
    Log::debug(Log::Area::settings, QStringLiteral("   Podcasts: %1").arg(m_podcastsCharacters));
    Log::debug(Log::Area::settings,
               QStringLiteral("   Total Feature Chars: %1").arg(totalFeatureCharacters()));
    Log::debug(Log::Area::settings,
               QStringLiteral("   Read Aloud %: ") + percent(readAloudPercentage()));
    Log::debug(Log::Area::settings,
               QStringLiteral("   Read Summary %: ") + percent(readSummaryPercentage()));
    Log::debug(Log::Area::settings,
               QStringLiteral("   Questions %: ") + percent(questionsPercentage()));
    Log::debug(Log::Area::settings,
               QStringLiteral("   Podcasts %: ") + percent(podcastsPercentage()));
}

void UsageViewModel::generateDailyUsageData() {
    // The days end at the clock's current time, and the signal fires even when the list is
    // unchanged.
    m_dailyUsage = UsageHistory::of(UsageTrackingService::shared()).sevenDays(m_clock.now());
    emit dailyUsageChanged();
    Log::info(Log::Area::settings,
              QStringLiteral("📊 Generated daily usage data: %1 days").arg(m_dailyUsage.size()));
}
