#include "services/usage/UsageTrackingService.h"

#include "core/Async.h"
#include "core/Clock.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "models/AppState.h"
#include "platform/DesktopNotifications.h"
#include "platform/Preferences.h"
#include "platform/UserDefaults.h"
#include "services/account/SupabaseSyncEngine.h"
#include "services/speech/OpenAISpeech.h"
#include "services/usage/EmailNotificationService.h"
#include "services/usage/TTSProviderCosts.h"
#include "services/usage/UsageLogStore.h"

#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <utility>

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
    const auto unsaved = [this](const QString& message) {
        MainThread::post(this, [this, message] { tellUnsaved(message); });
    };
    m_logsStore = std::make_unique<UsageLogStore>(folder + logsFile, unsaved);
    m_pendingLogsStore = std::make_unique<UsageLogStore>(folder + pendingLogsFile, unsaved);
    loadLocalData();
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
    Log::info(Log::Area::usage,
              QStringLiteral("📊 Tracked TTS: %1 chars | Provider: %2 | Model: %3 | Voice: %4 "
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
        modelName && modelName->compare(OpenAISpeech::model, Qt::CaseInsensitive) == 0;
    const TTSUsageLog log = record(Draft{Graphemes::count(text), provider, modelName, voiceName,
                                         standardModel ? VoiceTier::standard : VoiceTier::premium,
                                         UsageFeature::podcast, requestSource, generationDurationMs,
                                         std::nullopt, audioDurationMs, sessionId,
                                         QMap<QString, QString>{{QStringLiteral("script_length"),
                                                                 QString::number(scriptLength)}}},
                                   EventType::podcast);
    Log::info(Log::Area::usage,
              QStringLiteral("📊 Tracked Podcast: %1 chars | Script: %2 | Provider: %3 | "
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
    Log::info(Log::Area::usage,
              QStringLiteral("📊 Tracked Q&A: %1 chars | Q: %2 | A: %3 | Provider: %4 | "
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

// The month's records as the stores hold them, told on the store's worker.
struct UsageTrackingService::MonthPart {
    // Those of the month.
    QList<TTSUsageLog> logs;
    QDateTime oldest;
    qint64 characters = 0;
    // Whether records of earlier months were left out.
    bool rolledOver = false;
    // The aggregate told again by the records, when it is to be replaced.
    std::optional<MonthlyUsageStats> rebuilt;
    qsizetype imported = 0;
    bool importStored = false;
};

// The records waiting for the backend, of the last weeks only (the charts of
// the last days read nothing older).
struct UsageTrackingService::PendingPart {
    QList<TTSUsageLog> recent;
    qsizetype imported = 0;
    bool importStored = false;
};

void UsageTrackingService::loadLocalData() {
    if (const auto data = m_defaults.data(statsKey)) {
        if (const auto object = Coding::objectFrom(*data)) {
            if (const auto stats = MonthlyUsageStats::fromJson(*object)) {
                m_monthlyStats = *stats;
                m_statsStored = true;
            }
        }
    }
    // What the history says is worked out with it, off the GUI thread.
    const QDateTime start = startOfMonth();
    const bool statsStored = m_statsStored;
    QFuture<MonthPart> month = m_logsStore->load<MonthPart>(
        m_defaults.data(logsKey).value_or(QByteArray()),
        [start, statsStored](UsageLogStore::Loaded loaded) {
            MonthPart part;
            part.imported = loaded.imported;
            part.importStored = loaded.importStored;
            part.rolledOver =
                std::any_of(loaded.logs.cbegin(), loaded.logs.cend(),
                            [&start](const TTSUsageLog& log) { return log.timestamp < start; });
            if (part.rolledOver) {
                for (const TTSUsageLog& log : std::as_const(loaded.logs)) {
                    if (log.timestamp >= start) {
                        part.logs.append(log);
                    }
                }
            } else {
                part.logs = std::move(loaded.logs);
            }
            for (const TTSUsageLog& log : std::as_const(part.logs)) {
                part.characters += log.characterCount;
                if (!part.oldest.isValid() || log.timestamp < part.oldest) {
                    part.oldest = log.timestamp;
                }
            }
            // A lost aggregate is told again by the records it was made from.
            if (part.rolledOver || (!statsStored && !part.logs.isEmpty())) {
                part.rebuilt = MonthlyUsageStats::rebuilt(part.logs);
            }
            return part;
        });
    const QDateTime recent = start.addDays(-recentDays);
    QFuture<PendingPart> pending = m_pendingLogsStore->load<PendingPart>(
        m_defaults.data(pendingLogsKey).value_or(QByteArray()),
        [recent](const UsageLogStore::Loaded& loaded) {
            PendingPart part;
            part.imported = loaded.imported;
            part.importStored = loaded.importStored;
            for (const TTSUsageLog& log : loaded.logs) {
                if (log.timestamp >= recent) {
                    part.recent.append(log);
                }
            }
            return part;
        });
    const auto failed = [this](const QString& reason) { historyFailed(reason); };
    whenFinished(
        month, this,
        [this, pending, failed](const MonthPart& monthPart) {
            whenFinished(
                pending, this,
                [this, monthPart](const PendingPart& pendingPart) {
                    historyArrived(monthPart, pendingPart);
                },
                failed);
        },
        failed);
}

void UsageTrackingService::historyArrived(const MonthPart& month, const PendingPart& pending) {
    imported(logsKey, month.imported, month.importStored, *m_logsStore);
    imported(pendingLogsKey, pending.imported, pending.importStored, *m_pendingLogsStore);
    // Records made while the stores were read follow the stored ones; the
    // stores were read before they were appended.
    const QList<TTSUsageLog> since = m_usageLogs;
    m_usageLogs = month.logs + since;
    m_recentPendingLogs = pending.recent + m_recentPendingLogs;
    noteOldest(month.oldest);
    if (month.rolledOver) {
        Log::info(Log::Area::usage,
                  QStringLiteral("📊 New month detected, archiving previous month's data"));
        m_logsStore->replace(m_usageLogs);
    }
    if (month.rebuilt) {
        MonthlyUsageStats stats = *month.rebuilt;
        for (const TTSUsageLog& log : since) {
            stats.fold(log, MonthlyUsageStats::eventTypeOf(log));
        }
        setMonthlyStats(stats);
        saveStats();
    }
    setCurrentMonthCharacters(month.characters + m_currentMonthCharacters);
    Log::debug(Log::Area::usage, QStringLiteral("📊 Current month usage: ") +
                                     QString::number(m_currentMonthCharacters));
    m_historyLoaded = true;
    checkMonthRollover();
    mirrorIntoAppState();
    emit historyLoadedChanged();
}

void UsageTrackingService::historyFailed(const QString& reason) {
    Log::error(Log::Area::usage, QStringLiteral("❌ Could not read the usage records: ") + reason);
    m_historyLoaded = true;
    emit historyLoadedChanged();
}

void UsageTrackingService::imported(const QString& key, qsizetype count, bool stored,
                                    const UsageLogStore& store) {
    if (count > 0) {
        Log::info(Log::Area::usage, QStringLiteral("ℹ️ Moving ") + QString::number(count) +
                                        QStringLiteral(" usage records from the settings to ") +
                                        store.path());
    }
    // The settings let go of them only once the store holds them.
    if ((count == 0 || stored) && m_defaults.data(key)) {
        m_defaults.remove(key);
    }
}

void UsageTrackingService::tellUnsaved(const QString& message) {
    if (!std::exchange(m_toldUnsaved, true)) {
        DesktopNotifications::shared().notify(QStringLiteral("Usage Not Saved"), message);
    }
}

void UsageTrackingService::noteOldest(const QDateTime& timestamp) {
    if (timestamp.isValid() && (!m_oldestLog.isValid() || timestamp < m_oldestLog)) {
        m_oldestLog = timestamp;
    }
}

QDateTime UsageTrackingService::startOfMonth() const {
    const QDate today = m_clock.now().toLocalTime().date();
    return QDateTime(QDate(today.year(), today.month(), 1), QTime(0, 0), Qt::LocalTime);
}

void UsageTrackingService::checkMonthRollover() {
    // Until the history arrives it is not known what a rollover would drop.
    if (!m_historyLoaded) {
        return;
    }
    const QDateTime start = startOfMonth();
    if (m_oldestLog.isValid() && m_oldestLog < start) {
        Log::info(Log::Area::usage,
                  QStringLiteral("📊 New month detected, archiving previous month's data"));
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
            noteOldest(log.timestamp);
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

void UsageTrackingService::addUsageLog(const TTSUsageLog& log) {
    checkMonthRollover();
    m_usageLogs.append(log);
    m_recentPendingLogs.append(log);
    noteOldest(log.timestamp);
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
    // An address stored empty still counts as linked.
    if (const auto email = Preferences(m_defaults).userEmail()) {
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
