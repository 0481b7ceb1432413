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
#include "services/usage/UsageLogStore.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>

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
    const QString folder = QFileInfo(m_defaults.filePath()).absolutePath() + u'/';
    m_logsStore = std::make_unique<UsageLogStore>(folder + logsFile);
    m_pendingLogsStore = std::make_unique<UsageLogStore>(folder + pendingLogsFile);
    loadLocalData();
    calculateCurrentMonthUsage();
    mirrorIntoAppState();
}

UsageTrackingService::~UsageTrackingService() = default;

void UsageTrackingService::waitForStores() {
    m_logsStore->waitForWrites();
    m_pendingLogsStore->waitForWrites();
}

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
    return m_usageLogs;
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
    m_usageLogs = importOnce(logsKey, *m_logsStore);
    for (const TTSUsageLog& log : m_usageLogs) {
        noteOldest(log);
    }
    // Only the last weeks are ever read (the charts of the last days).
    const QDateTime recent = startOfMonth().addDays(-recentDays);
    for (const TTSUsageLog& log : importOnce(pendingLogsKey, *m_pendingLogsStore)) {
        if (log.timestamp >= recent) {
            m_recentPendingLogs.append(log);
        }
    }
    if (stats) {
        m_monthlyStats = *stats;
    } else if (!m_usageLogs.isEmpty()) {
        // A lost aggregate is told again by the records it was made from.
        m_monthlyStats = MonthlyUsageStats::rebuilt(m_usageLogs);
        saveStats();
    }
    checkMonthRollover();
}

QList<TTSUsageLog> UsageTrackingService::importOnce(const QString& key, UsageLogStore& store) {
    QList<TTSUsageLog> logs = store.load();
    const std::optional<QByteArray> data = m_defaults.data(key);
    if (!data) {
        return logs;
    }
    QSet<QUuid> stored;
    for (const TTSUsageLog& log : logs) {
        stored.insert(log.id);
    }
    QList<TTSUsageLog> moved;
    for (const TTSUsageLog& log : TTSUsageLog::decodeList(*data)) {
        if (!stored.contains(log.id)) {
            moved.append(log);
        }
    }
    if (moved.isEmpty()) {
        m_defaults.remove(key);
        return logs;
    }
    Log::console(QStringLiteral("ℹ️ Moving ") + QString::number(moved.size()) +
                 QStringLiteral(" usage records from the settings to ") + store.path());
    // The settings let go of them only once the store holds them.
    moved += logs;
    store.replace(moved, [&defaults = m_defaults, key] { defaults.remove(key); });
    return moved;
}

void UsageTrackingService::noteOldest(const TTSUsageLog& log) {
    if (!m_oldestLog.isValid() || log.timestamp < m_oldestLog) {
        m_oldestLog = log.timestamp;
    }
}

QDateTime UsageTrackingService::startOfMonth() const {
    const QDate today = m_clock.now().toLocalTime().date();
    return QDateTime(QDate(today.year(), today.month(), 1), QTime(0, 0), Qt::LocalTime);
}

void UsageTrackingService::checkMonthRollover() {
    const QDateTime start = startOfMonth();
    if (m_oldestLog.isValid() && m_oldestLog < start) {
        Log::console(QStringLiteral("📊 New month detected, archiving previous month's data"));
        archiveOldLogsAndReset(start);
    }
}

void UsageTrackingService::archiveOldLogsAndReset(const QDateTime& beforeDate) {
    QList<TTSUsageLog> kept;
    qint64 characters = 0;
    m_oldestLog = QDateTime();
    for (const TTSUsageLog& log : m_usageLogs) {
        if (log.timestamp >= beforeDate) {
            kept.append(log);
            characters += log.characterCount;
            noteOldest(log);
        }
    }
    m_usageLogs = kept;
    // Each kept record counts under its own kind again, so podcasts and
    // answers of the new month keep their counts.
    setMonthlyStats(MonthlyUsageStats::rebuilt(kept));
    setCurrentMonthCharacters(characters);
    mirrorIntoAppState();
    saveStats();
    m_logsStore->replace(kept);
}

void UsageTrackingService::calculateCurrentMonthUsage() {
    const QDateTime start = startOfMonth();
    qint64 characters = 0;
    for (const TTSUsageLog& log : m_usageLogs) {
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
    m_recentPendingLogs.append(log);
    noteOldest(log);
    setCurrentMonthCharacters(m_currentMonthCharacters + log.characterCount);
    m_logsStore->append(log);
    m_pendingLogsStore->append(log);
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
