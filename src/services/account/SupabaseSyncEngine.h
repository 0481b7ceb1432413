#pragma once

#include "models/account/SyncEvent.h"
#include "services/account/SupabaseService.h"

#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class Clock;
class Singletons;
class UserDefaults;

// Drains the three persisted priority queues of backend events to the
// gateway: a sync run every 30 s, a connectivity probe every 30 s, and
// retries with a doubling back-off. GUI thread only.
//
// One run at a time: a run asked for while one is going on gets that run's
// future instead of starting another, so no two runs send the same event.
// An event whose answer never said it was stored (a cut connection, a
// time-out, a 5xx) is sent again, always with its own id and the time it
// was made: a table keyed by that id keeps one row of it
// (SupabaseService::EventForm). A table that refuses the keyed form gets
// the same event at once as a plain insert; once that is stored, the
// gateway's address is remembered and its events go plain from then on
// (where a resend after a lost answer may be stored twice). Another
// address is tried keyed again.
class SupabaseSyncEngine : public QObject {
    Q_OBJECT
    Q_PROPERTY(SyncStatus syncStatus READ syncStatus NOTIFY syncStatusChanged)
    Q_PROPERTY(SyncStatistics statistics READ statistics NOTIFY statisticsChanged)
    Q_PROPERTY(bool isOnline READ isOnline NOTIFY isOnlineChanged)
    Q_PROPERTY(qint64 queuedEventsCount READ queuedEventsCount NOTIFY queuedEventsCountChanged)

public:
    struct Timing {
        int batchSyncIntervalMs;    // between the end of one loop run and the next
        int networkCheckIntervalMs; // between probes
        double msPerRetrySecond;    // a retry delay of n seconds waits n times this
    };
    static constexpr Timing defaultTiming{30'000, 30'000, 1000.0};

    static constexpr qint64 maxRetryAttempts = 5;
    static constexpr double initialRetryDelay = 2.0;
    static constexpr double maxRetryDelay = 300.0;
    static constexpr qsizetype maxBatchSize = 50;

    inline static const QString highPriorityQueueKey =
        QStringLiteral("syncEngine_highPriorityQueue");
    inline static const QString mediumPriorityQueueKey =
        QStringLiteral("syncEngine_mediumPriorityQueue");
    inline static const QString lowPriorityQueueKey = QStringLiteral("syncEngine_lowPriorityQueue");
    inline static const QString statisticsKey = QStringLiteral("syncEngine_statistics");
    // The usage-events address of the gateway that took only plain inserts.
    inline static const QString plainInsertEndpointKey =
        QStringLiteral("syncEngine_plainInsertEndpoint");

    static SupabaseSyncEngine& shared();

    // An engine of its own, as a test makes one: its queues are read and its
    // loops started as it is made. The shared one runs on the shared
    // gateway, the user defaults, the system clock and defaultTiming.
    SupabaseSyncEngine(SupabaseService& service, UserDefaults& defaults, const Clock& clock,
                       Timing timing, QObject* parent = nullptr);
    ~SupabaseSyncEngine() override;

    const SyncStatus& syncStatus() const { return m_syncStatus; }
    const SyncStatistics& statistics() const { return m_statistics; }
    bool isOnline() const { return m_isOnline; }
    qint64 queuedEventsCount() const { return m_queuedEventsCount; }

    const QList<SyncEvent>& queue(SyncPriority priority) const;
    bool isSyncing() const { return m_run != nullptr; }
    bool isRetryPending() const { return m_retryTimer.isActive(); }

    // One sync run; the run already going on, when there is one.
    QFuture<void> performSync();
    // One probe of the gateway; a probe that turns the engine online runs a
    // sync before it ends.
    QFuture<void> checkNetworkStatus();

    static QString buildFeatureString(const QJsonObject& payload);
    static bool validateEvent(const SyncEvent& event);

signals:
    void syncStatusChanged();
    void statisticsChanged();
    void isOnlineChanged();
    void queuedEventsCountChanged();

private:
    friend class Singletons;
    SupabaseSyncEngine();

    enum class Outcome { delivered, failed, dropped };
    using Done = std::function<void()>;

    void loadPersistedState();
    void saveQueue(SyncPriority priority);
    void saveStatistics();
    QList<SyncEvent>& queueFor(SyncPriority priority);
    // The queue that holds an event with this id, its own priority's first.
    QList<SyncEvent>* queueHolding(const SyncEvent& event, SyncPriority* found);
    void removeFromQueue(const SyncEvent& event);
    void updateRetryInfo(const SyncEvent& event);
    qint64 totalQueued() const;
    void updateQueuedCount();

    void syncHighPriorityEvents(Done done);
    void syncEventBatch(const QList<SyncEvent>& events, SyncPriority priority, Done done);
    void attemptEach(std::shared_ptr<QList<SyncEvent>> events, qsizetype index, Done done);
    void syncSingleEvent(const SyncEvent& event, std::function<void(Outcome)> done);
    using Delivered = std::function<void(SupabaseService::DeliveryResult)>;
    using Send =
        std::function<QFuture<SupabaseService::DeliveryResult>(SupabaseService::EventForm)>;
    void routeEventToSupabase(const SyncEvent& event, Delivered done);
    // Sends in the form the gateway takes, learning it on a refusal.
    void sendInGatewaysForm(const Send& send, Delivered done);
    SupabaseService::EventForm usageEventForm() const;
    void rememberPlainForm();
    void recordFailure(const QString& reason);
    void finishRun();
    void scheduleRetry();
    QList<SyncEvent> getAllEventsNeedingRetry() const;

    void setSyncStatus(const SyncStatus& status);
    void setIsOnline(bool online);
    void changeStatistics(const std::function<void(SyncStatistics&)>& change);

    SupabaseService& m_supabaseService;
    UserDefaults& m_defaults;
    const Clock& m_clock;
    Timing m_timing;

    SyncStatus m_syncStatus;
    SyncStatistics m_statistics;
    bool m_isOnline = true;
    qint64 m_queuedEventsCount = 0;
    QList<SyncEvent> m_highPriorityQueue;
    QList<SyncEvent> m_mediumPriorityQueue;
    QList<SyncEvent> m_lowPriorityQueue;
    std::optional<QString> m_plainInsertEndpoint;

    QTimer m_batchSyncTimer;
    QTimer m_networkMonitorTimer;
    QTimer m_retryTimer;
    std::shared_ptr<QPromise<void>> m_run;
    std::shared_ptr<QPromise<void>> m_probe;
};
