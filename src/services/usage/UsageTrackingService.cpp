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
#include <QHash>
#include <QJsonDocument>
#include <QtConcurrent>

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

void UsageTrackingService::recordLeftPaidSpeech() {
    const QString path =
        QFileInfo(UserDefaults::standard().filePath()).absolutePath() + u'/' + paidSpeechFile;
    whenFinished(
        QtConcurrent::run([path] {
            const QFileInfo file(path);
            return file.isFile() && file.size() > 0;
        }),
        guiThreadAnchor(),
        [](bool left) {
            if (left) {
                UsageTrackingService::shared();
            }
        },
        [](const QString&) {});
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
    m_paidStore = std::make_unique<UsageLogStore>(folder + paidSpeechFile, unsaved);
    loadLocalData();
    mirrorIntoAppState();
}

UsageTrackingService::~UsageTrackingService() = default;

void UsageTrackingService::waitForStores() {
    m_logsStore->waitForWrites();
    m_pendingLogsStore->waitForWrites();
    m_paidStore->waitForWrites();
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
    logTracked(record(Draft{Graphemes::count(text),
                            provider,
                            modelName,
                            voiceName,
                            voiceTier,
                            feature,
                            requestSource,
                            generationDurationMs,
                            timeToFirstByteMs,
                            audioDurationMs,
                            sessionId,
                            std::nullopt,
                            {}},
                      EventType::tts),
               EventType::tts);
}

namespace {

// A podcast spoken with the standard model is a standard-tier record, at
// that model's price.
VoiceTier podcastTier(const std::optional<QString>& modelName) {
    return modelName && modelName->compare(OpenAISpeech::model, Qt::CaseInsensitive) == 0
               ? VoiceTier::standard
               : VoiceTier::premium;
}

QMap<QString, QString> scriptMetadata(qint64 scriptLength) {
    return {{QStringLiteral("script_length"), QString::number(scriptLength)}};
}

QMap<QString, QString> answerMetadata(qint64 questionLength, qint64 answerLength) {
    return {{QStringLiteral("question_length"), QString::number(questionLength)},
            {QStringLiteral("answer_length"), QString::number(answerLength)}};
}

qint64 metadataNumber(const TTSUsageLog& log, const QString& key) {
    return log.metadata ? log.metadata->value(key).toLongLong() : 0;
}

} // namespace

void UsageTrackingService::trackPodcastGeneration(
    const QString& text, qint64 scriptLength, const QString& provider,
    const std::optional<QString>& modelName, const std::optional<QString>& voiceName,
    const QString& requestSource, std::optional<qint64> generationDurationMs,
    std::optional<qint64> audioDurationMs, const QUuid& sessionId) {
    logTracked(record(Draft{Graphemes::count(text),
                            provider,
                            modelName,
                            voiceName,
                            podcastTier(modelName),
                            UsageFeature::podcast,
                            requestSource,
                            generationDurationMs,
                            std::nullopt,
                            audioDurationMs,
                            sessionId,
                            scriptMetadata(scriptLength),
                            {}},
                      EventType::podcast),
               EventType::podcast);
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
    logTracked(record(Draft{questionLength + answerLength,
                            provider,
                            modelName,
                            voiceName,
                            VoiceTier::standard,
                            UsageFeature::qa,
                            requestSource,
                            generationDurationMs,
                            std::nullopt,
                            std::nullopt,
                            sessionId,
                            answerMetadata(questionLength, answerLength),
                            {}},
                      EventType::qa),
               EventType::qa);
}

void UsageTrackingService::logTracked(const TTSUsageLog& log, EventType kind) {
    switch (kind) {
    case EventType::tts:
        Log::info(Log::Area::usage,
                  QStringLiteral("📊 Tracked TTS: %1 chars | Provider: %2 | Model: %3 | Voice: %4 "
                                 "| Tier: %5 | Feature: %6 | Source: %7 | Cost: $%8 | Duration: "
                                 "%9ms")
                      .arg(QString::number(log.characterCount), log.provider, orNA(log.modelName),
                           orNA(log.voiceName), displayName(log.voiceTier), log.feature,
                           log.requestSource, dollars(log.totalCostCents),
                           QString::number(log.generationDurationMs.value_or(0))));
        return;
    case EventType::podcast:
        Log::info(Log::Area::usage,
                  QStringLiteral("📊 Tracked Podcast: %1 chars | Script: %2 | Provider: %3 | "
                                 "Model: %4 | Voice: %5 | Cost: $%6")
                      .arg(QString::number(log.characterCount),
                           QString::number(metadataNumber(log, QStringLiteral("script_length"))),
                           log.provider, orNA(log.modelName), orNA(log.voiceName),
                           dollars(log.totalCostCents)));
        return;
    case EventType::qa:
        Log::info(Log::Area::usage,
                  QStringLiteral("📊 Tracked Q&A: %1 chars | Q: %2 | A: %3 | Provider: %4 | "
                                 "Model: %5 | Cost: $%6")
                      .arg(QString::number(log.characterCount),
                           QString::number(metadataNumber(log, QStringLiteral("question_length"))),
                           QString::number(metadataNumber(log, QStringLiteral("answer_length"))),
                           log.provider, orNA(log.modelName), dollars(log.totalCostCents)));
        return;
    }
}

TTSUsageLog UsageTrackingService::logOf(const Draft& draft) const {
    // A model the caller does not name is left out: the record may be of
    // another provider's speech.
    const double price =
        TTSProviderCosts::costPerKChars(draft.provider, draft.modelName, draft.tier);
    return {QUuid::createUuid(),
            draft.timestamp.isValid() ? draft.timestamp : m_clock.now(),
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
}

TTSUsageLog UsageTrackingService::record(const Draft& draft, EventType kind,
                                         std::function<void()> written) {
    const TTSUsageLog log = logOf(draft);
    addUsageLog(log, std::move(written));
    updateMonthlyStats(log, kind);
    pingIfAccountLinked();
    return log;
}

// --- Paid speech ---

void UsageTrackingService::notePaid(const Charge& charge, qint64 characters) {
    const bool podcast = charge.feature == UsageFeature::podcast;
    const bool answer = charge.feature == UsageFeature::qa;
    const VoiceTier tier = podcast  ? podcastTier(charge.modelName)
                           : answer ? VoiceTier::standard
                                    : charge.voiceTier;
    std::optional<QMap<QString, QString>> metadata;
    if (podcast) {
        metadata = scriptMetadata(charge.scriptLength);
    } else if (answer) {
        metadata = QMap<QString, QString>{
            {QStringLiteral("question_length"), QString::number(charge.questionLength)}};
    }
    // Answered after its run's record (only while quitting): a session of
    // its own, recorded at the next start.
    const QUuid session =
        m_recordedSessions.contains(charge.session) ? QUuid::createUuid() : charge.session;
    const TTSUsageLog note = logOf(Draft{characters,
                                         charge.provider,
                                         charge.modelName,
                                         charge.voiceName,
                                         tier,
                                         charge.feature,
                                         charge.requestSource,
                                         std::nullopt,
                                         std::nullopt,
                                         std::nullopt,
                                         session,
                                         metadata,
                                         {}});
    m_paidNotes.append(note);
    m_paidStore->append(note);
}

void UsageTrackingService::recordPaid(const QUuid& session) {
    recordNotes(session, QDateTime());
}

void UsageTrackingService::recordAllPaid() {
    QList<QUuid> sessions;
    for (const TTSUsageLog& note : std::as_const(m_paidNotes)) {
        if (!sessions.contains(note.sessionId)) {
            sessions.append(note.sessionId);
        }
    }
    for (const QUuid& session : std::as_const(sessions)) {
        recordNotes(session, QDateTime());
    }
}

void UsageTrackingService::recordNotes(const QUuid& session, const QDateTime& at) {
    if (session.isNull() || m_recordedSessions.contains(session)) {
        return;
    }
    QList<TTSUsageLog> notes;
    for (const TTSUsageLog& note : std::as_const(m_paidNotes)) {
        if (note.sessionId == session) {
            notes.append(note);
        }
    }
    if (notes.isEmpty()) {
        return;
    }
    m_recordedSessions.insert(session);
    qint64 characters = 0;
    for (const TTSUsageLog& note : std::as_const(notes)) {
        characters += note.characterCount;
    }
    const TTSUsageLog& first = notes.first();
    const EventType kind = MonthlyUsageStats::eventTypeOf(first);
    Draft draft{characters,
                first.provider,
                first.modelName,
                first.voiceName,
                first.voiceTier,
                first.feature,
                first.requestSource,
                std::nullopt,
                std::nullopt,
                std::nullopt,
                session,
                first.metadata,
                at};
    if (kind == EventType::qa) {
        const qint64 question = metadataNumber(first, QStringLiteral("question_length"));
        draft.characters = question + characters;
        draft.metadata = answerMetadata(question, characters);
    }
    logTracked(record(draft, kind, [this, session] { paidRecordWritten(session); }), kind);
}

void UsageTrackingService::paidRecordWritten(const QUuid& session) {
    const qsizetype before = m_paidNotes.size();
    m_paidNotes.removeIf([&session](const TTSUsageLog& note) { return note.sessionId == session; });
    if (m_paidNotes.size() != before) {
        m_paidStore->replace(m_paidNotes);
    }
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
    // The session of every stored record, of any month.
    QSet<QUuid> sessions;
};

// The records waiting for the backend, of the last weeks only (the charts of
// the last days read nothing older).
struct UsageTrackingService::PendingPart {
    QList<TTSUsageLog> recent;
    qsizetype imported = 0;
    bool importStored = false;
};

// The notes of paid speech an earlier process left.
struct UsageTrackingService::PaidPart {
    QList<TTSUsageLog> notes;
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
            for (const TTSUsageLog& log : std::as_const(loaded.logs)) {
                part.sessions.insert(log.sessionId);
            }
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
    QFuture<PaidPart> paid =
        m_paidStore->load<PaidPart>(QByteArray(), [](UsageLogStore::Loaded loaded) {
            return PaidPart{std::move(loaded.logs)};
        });
    const auto failed = [this](const QString& reason) { historyFailed(reason); };
    whenFinished(
        month, this,
        [this, pending, paid, failed](const MonthPart& monthPart) {
            whenFinished(
                pending, this,
                [this, paid, monthPart, failed](const PendingPart& pendingPart) {
                    whenFinished(
                        paid, this,
                        [this, monthPart, pendingPart](const PaidPart& paidPart) {
                            historyArrived(monthPart, pendingPart, paidPart);
                        },
                        failed);
                },
                failed);
        },
        failed);
}

void UsageTrackingService::historyArrived(const MonthPart& month, const PendingPart& pending,
                                          const PaidPart& paid) {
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
    // Told written by the month's store: a record is made when it is there.
    recordLeftNotes(paid.notes, month.sessions);
    emit historyLoadedChanged();
}

// What an earlier process was paid for and did not record (it was killed
// first) is recorded now, each run once, dated by its last answer; a run
// whose record is stored already is not recorded again.
void UsageTrackingService::recordLeftNotes(const QList<TTSUsageLog>& notes,
                                           const QSet<QUuid>& recorded) {
    if (notes.isEmpty()) {
        return;
    }
    // Those of this process follow them in the file.
    m_paidNotes = notes + m_paidNotes;
    QList<QUuid> sessions;
    QHash<QUuid, QDateTime> last;
    for (const TTSUsageLog& note : notes) {
        if (!last.contains(note.sessionId)) {
            sessions.append(note.sessionId);
        }
        last[note.sessionId] = std::max(last.value(note.sessionId), note.timestamp);
    }
    qsizetype left = 0;
    for (const QUuid& session : std::as_const(sessions)) {
        if (recorded.contains(session)) {
            m_recordedSessions.insert(session);
            paidRecordWritten(session);
        } else {
            ++left;
            recordNotes(session, last.value(session));
        }
    }
    if (left > 0) {
        Log::info(Log::Area::usage, QStringLiteral("📊 Recorded the speech of ") +
                                        QString::number(left) +
                                        QStringLiteral(" runs that an earlier session paid for"));
    }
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

void UsageTrackingService::addUsageLog(const TTSUsageLog& log, std::function<void()> written) {
    checkMonthRollover();
    m_usageLogs.append(log);
    m_recentPendingLogs.append(log);
    noteOldest(log.timestamp);
    setCurrentMonthCharacters(m_currentMonthCharacters + log.characterCount);
    if (written) {
        // Told on the GUI thread, while this service lives.
        m_logsStore->append(
            log, [this, written = std::move(written)] { MainThread::post(this, written); });
    } else {
        m_logsStore->append(log);
    }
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
