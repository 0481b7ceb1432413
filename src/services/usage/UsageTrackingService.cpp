/*
 * Tracks the characters of paid speech in three files beside the settings file: notes of each paid
 * charge, the current month's records, and records waiting for upload to the backend. Each charge
 * is first appended to the notes. When a run is recorded, its notes are summed into one record
 * that joins the in-memory month list and figures. After the notes' pending writes, that record is
 * appended to the month and upload stores, and a run's notes are dropped once both stores confirm
 * it. At construction the three stores load off the GUI thread, and historyArrived merges them in
 * the order month, upload, notes, recording runs an earlier process left unrecorded. Stores that
 * hold writes back are retried with a doubling delay, and failures raise a desktop notification
 * once per store and state.
 */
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

// Converts cents to dollars with four decimals for log lines; for example 1234 cents gives
// "12.3400".
QString dollars(qint64 cents) {
    return QString::asprintf("%.4f", static_cast<double>(cents) / 100.0);
}

// A store that holds lines back is tried again after these, each wait twice
// the one before: a disk that stays full is not polled hard.
constexpr int firstRetryMs = 2'000;
// With setHolding doubling the wait after each start, the waits run 2, 4, 8 … 128 and 256 seconds,
// and from then on stay at this cap of 300 seconds.
constexpr int longestRetryMs = 300'000;

} // namespace

UsageTrackingService& UsageTrackingService::shared() {
    return Singletons::get<UsageTrackingService>();
}

// Checks off the GUI thread whether the notes file beside the settings file exists and is
// non-empty. Only then does it create the service, whose constructor loads the notes and records
// what an earlier process left. A failed check is ignored and creates nothing.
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
                // Called only for its side effect: creating the singleton runs the constructor and
                // its load.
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

// Builds the three stores in the settings file's folder, then loads. The monthly figures from the
// settings are mirrored at once, while the stored records arrive later through historyArrived.
UsageTrackingService::UsageTrackingService(const Clock& clock, UserDefaults& defaults)
    : m_clock(clock)
    , m_defaults(defaults)
    , m_retry(new QTimer(this))
    , m_retryDelayMs(firstRetryMs) {
    // Single-shot, so each start in setHolding can use a new, longer delay.
    m_retry->setSingleShot(true);
    connect(m_retry, &QTimer::timeout, this, &UsageTrackingService::retryHeld);
    const QString folder = QFileInfo(m_defaults.filePath()).absolutePath() + u'/';
    // Each store tells the GUI thread, while this service lives.
    using Member = std::unique_ptr<UsageLogStore> UsageTrackingService::*;
    // A pointer to a member lets one lambda fill any of the three store fields. The holding
    // callback keeps that pointer so setHolding learns which store changed. Store callbacks are
    // reposted to the GUI thread, and any report on a write marks a notice as due.
    const auto make = [this, &folder](Member member, const QString& file) {
        this->*member = std::make_unique<UsageLogStore>(
            folder + file,
            [this](const QString&, bool) { MainThread::post(this, [this] { noticeDue(); }); },
            [this, member](bool holding) {
                MainThread::post(
                    this, [this, member, holding] { setHolding(*(this->*member), holding); });
            });
    };
    make(&UsageTrackingService::m_logsStore, logsFile);
    make(&UsageTrackingService::m_pendingLogsStore, pendingLogsFile);
    make(&UsageTrackingService::m_paidStore, paidSpeechFile);
    loadLocalData();
    mirrorIntoAppState();
}

UsageTrackingService::~UsageTrackingService() = default;

// Blocks until the stores' queued writes are done. Waiting on the month's store before the notes'
// could return before addUsageLog's deferred append had even reached it.
void UsageTrackingService::waitForStores() {
    // The notes first: a record goes to its stores once they are written.
    m_paidStore->waitForWrites();
    m_logsStore->waitForWrites();
    m_pendingLogsStore->waitForWrites();
}

// Each getter applies a due rollover first, so a month change since the last record is not
// reported as this month's usage.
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

namespace {

// A podcast spoken with the standard model is a standard-tier record, at
// that model's price.
VoiceTier podcastTier(const std::optional<QString>& modelName) {
    // Compared case-insensitively; a podcast with no model name counts as premium.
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

// Yields 0 when the record has no metadata, lacks the key, or the value is not a number, since
// QString::toLongLong returns 0 on failure.
qint64 metadataNumber(const TTSUsageLog& log, const QString& key) {
    return log.metadata ? log.metadata->value(key).toLongLong() : 0;
}

} // namespace

// Writes one info line per kind. Podcasts show their script length and answers show their question
// and answer lengths, all read back from the metadata.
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
    // Fields in TTSUsageLog's order. An invalid draft timestamp, such as the default one from
    // recordPaid, takes the clock's current time. Cost in cents comes from the character count and
    // the per-thousand price.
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
            std::nullopt,
            std::nullopt,
            std::nullopt,
            std::nullopt,
            draft.sessionId,
            draft.metadata};
}

// The session is marked recorded before anything else, so a later notePaid for it starts a fresh
// session and recordNotes skips it. pendingHoldsIt is true when the record came from the upload
// store, so it is not appended there again.
void UsageTrackingService::keep(const TTSUsageLog& log, EventType kind, bool pendingHoldsIt) {
    m_recordedSessions.insert(log.sessionId);
    addUsageLog(log, pendingHoldsIt);
    updateMonthlyStats(log, kind);
    pingIfAccountLinked();
}

// --- Paid speech ---

void UsageTrackingService::notePaid(const Charge& charge, qint64 characters) {
    // Podcasts take their tier from the model, answers are always standard, and other speech keeps
    // the charge's tier. An answer's note carries only the question length; recordNotes adds the
    // answer length from the summed notes.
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
                                         session,
                                         metadata,
                                         {}});
    // Kept in memory and appended to the notes file until stored sees both the month and the
    // upload store hold the session's record.
    m_paidNotes.append(note);
    m_paidStore->append(note);
}

void UsageTrackingService::recordPaid(const QUuid& session) {
    recordNotes(session, QDateTime());
}

// Records every noted session, in order of its first note; recordNotes skips those already
// recorded or waiting. It then retries held stores and blocks on their writes before reporting
// failures.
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
    retryHeld();
    // Nothing is told after this: what the stores did not take is told now,
    // once they have tried.
    waitForStores();
    tellUnsaved();
}

// Sessions that are null, already recorded, or waiting for an unreadable month store are skipped.
// The record sums all the session's notes and copies the other fields from the first.
void UsageTrackingService::recordNotes(const QUuid& session, const QDateTime& at) {
    if (session.isNull() || m_recordedSessions.contains(session) || m_waiting.contains(session)) {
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
    qint64 characters = 0;
    for (const TTSUsageLog& note : std::as_const(notes)) {
        characters += note.characterCount;
    }
    const TTSUsageLog& first = notes.first();
    const EventType kind = MonthlyUsageStats::eventTypeOf(first);
    Draft draft{
        characters,    first.provider,      first.modelName, first.voiceName, first.voiceTier,
        first.feature, first.requestSource, session,         first.metadata,  at};
    // An answer's record counts its question too. For example, a question length of 40 with notes
    // of 120 and 80 characters gives 240 characters, with metadata question 40 and answer 200.
    if (kind == EventType::qa) {
        const qint64 question = metadataNumber(first, QStringLiteral("question_length"));
        draft.characters = question + characters;
        draft.metadata = answerMetadata(question, characters);
    }
    const TTSUsageLog log = logOf(draft);
    keep(log, kind);
    logTracked(log, kind);
    // A notice may have waited for this run's record.
    settleNotice();
}

// Called on the GUI thread as each store confirms a session's record. Only when both sets hold the
// session are its notes dropped. The notes file is told to forget only if notes were actually
// removed, so a repeated confirmation does nothing.
void UsageTrackingService::stored(QSet<QUuid>& store, const QUuid& session) {
    store.insert(session);
    if (!m_inMonth.contains(session) || !m_inPending.contains(session)) {
        return;
    }
    const qsizetype before = m_paidNotes.size();
    m_paidNotes.removeIf([&session](const TTSUsageLog& note) { return note.sessionId == session; });
    if (m_paidNotes.size() != before) {
        m_paidStore->forget({session});
    }
}

// The notes of paid speech an earlier process left.
struct UsageTrackingService::PaidPart {
    QList<TTSUsageLog> notes;
};

namespace {

// The records of a store whose session is one of the notes'.
QHash<QUuid, TTSUsageLog> recordsOfNotes(const QList<TTSUsageLog>& logs,
                                         const QList<TTSUsageLog>& notes) {
    // A session with several records maps to the last one in the list, since QHash::insert
    // replaces earlier entries.
    QSet<QUuid> sessions;
    for (const TTSUsageLog& note : notes) {
        sessions.insert(note.sessionId);
    }
    QHash<QUuid, TTSUsageLog> found;
    for (const TTSUsageLog& log : logs) {
        if (sessions.contains(log.sessionId)) {
            found.insert(log.sessionId, log);
        }
    }
    return found;
}

} // namespace

// The month's records as the stores hold them, told on the store's worker.
struct UsageTrackingService::MonthPart {
    // Those of the month.
    QList<TTSUsageLog> logs;
    // Earliest timestamp among the kept records; stays invalid when there are none.
    QDateTime oldest;
    qint64 characters = 0;
    // Whether records of earlier months were left out.
    bool rolledOver = false;
    // How many records the store moved from the settings, and whether it holds them, so imported
    // can decide whether to drop the settings key.
    qsizetype imported = 0;
    bool importStored = false;
    // Whether the store was read and takes records.
    bool usable = true;
    // The stored records, of any month, of the runs the notes name.
    QHash<QUuid, TTSUsageLog> ofNotes;
};

// The records waiting for the backend, of the last weeks only (the charts of
// the last days read nothing older).
struct UsageTrackingService::PendingPart {
    QList<TTSUsageLog> recent;
    qsizetype imported = 0;
    bool importStored = false;
    bool usable = true;
    QHash<QUuid, TTSUsageLog> ofNotes;
};

// Figures saved in the settings are loaded first and marked as stored, so a later mismatch with
// the records is logged as a warning.
void UsageTrackingService::loadLocalData() {
    if (const auto data = m_defaults.data(statsKey)) {
        if (const auto object = Coding::objectFrom(*data)) {
            if (const auto stats = MonthlyUsageStats::fromJson(*object)) {
                m_monthlyStats = *stats;
                m_statsStored = true;
            }
        }
    }
    // The notes first: each store tells which of their runs it holds. What
    // the history says is worked out with it, off the GUI thread.
    QFuture<PaidPart> paid =
        m_paidStore->load<PaidPart>(QByteArray(), [](UsageLogStore::Loaded loaded) {
            return PaidPart{std::move(loaded.logs)};
        });
    const QDateTime start = startOfMonth();
    // The settings' old records are handed over for import. paid.result() waits for the notes'
    // load, which tells this worker which runs to look up.
    QFuture<MonthPart> month = m_logsStore->load<MonthPart>(
        m_defaults.data(logsKey).value_or(QByteArray()),
        [start, paid](UsageLogStore::Loaded loaded) {
            MonthPart part;
            part.imported = loaded.imported;
            part.importStored = loaded.importStored;
            part.usable = loaded.usable;
            part.ofNotes = recordsOfNotes(loaded.logs, paid.result().notes);
            // Only when some record is older than the month's start are the records filtered;
            // otherwise the list is moved across unchanged.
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
            return part;
        });
    // The cutoff is recentDays before the start of the month, not before today, so the whole month
    // plus that margin is kept.
    const QDateTime recent = start.addDays(-recentDays);
    QFuture<PendingPart> pending = m_pendingLogsStore->load<PendingPart>(
        m_defaults.data(pendingLogsKey).value_or(QByteArray()),
        [recent, paid](const UsageLogStore::Loaded& loaded) {
            PendingPart part;
            part.imported = loaded.imported;
            part.importStored = loaded.importStored;
            part.usable = loaded.usable;
            part.ofNotes = recordsOfNotes(loaded.logs, paid.result().notes);
            for (const TTSUsageLog& log : loaded.logs) {
                if (log.timestamp >= recent) {
                    part.recent.append(log);
                }
            }
            return part;
        });
    const auto failed = [this](const QString& reason) { historyFailed(reason); };
    // Waits on month, then upload, then notes, each continuation on this object's thread. Any
    // failure runs historyFailed, and historyArrived then never runs.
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
    // Drops the settings keys whose records the stores now hold.
    imported(logsKey, month.imported, month.importStored, *m_logsStore);
    imported(pendingLogsKey, pending.imported, pending.importStored, *m_pendingLogsStore);
    // Records made while the stores were read follow the stored ones; the
    // stores were read before they were appended.
    m_usageLogs = month.logs + m_usageLogs;
    m_recentPendingLogs = pending.recent + m_recentPendingLogs;
    noteOldest(month.oldest);
    // Records of an earlier month were dropped from the list, so the month's file is rewritten
    // with what remains.
    if (month.rolledOver) {
        Log::info(Log::Area::usage,
                  QStringLiteral("📊 New month detected, archiving previous month's data"));
        replaceMonth(m_usageLogs);
    }
    // Records made during the load already counted toward m_currentMonthCharacters, so the loaded
    // sum is added to them.
    setCurrentMonthCharacters(month.characters + m_currentMonthCharacters);
    m_historyLoaded = true;
    // Runs after m_historyLoaded is set, so records it keeps pass through addUsageLog's rollover
    // check with the history in place, and before the figures are matched to the records.
    recordLeftNotes(paid.notes, month, pending);
    // Unread (a link into a folder that is not there is no empty store),
    // the month's records say nothing of the figures; a new month's are made
    // again anyway.
    if (month.usable) {
        // A warning is logged only when stored figures existed and no rollover took place; after a
        // rollover, rebuilt figures are expected to differ.
        matchFiguresToRecords(m_statsStored && !month.rolledOver);
    }
    Log::debug(Log::Area::usage, QStringLiteral("📊 Current month usage: ") +
                                     QString::number(m_currentMonthCharacters));
    // A run from an earlier month, recorded from its notes, carries its last note's date. This
    // check archives it out of the month again.
    checkMonthRollover();
    mirrorIntoAppState();
    emit historyLoadedChanged();
    settleNotice();
}

// What an earlier process was paid for is recorded now, each run once,
// whichever store holds it already: a record in the month's store is the
// run's; one only among those waiting for the backend (the month's store
// did not take it, or a kill came between) is the run's too, and joins the
// month's; a run in neither is recorded from its notes, dated by its last
// answer. While the month's store cannot be read, the notes wait.
void UsageTrackingService::recordLeftNotes(const QList<TTSUsageLog>& notes, const MonthPart& month,
                                           const PendingPart& pending) {
    // Notes from an earlier process go ahead of this process's notes, as they stand in the file.
    // last holds each session's latest note time, and sessions keeps first-seen order.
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
    // Waiting sessions are skipped by recordNotes and runsUnderWay, while their notes stay in
    // memory and in the file.
    if (!month.usable) {
        for (const QUuid& session : std::as_const(sessions)) {
            m_waiting.insert(session);
        }
        Log::warning(Log::Area::usage,
                     QStringLiteral("⚠️ The speech of ") + QString::number(sessions.size()) +
                         QStringLiteral(" runs that an earlier session paid for waits in ") +
                         m_paidStore->path() +
                         QStringLiteral(" until the month's usage records can be read"));
        return;
    }
    const QDateTime start = startOfMonth();
    qsizetype left = 0;
    for (const QUuid& session : std::as_const(sessions)) {
        // The month's store already has the run. Its upload copy is written if missing, and the
        // month's confirmation counts at once.
        if (const auto found = month.ofNotes.constFind(session); found != month.ofNotes.cend()) {
            m_recordedSessions.insert(session);
            if (pending.ofNotes.contains(session)) {
                m_inPending.insert(session);
            } else {
                // Killed before its copy was written.
                if (found->timestamp >= start.addDays(-recentDays)) {
                    m_recentPendingLogs.append(*found);
                }
                // Confirmation arrives on the store's worker and is reposted to the GUI thread.
                m_pendingLogsStore->append(*found, [this, session] {
                    MainThread::post(this, [this, session] { stored(m_inPending, session); });
                });
            }
            stored(m_inMonth, session);
        } else if (const auto copy = pending.ofNotes.constFind(session);
                   copy != pending.ofNotes.cend()) {
            m_inPending.insert(session);
            // An upload copy alone means the month's store never got the record. If it dates from
            // an earlier month, both sides count as done; otherwise keep adds it to the month
            // without copying it back to the upload store.
            if (copy->timestamp < start) {
                // Of an earlier month: no month's record is due.
                m_recordedSessions.insert(session);
                stored(m_inMonth, session);
            } else {
                keep(*copy, MonthlyUsageStats::eventTypeOf(*copy), true);
            }
        } else {
            ++left;
            // Neither store has the run, so it is recorded from its notes and dated by its latest
            // note.
            recordNotes(session, last.value(session));
        }
    }
    if (left > 0) {
        Log::info(Log::Area::usage, QStringLiteral("📊 Recorded the speech of ") +
                                        QString::number(left) +
                                        QStringLiteral(" runs that an earlier session paid for"));
    }
}

// Rebuilds the figures from the month's records and replaces and saves the stored figures only
// when they differ.
void UsageTrackingService::matchFiguresToRecords(bool sayIt) {
    const MonthlyUsageStats told = MonthlyUsageStats::rebuilt(m_usageLogs);
    if (m_monthlyStats == told) {
        return;
    }
    if (sayIt) {
        Log::warning(Log::Area::usage,
                     QStringLiteral("⚠️ The month's usage figures did not match "
                                    "its records and were made again from "
                                    "them"));
    }
    setMonthlyStats(told);
    saveStats();
}

// Marks the history as loaded even on failure, so rollover checks go ahead. Notes an earlier
// process left are not recorded in this process.
void UsageTrackingService::historyFailed(const QString& reason) {
    Log::error(Log::Area::usage, QStringLiteral("❌ Could not read the usage records: ") + reason);
    m_historyLoaded = true;
    emit historyLoadedChanged();
}

// When count is 0 there is nothing to move, so a key still present is removed anyway. Otherwise
// the key stays until the store reports it holds the records.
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

// Reached through a store's write report, reposted to the GUI thread.
void UsageTrackingService::noticeDue() {
    m_noticeDue = true;
    settleNotice();
}

// True while some note belongs to a session neither recorded nor waiting, so a run is still
// collecting charges.
bool UsageTrackingService::runsUnderWay() const {
    return std::any_of(m_paidNotes.cbegin(), m_paidNotes.cend(), [this](const TTSUsageLog& note) {
        return !m_recordedSessions.contains(note.sessionId) && !m_waiting.contains(note.sessionId);
    });
}

// m_settling keeps a single chain running. A notice that arrives meanwhile stays due, and the
// settleNotice call at the chain's end picks it up.
void UsageTrackingService::settleNotice() {
    if (!m_noticeDue || m_settling) {
        return;
    }
    // While the notes are not saved, what becomes of a read depends on
    // whether its record is: known once it has been tried.
    if (m_paidStore->keeping().state != UsageLogStore::Keeping::State::written && runsUnderWay()) {
        return;
    }
    m_noticeDue = false;
    m_settling = true;
    // Once the writes asked for so far have been tried: the notes', then
    // the records' that the notes' worker hands to the other two. In the
    // order the stores go, so that each hands on to one still there.
    UsageLogStore* month = m_logsStore.get();
    UsageLogStore* pending = m_pendingLogsStore.get();
    // Each then callback runs after that store's writes requested so far. The final step is
    // reposted to the GUI thread.
    m_paidStore->then([this, month, pending] {
        pending->then([this, month] {
            month->then([this] {
                MainThread::post(this, [this] {
                    m_settling = false;
                    tellUnsaved();
                    settleNotice();
                });
            });
        });
    });
}

// m_told keeps each store and state pair already reported, so each pair raises one notification
// per process. Any new pair brings a message that describes every current failure.
void UsageTrackingService::tellUnsaved() {
    using State = UsageLogStore::Keeping::State;
    struct Failure {
        const UsageLogStore* store;
        UsageLogStore::Keeping keeping;
    };
    QList<Failure> failures;
    bool untold = false;
    for (const UsageLogStore* store :
         {m_paidStore.get(), m_logsStore.get(), m_pendingLogsStore.get()}) {
        const UsageLogStore::Keeping keeping = store->keeping();
        if (keeping.state == State::written) {
            continue;
        }
        failures.append({store, keeping});
        const QPair<const UsageLogStore*, int> failure{store, static_cast<int>(keeping.state)};
        if (!m_told.contains(failure)) {
            m_told.append(failure);
            untold = true;
        }
    }
    if (!untold) {
        return;
    }
    // True if the store failed at all, or, when a state is given, failed in that state.
    const auto failing = [&failures](const UsageLogStore* store,
                                     std::optional<State> state = std::nullopt) {
        return std::any_of(failures.cbegin(), failures.cend(), [&](const Failure& failure) {
            return failure.store == store && (!state || failure.keeping.state == *state);
        });
    };
    const auto named = [this](const UsageLogStore* store) {
        const QString form = store == m_paidStore.get()   ? QStringLiteral("its notes of paid "
                                                                             "speech \"%1\"")
                             : store == m_logsStore.get() ? QStringLiteral("the month's usage "
                                                                           "records \"%1\"")
                                                          : QStringLiteral("the usage records "
                                                                           "waiting for upload "
                                                                           "\"%1\"");
        return form.arg(store->path());
    };
    QStringList sentences;
    // Those held back, by reason: a full disk fails them together.
    QStringList reasons;
    // Held stores are grouped by reason. For example, notes and month held for one reason give one
    // sentence naming both.
    for (const Failure& failure : std::as_const(failures)) {
        if (failure.keeping.state == State::held && !reasons.contains(failure.keeping.reason)) {
            reasons.append(failure.keeping.reason);
        }
    }
    for (const QString& reason : std::as_const(reasons)) {
        QStringList stores;
        for (const Failure& failure : std::as_const(failures)) {
            if (failure.keeping.state == State::held && failure.keeping.reason == reason) {
                stores.append(named(failure.store));
            }
        }
        // The last name is joined with "and"; three stores read "A, B and C".
        const QString last = stores.takeLast();
        sentences.append(QStringLiteral("Lectoria could not save %1: %2.")
                             .arg(stores.isEmpty() ? last
                                                   : stores.join(QStringLiteral(", ")) +
                                                         QStringLiteral(" and ") + last,
                                  reason));
    }
    if (!reasons.isEmpty()) {
        sentences.append(QStringLiteral("It tries again while it runs and when it quits."));
    }
    for (const Failure& failure : std::as_const(failures)) {
        if (failure.keeping.state == State::leftAlone) {
            sentences.append(QStringLiteral("Lectoria leaves %1 as they are (%2).")
                                 .arg(named(failure.store), failure.keeping.reason));
        }
    }
    const UsageLogStore* notes = m_paidStore.get();
    const UsageLogStore* month = m_logsStore.get();
    // The closing sentence depends on which of the notes and month stores fail, and whether both
    // are left alone.
    if (failing(notes) && failing(month)) {
        sentences.append(
            failing(notes, State::leftAlone) && failing(month, State::leftAlone)
                ? QStringLiteral("What a read is paid for is counted in this session only: it "
                                 "is not recorded.")
                : QStringLiteral("What a read is paid for is counted in this session; if "
                                 "Lectoria quits before it can save it, the read is not "
                                 "recorded."));
    } else if (failing(notes)) {
        sentences.append(QStringLiteral("Each read is still recorded as it ends; what a read "
                                        "under way when Lectoria stops unexpectedly was paid "
                                        "for is lost."));
        if (failing(m_pendingLogsStore.get())) {
            sentences.append(QStringLiteral("A read's copy waiting for upload is not made if "
                                            "Lectoria quits before it can save it."));
        }
    } else if (failing(month)) {
        sentences.append(
            failing(month, State::leftAlone)
                ? QStringLiteral("What a read is paid for is counted in this session and kept "
                                 "in the notes, from which a later start records it once the "
                                 "file can be read and written.")
                : QStringLiteral("What a read is paid for is counted in this session and kept "
                                 "in the notes until its record is saved, by a later start if "
                                 "need be."));
    } else {
        sentences.append(QStringLiteral("Each read is still recorded, and kept in the notes "
                                        "until its copy waiting for upload is saved, by a "
                                        "later start if need be."));
    }
    DesktopNotifications::shared().notify(QStringLiteral("Usage Not Saved"), sentences.join(u' '));
}

// m_holding is the set of stores holding writes back. The delay resets only when every store has
// let go. While stores hold, the timer starts if idle and the next delay doubles; for example, the
// first hold waits 2000 ms and sets 4000 ms for the next.
void UsageTrackingService::setHolding(const UsageLogStore& store, bool holding) {
    if (!holding) {
        m_holding.remove(&store);
        if (m_holding.isEmpty()) {
            m_retry->stop();
            m_retryDelayMs = firstRetryMs;
        }
        return;
    }
    m_holding.insert(&store);
    if (!m_retry->isActive()) {
        m_retry->start(m_retryDelayMs);
        m_retryDelayMs = std::min(m_retryDelayMs * 2, longestRetryMs);
    }
}

void UsageTrackingService::retryHeld() {
    for (UsageLogStore* store : {m_logsStore.get(), m_pendingLogsStore.get(), m_paidStore.get()}) {
        store->retry();
    }
}

// An invalid timestamp is ignored; otherwise the earliest one seen is kept.
void UsageTrackingService::noteOldest(const QDateTime& timestamp) {
    if (timestamp.isValid() && (!m_oldestLog.isValid() || timestamp < m_oldestLog)) {
        m_oldestLog = timestamp;
    }
}

// Midnight local time on the first of the current month; for example, 15 March at 10:00 local
// gives 1 March at 00:00 local.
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

// m_oldestLog is cleared and recomputed from the kept records only. The figures are rebuilt,
// saved, and the month's file is rewritten with the kept records.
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
    replaceMonth(kept);
}

// The rollover check runs first, so an earlier month is archived before the new record joins. With
// pendingHoldsIt, the record goes neither to the recent list nor to the upload store.
void UsageTrackingService::addUsageLog(const TTSUsageLog& log, bool pendingHoldsIt) {
    checkMonthRollover();
    m_usageLogs.append(log);
    noteOldest(log.timestamp);
    setCurrentMonthCharacters(m_currentMonthCharacters + log.characterCount);
    if (!pendingHoldsIt) {
        m_recentPendingLogs.append(log);
    }
    // The record goes to its stores once the notes it is made of are on
    // disk: a kill between the two leaves notes that the next start finishes
    // the record from. Told on the GUI thread, while this service lives.
    const QUuid session = log.sessionId;
    UsageLogStore* month = m_logsStore.get();
    UsageLogStore* pending = pendingHoldsIt ? nullptr : m_pendingLogsStore.get();
    // The raw store pointers stay valid while the service and its stores live, and the callbacks
    // are reposted to this object.
    m_paidStore->then([this, log, session, month, pending] {
        month->append(log, [this, session] {
            MainThread::post(this, [this, session] { stored(m_inMonth, session); });
        });
        if (pending) {
            pending->append(log, [this, session] {
                MainThread::post(this, [this, session] { stored(m_inPending, session); });
            });
        }
    });
    mirrorIntoAppState();
}

void UsageTrackingService::replaceMonth(const QList<TTSUsageLog>& logs) {
    // After the records asked for before, which wait for their notes.
    m_paidStore->then([month = m_logsStore.get(), logs] { month->replace(logs); });
}

// Works on a copy. setMonthlyStats signals only on change, while the figures are saved every time.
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

// Signals only when the value changes.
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

// Copies the month's character count and the sync status into the shared AppState.
void UsageTrackingService::mirrorIntoAppState() {
    AppState& state = AppState::shared();
    state.setCurrentMonthCharacters(m_currentMonthCharacters);
    state.setUsageSyncStatus(m_usageSyncStatus);
}

// Saved as compact JSON under statsKey. Nothing is written if the figures produce no JSON object.
void UsageTrackingService::saveStats() {
    if (const auto object = m_monthlyStats.toJson()) {
        m_defaults.set(statsKey, QJsonDocument(*object).toJson(QJsonDocument::Compact));
    }
}
