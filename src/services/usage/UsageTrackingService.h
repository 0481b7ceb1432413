#pragma once

#include "models/usage/MonthlyUsageStats.h"
#include "models/usage/TTSUsageLog.h"
#include "models/voices/Voice.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

class Clock;
class SupabaseSyncEngine;
class UsageLogStore;
class UserDefaults;

// Records every speech generation with its characters and cost, keeps the
// records of the current calendar month and their aggregate, mirrors the
// month's characters into AppState and restarts the usage-activity ping when
// an account e-mail is stored. GUI thread only.
//
// A run's paid speech is noted as each answer comes ("paidSpeech.jsonl",
// each note on disk at once) and recorded in one record when the run is
// done: the notes are the journal from which every record is made, and they
// leave it only once the record is in the month's store and among those
// waiting for the backend. A run is known by its session: the next start
// finishes what a killed process left half done (a record in one store and
// not the other, notes whose record was never made), so that each run is in
// each store once. A run whose record the month's store could not take is
// counted in the figures and waits in the notes until it can; while that
// store cannot be read, the runs of the notes wait unrecorded.
//
// The month's records are the one truth of the ledger: the aggregate in the
// user defaults follows them, and a start that finds it saying otherwise
// makes it again from them.
//
// The aggregate lives in the user defaults; the month's records and those
// waiting for the backend live in stores of their own beside the settings
// file ("ttsUsageLogs.jsonl", "pendingTTSUsageLogs.jsonl"), read and appended
// to off the GUI thread: what a record costs does not grow with the history.
// Records that earlier versions kept in the user defaults move to these
// stores once.
//
// The stores are read when the service is made; until they arrive
// (historyLoaded) the figures hold only the records made since, and those
// are added to the history when it arrives.
//
// The month rolls over (earlier records dropped, aggregate rebuilt) whenever
// a record is added or the month's figures are read.
//
// A record or note that cannot be written (a full disk) is tried again while
// the service runs, less and less often, with the next record and at quit.
// The user is told by a desktop notification which stores did not take what
// they were given and what becomes of a read, once that is known: once the
// writes asked for so far have been tried, and, while the notes are not
// saved, the runs under way recorded. A store failing later in a way not
// told yet is told again.
class UsageTrackingService : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 currentMonthCharacters READ currentMonthCharacters NOTIFY
                   currentMonthCharactersChanged)
    Q_PROPERTY(QString usageSyncStatus READ usageSyncStatus NOTIFY usageSyncStatusChanged)
    Q_PROPERTY(MonthlyUsageStats monthlyStats READ monthlyStats NOTIFY monthlyStatsChanged)
    Q_PROPERTY(bool historyLoaded READ historyLoaded NOTIFY historyLoadedChanged)

public:
    using EventType = UsageEventType;

    inline static const QString statsKey = QStringLiteral("monthlyUsageStats");
    // Where earlier versions kept the records; read once, then removed.
    inline static const QString logsKey = QStringLiteral("ttsUsageLogs");
    inline static const QString pendingLogsKey = QStringLiteral("pendingTTSUsageLogs");
    // The stores, in the folder of the settings file.
    inline static const QString logsFile = QStringLiteral("ttsUsageLogs.jsonl");
    inline static const QString pendingLogsFile = QStringLiteral("pendingTTSUsageLogs.jsonl");
    // The speech paid for by runs that have not left their record yet.
    inline static const QString paidSpeechFile = QStringLiteral("paidSpeech.jsonl");

    // What one run's paid speech is recorded as, all but its characters: the
    // run's session (its record's), the record's kind by its feature, and
    // that kind's fields.
    struct Charge {
        QUuid session;
        QString feature; // UsageFeature: a speech feature, podcast or qa
        QString provider;
        std::optional<QString> modelName;
        std::optional<QString> voiceName;
        VoiceTier voiceTier = VoiceTier::premium; // of a speech record
        QString requestSource;
        qint64 scriptLength = 0;   // podcast: the whole script's characters
        qint64 questionLength = 0; // qa: the question's characters
    };

    static UsageTrackingService& shared();
    // At start: when an earlier process left paid speech unrecorded, the
    // shared service is made, which records it; else nothing is made.
    static void recordLeftPaidSpeech();

    // A service of its own, over a store and clock of its own, as a test or
    // a benchmark makes one: the stores are read as it is made. Unlike the
    // shared one it holds no backend sync engine.
    UsageTrackingService(const Clock& clock, UserDefaults& defaults);
    ~UsageTrackingService() override;

    qint64 currentMonthCharacters();
    const QString& usageSyncStatus() const { return m_usageSyncStatus; }
    // Whether the stored records have been read.
    bool historyLoaded() const { return m_historyLoaded; }
    MonthlyUsageStats monthlyStats();
    // The month's records in the order they were added.
    QList<TTSUsageLog> exportUsageData();
    // The records still waiting for the backend from the last weeks (since
    // recentDays before the month's start), in the order they were added;
    // unlike the month's they outlive the month's rollover.
    const QList<TTSUsageLog>& pendingUsageData() const { return m_recentPendingLogs; }
    inline static constexpr int recentDays = 15;
    // Waits until the records asked for are in the stores.
    void waitForStores();
    // Midnight of the first day of the current month, local time.
    QDateTime startOfCurrentMonth() const { return startOfMonth(); }

    // `characters` of the run's speech were answered (paid for): noted on
    // disk at once.
    void notePaid(const Charge& charge, qint64 characters);
    // The run is done: its one record, of every character noted for its
    // session (none when none was). Its notes go once the record is on disk.
    void recordPaid(const QUuid& session);
    // Quitting: every run's noted characters are recorded now, and what a
    // store held back is tried once more; waits for the stores, and tells
    // what they did not take.
    void recordAllPaid();

signals:
    void currentMonthCharactersChanged();
    void usageSyncStatusChanged();
    void monthlyStatsChanged();
    void historyLoadedChanged();

private:
    friend class Singletons;
    // The process-wide service; it holds the backend sync engine.
    UsageTrackingService();

    // What a record-building operation needs beyond the common fields.
    struct Draft {
        qint64 characters = 0;
        QString provider;
        std::optional<QString> modelName;
        std::optional<QString> voiceName;
        VoiceTier tier = VoiceTier::premium;
        QString feature;
        QString requestSource;
        QUuid sessionId;
        std::optional<QMap<QString, QString>> metadata;
        QDateTime timestamp; // none: now
    };
    // The record a draft makes, priced, with an id of its own.
    TTSUsageLog logOf(const Draft& draft) const;
    // Adds a record of a run to the month's figures and stores (the pending
    // one unless it holds it already).
    void keep(const TTSUsageLog& log, EventType kind, bool pendingHoldsIt = false);
    // The "📊 Tracked" line of a record.
    static void logTracked(const TTSUsageLog& log, EventType kind);
    // The record of the notes of one session, made at `at`.
    void recordNotes(const QUuid& session, const QDateTime& at);
    // A store holds the session's record now: its notes leave the file once
    // both stores do.
    void stored(QSet<QUuid>& store, const QUuid& session);

    struct MonthPart;
    struct PendingPart;
    void loadLocalData();
    struct PaidPart;
    void historyArrived(const MonthPart& month, const PendingPart& pending, const PaidPart& paid);
    void historyFailed(const QString& reason);
    QDateTime startOfMonth() const;
    void checkMonthRollover();
    void archiveOldLogsAndReset(const QDateTime& beforeDate);
    void addUsageLog(const TTSUsageLog& log, bool pendingHoldsIt);
    // The month's store holds these records only.
    void replaceMonth(const QList<TTSUsageLog>& logs);
    void recordLeftNotes(const QList<TTSUsageLog>& notes, const MonthPart& month,
                         const PendingPart& pending);
    // The aggregate made again from the month's records when it says
    // otherwise.
    void matchFiguresToRecords(bool sayIt);
    void updateMonthlyStats(const TTSUsageLog& log, EventType eventType);
    void pingIfAccountLinked();

    void setCurrentMonthCharacters(qint64 value);
    void setMonthlyStats(const MonthlyUsageStats& value);
    void mirrorIntoAppState();

    // Once a store holds the records the user defaults kept under `key`.
    void imported(const QString& key, qsizetype count, bool stored, const UsageLogStore& store);
    void noteOldest(const QDateTime& timestamp);

    void saveStats();
    // A store did not take what it was given: the user is told once what
    // becomes of it is known.
    void noticeDue();
    void settleNotice();
    // Whether a run has noted speech and not been recorded yet.
    bool runsUnderWay() const;
    // Tells the user which stores do not take what they are given and what
    // becomes of a read, unless a notice told each of those failures before.
    void tellUnsaved();
    // A store holds lines back, or has written them all.
    void setHolding(const UsageLogStore& store, bool holding);
    void retryHeld();

    const Clock& m_clock;
    UserDefaults& m_defaults;
    // The process-wide engine, held by the shared service only.
    SupabaseSyncEngine* m_syncEngine = nullptr;
    qint64 m_currentMonthCharacters = 0;
    QString m_usageSyncStatus = QStringLiteral("Idle");
    MonthlyUsageStats m_monthlyStats;
    // Whether the aggregate was in the user defaults when the service was made.
    bool m_statsStored = false;
    bool m_historyLoaded = false;
    QList<TTSUsageLog> m_usageLogs;
    // The month's earliest record: a rollover is due when it is before the
    // month's start.
    QDateTime m_oldestLog;
    QList<TTSUsageLog> m_recentPendingLogs;
    // A notice is due, and being settled (the stores' writes tried).
    bool m_noticeDue = false;
    bool m_settling = false;
    // The stores' failures told, each with its UsageLogStore::Keeping::State.
    QList<QPair<const UsageLogStore*, int>> m_told;
    std::unique_ptr<UsageLogStore> m_logsStore;
    std::unique_ptr<UsageLogStore> m_pendingLogsStore;
    // The notes of paid speech in paidSpeechFile, read or added, until their
    // record is on disk; and the sessions whose record is made.
    std::unique_ptr<UsageLogStore> m_paidStore;
    QList<TTSUsageLog> m_paidNotes;
    QSet<QUuid> m_recordedSessions;
    // The sessions whose record each store holds, of those noted.
    QSet<QUuid> m_inMonth;
    QSet<QUuid> m_inPending;
    // Sessions of notes an earlier process left that wait for a month's
    // store that can be read.
    QSet<QUuid> m_waiting;
    // The stores holding lines back, tried again on a timer whose wait grows.
    QSet<const UsageLogStore*> m_holding;
    QTimer* m_retry = nullptr;
    int m_retryDelayMs = 0;
};
