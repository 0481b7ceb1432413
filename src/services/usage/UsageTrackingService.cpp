#include "services/usage/UsageTrackingService.h"

#include "core/Clock.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "services/account/SupabaseSyncEngine.h"
#include "services/usage/EmailNotificationService.h"
#include "services/usage/TTSProviderCosts.h"

#include <QJsonDocument>

#include <algorithm>

namespace {

QString orNA(const std::optional<QString>& value) {
    return value.value_or(QStringLiteral("N/A"));
}

QString dollars(qint64 cents) {
    return QString::asprintf("%.4f", static_cast<double>(cents) / 100.0);
}

} // namespace

UsageTrackingService& UsageTrackingService::shared() {
    return Singletons::get<UsageTrackingService>();
}

UsageTrackingService::UsageTrackingService()
    : UsageTrackingService(Clock::system(), UserDefaults::standard()) {
    // Held for the service's life: taking it brings the backend sync up.
    m_syncEngine = &SupabaseSyncEngine::shared();
}

UsageTrackingService::UsageTrackingService(const Clock& clock, UserDefaults& defaults)
    : m_clock(clock)
    , m_defaults(defaults) {
    loadLocalData();
    calculateCurrentMonthUsage();
    mirrorIntoAppState();
}

UsageTrackingService::~UsageTrackingService() = default;

qint64 UsageTrackingService::currentMonthCharacters() {
    checkMonthRollover();
    return m_currentMonthCharacters;
}

MonthlyUsageStats UsageTrackingService::monthlyStats() {
    checkMonthRollover();
    return m_monthlyStats;
}

QList<TTSUsageLog> UsageTrackingService::exportUsageData() {
    checkMonthRollover();
    return m_usageLogs.logs();
}

void UsageTrackingService::trackTTSUsage(
    const QString& text, const QString& provider, const std::optional<QString>& modelName,
    const std::optional<QString>& voiceName, VoiceTier voiceTier, const QString& feature,
    const QString& requestSource, std::optional<qint64> generationDurationMs,
    std::optional<qint64> timeToFirstByteMs, std::optional<qint64> audioDurationMs,
    const QUuid& sessionId) {
    const TTSUsageLog log =
        record(Draft{Graphemes::count(text), provider, modelName, voiceName, voiceTier, feature,
                     requestSource, generationDurationMs, timeToFirstByteMs, audioDurationMs,
                     sessionId, std::nullopt},
               EventType::tts);
    Log::console(QStringLiteral("📊 Tracked TTS: %1 chars | Provider: %2 | Model: %3 | Voice: %4 "
                                "| Tier: %5 | Feature: %6 | Source: %7 | Cost: $%8 | Duration: "
                                "%9ms")
                     .arg(QString::number(log.characterCount), log.provider, orNA(log.modelName),
                          orNA(log.voiceName), displayName(log.voiceTier), log.feature,
                          log.requestSource, dollars(log.totalCostCents),
                          QString::number(generationDurationMs.value_or(0))));
}

void UsageTrackingService::trackPodcastGeneration(
    const QString& text, qint64 scriptLength, const QString& provider,
    const std::optional<QString>& modelName, const std::optional<QString>& voiceName,
    const QString& requestSource, std::optional<qint64> generationDurationMs,
    std::optional<qint64> audioDurationMs, const QUuid& sessionId) {
    // A podcast spoken with the standard model is a standard-tier record, at
    // that model's price.
    const bool standardModel =
        modelName && modelName->compare(TTSProviderCosts::speechModel, Qt::CaseInsensitive) == 0;
    const TTSUsageLog log = record(Draft{Graphemes::count(text), provider, modelName, voiceName,
                                         standardModel ? VoiceTier::standard : VoiceTier::premium,
                                         UsageFeature::podcast, requestSource, generationDurationMs,
                                         std::nullopt, audioDurationMs, sessionId,
                                         QMap<QString, QString>{{QStringLiteral("script_length"),
                                                                 QString::number(scriptLength)}}},
                                   EventType::podcast);
    Log::console(QStringLiteral("📊 Tracked Podcast: %1 chars | Script: %2 | Provider: %3 | "
                                "Model: %4 | Voice: %5 | Cost: $%6")
                     .arg(QString::number(log.characterCount), QString::number(scriptLength),
                          log.provider, orNA(log.modelName), orNA(log.voiceName),
                          dollars(log.totalCostCents)));
}

void UsageTrackingService::trackQAInteraction(const QString& question, const QString& answer,
                                              const QString& provider,
                                              const std::optional<QString>& modelName,
                                              const std::optional<QString>& voiceName,
                                              const QString& requestSource,
                                              std::optional<qint64> generationDurationMs,
                                              const QUuid& sessionId) {
    const qint64 questionLength = Graphemes::count(question);
    const qint64 answerLength = Graphemes::count(answer);
    const TTSUsageLog log =
        record(Draft{questionLength + answerLength, provider, modelName, voiceName,
                     VoiceTier::standard, UsageFeature::qa, requestSource, generationDurationMs,
                     std::nullopt, std::nullopt, sessionId,
                     QMap<QString, QString>{
                         {QStringLiteral("question_length"), QString::number(questionLength)},
                         {QStringLiteral("answer_length"), QString::number(answerLength)}}},
               EventType::qa);
    Log::console(QStringLiteral("📊 Tracked Q&A: %1 chars | Q: %2 | A: %3 | Provider: %4 | "
                                "Model: %5 | Cost: $%6")
                     .arg(QString::number(log.characterCount), QString::number(questionLength),
                          QString::number(answerLength), log.provider, orNA(log.modelName),
                          dollars(log.totalCostCents)));
}

TTSUsageLog UsageTrackingService::record(const Draft& draft, EventType kind) {
    // A model the caller does not name is left out: the record may be of
    // another provider's speech.
    const double price =
        TTSProviderCosts::costPerKChars(draft.provider, draft.modelName, draft.tier);
    const TTSUsageLog log{QUuid::createUuid(),
                          m_clock.now(),
                          draft.provider,
                          draft.modelName,
                          draft.voiceName,
                          draft.tier,
                          draft.characters,
                          price,
                          TTSProviderCosts::costCents(draft.characters, price),
                          draft.feature,
                          draft.requestSource,
                          QStringLiteral("linux"),
                          draft.generationDurationMs,
                          draft.timeToFirstByteMs,
                          draft.audioDurationMs,
                          std::nullopt,
                          draft.sessionId,
                          draft.metadata};
    addUsageLog(log);
    updateMonthlyStats(log, kind);
    pingIfAccountLinked();
    return log;
}

void UsageTrackingService::loadLocalData() {
    std::optional<MonthlyUsageStats> stats;
    if (const auto data = m_defaults.data(statsKey)) {
        if (const auto object = Coding::objectFrom(*data)) {
            stats = MonthlyUsageStats::fromJson(*object);
        }
    }
    if (const auto data = m_defaults.data(logsKey)) {
        m_usageLogs = EncodedUsageLogs(TTSUsageLog::decodeList(*data));
    }
    if (const auto data = m_defaults.data(pendingLogsKey)) {
        m_pendingLogs = EncodedUsageLogs(TTSUsageLog::decodeList(*data));
    }
    if (stats) {
        m_monthlyStats = *stats;
    } else if (!m_usageLogs.logs().isEmpty()) {
        // A lost aggregate is told again by the records it was made from.
        m_monthlyStats = MonthlyUsageStats::rebuilt(m_usageLogs.logs());
        saveStats();
    }
    checkMonthRollover();
}

QDateTime UsageTrackingService::startOfMonth() const {
    const QDate today = m_clock.now().toLocalTime().date();
    return QDateTime(QDate(today.year(), today.month(), 1), QTime(0, 0), Qt::LocalTime);
}

void UsageTrackingService::checkMonthRollover() {
    const QDateTime start = startOfMonth();
    const bool stale =
        std::any_of(m_usageLogs.logs().cbegin(), m_usageLogs.logs().cend(),
                    [&start](const TTSUsageLog& log) { return log.timestamp < start; });
    if (stale) {
        Log::console(QStringLiteral("📊 New month detected, archiving previous month's data"));
        archiveOldLogsAndReset(start);
    }
}

void UsageTrackingService::archiveOldLogsAndReset(const QDateTime& beforeDate) {
    QList<TTSUsageLog> kept;
    qint64 characters = 0;
    for (const TTSUsageLog& log : m_usageLogs.logs()) {
        if (log.timestamp >= beforeDate) {
            kept.append(log);
            characters += log.characterCount;
        }
    }
    m_usageLogs = EncodedUsageLogs(kept);
    // Each kept record counts under its own kind again, so podcasts and
    // answers of the new month keep their counts.
    setMonthlyStats(MonthlyUsageStats::rebuilt(kept));
    setCurrentMonthCharacters(characters);
    mirrorIntoAppState();
    saveStats();
    saveLogs();
}

void UsageTrackingService::calculateCurrentMonthUsage() {
    const QDateTime start = startOfMonth();
    qint64 characters = 0;
    for (const TTSUsageLog& log : m_usageLogs.logs()) {
        if (log.timestamp >= start) {
            characters += log.characterCount;
        }
    }
    setCurrentMonthCharacters(characters);
    Log::console(QStringLiteral("📊 Current month usage: ") + QString::number(characters));
}

void UsageTrackingService::addUsageLog(const TTSUsageLog& log) {
    checkMonthRollover();
    m_usageLogs.append(log);
    m_pendingLogs.append(log);
    setCurrentMonthCharacters(m_currentMonthCharacters + log.characterCount);
    saveLogs();
    savePendingLogs();
    mirrorIntoAppState();
}

void UsageTrackingService::updateMonthlyStats(const TTSUsageLog& log, EventType eventType) {
    MonthlyUsageStats stats = m_monthlyStats;
    stats.fold(log, eventType);
    setMonthlyStats(stats);
    saveStats();
}

void UsageTrackingService::pingIfAccountLinked() {
    if (const auto email = m_defaults.string(QStringLiteral("userEmail"))) {
        EmailNotificationService::shared().notifyUsageActivityThrottled(*email);
    }
}

void UsageTrackingService::setCurrentMonthCharacters(qint64 value) {
    if (m_currentMonthCharacters != value) {
        m_currentMonthCharacters = value;
        emit currentMonthCharactersChanged();
    }
}

void UsageTrackingService::setMonthlyStats(const MonthlyUsageStats& value) {
    if (!(m_monthlyStats == value)) {
        m_monthlyStats = value;
        emit monthlyStatsChanged();
    }
}

void UsageTrackingService::mirrorIntoAppState() {
    AppState& state = AppState::shared();
    state.setCurrentMonthCharacters(m_currentMonthCharacters);
    state.setUsageSyncStatus(m_usageSyncStatus);
}

void UsageTrackingService::saveStats() {
    if (const auto object = m_monthlyStats.toJson()) {
        m_defaults.set(statsKey, QJsonDocument(*object).toJson(QJsonDocument::Compact));
    }
}

void UsageTrackingService::saveLogs() {
    if (const auto data = m_usageLogs.encoded()) {
        m_defaults.set(logsKey, *data);
    }
}

void UsageTrackingService::savePendingLogs() {
    if (const auto data = m_pendingLogs.encoded()) {
        m_defaults.set(pendingLogsKey, *data);
    }
}
