/*
 * Keeps three priority queues of backend events in the user defaults and sends them through
 * SupabaseService one event at a time, high before medium before low. A run chains the queues
 * through callbacks: attemptEach sends one event, and its outcome removes it, bumps its retry
 * count or drops it, saving that event's queue at once and the statistics only when a queue's pass
 * ends. The probe reads the live flag of the profile call into isOnline, and a run started while
 * offline only reports how many events wait. Runs and probes each hold a shared promise, so a
 * second request joins the first instead of starting another.
 */
#include "services/account/SupabaseSyncEngine.h"

#include "core/Async.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "platform/UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>

namespace {

// Stored as lastFailureReason; an invalid event and a failed send each get their fixed text, while
// a rejection gets a text carrying the status.
const QString invalidStructure = QStringLiteral("Invalid event structure");
const QString syncFailed = QStringLiteral("Sync failed");

// Any value outside high and medium, low included, maps to the low queue's key; queueFor below
// follows the same rule, so the key and the in-memory list always agree.
const QString& keyFor(SyncPriority priority) {
    switch (priority) {
    case SyncPriority::high:
        return SupabaseSyncEngine::highPriorityQueueKey;
    case SyncPriority::medium:
        return SupabaseSyncEngine::mediumPriorityQueueKey;
    case SyncPriority::low:
        break;
    }
    return SupabaseSyncEngine::lowPriorityQueueKey;
}

// Renders one payload value for buildFeatureString. A double that Coding::integer reads as whole
// prints without a fraction; any other double prints with up to 17 significant digits (2.5 gives
// "2.5"). Arrays and objects become compact JSON, and an undefined value becomes empty text.
QString textOf(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double:
        if (const std::optional<qint64> whole = Coding::integer(value)) {
            return QString::number(*whole);
        }
        return QString::number(value.toDouble(), 'g', 17);
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Undefined:
        break;
    }
    return QString();
}

} // namespace

SupabaseSyncEngine& SupabaseSyncEngine::shared() {
    return Singletons::get<SupabaseSyncEngine>();
}

SupabaseSyncEngine::SupabaseSyncEngine()
    : SupabaseSyncEngine(SupabaseService::shared(), UserDefaults::standard(), Clock::system(),
                         defaultTiming) {}

SupabaseSyncEngine::SupabaseSyncEngine(SupabaseService& service, UserDefaults& defaults,
                                       const Clock& clock, Timing timing, QObject* parent)
    : QObject(parent)
    , m_supabaseService(service)
    , m_defaults(defaults)
    , m_clock(clock)
    , m_timing(timing) {
    // Runs before the timers start, so the first pass already sees the stored queues, statistics
    // and plain-insert address.
    loadPersistedState();

    // Each loop waits its interval after the previous pass has ended.
    m_batchSyncTimer.setSingleShot(true);
    // Single-shot timers restarted only in the continuation of their pass, so the interval counts
    // from the end of a pass; a slow pass delays the next one rather than overlapping it.
    m_batchSyncTimer.setInterval(m_timing.batchSyncIntervalMs);
    connect(&m_batchSyncTimer, &QTimer::timeout, this,
            [this] { continueOn(performSync(), this, [this] { m_batchSyncTimer.start(); }); });
    m_networkMonitorTimer.setSingleShot(true);
    m_networkMonitorTimer.setInterval(m_timing.networkCheckIntervalMs);
    connect(&m_networkMonitorTimer, &QTimer::timeout, this, [this] {
        continueOn(checkNetworkStatus(), this, [this] { m_networkMonitorTimer.start(); });
    });
    m_retryTimer.setSingleShot(true);
    // The retry timer is started only by scheduleRetry; the run it starts schedules the next retry
    // itself when events remain.
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { performSync(); });
    m_batchSyncTimer.start();
    m_networkMonitorTimer.start();

    Log::info(Log::Area::account,
              QStringLiteral("✅ Supabase Sync Engine initialized - Ready for real-time sync"));
}

SupabaseSyncEngine::~SupabaseSyncEngine() = default;

const QList<SyncEvent>& SupabaseSyncEngine::queue(SyncPriority priority) const {
    // The cast only lets the const accessor share queueFor's priority switch; queueFor changes
    // nothing.
    return const_cast<SupabaseSyncEngine*>(this)->queueFor(priority);
}

QList<SyncEvent>& SupabaseSyncEngine::queueFor(SyncPriority priority) {
    switch (priority) {
    case SyncPriority::high:
        return m_highPriorityQueue;
    case SyncPriority::medium:
        return m_mediumPriorityQueue;
    case SyncPriority::low:
        break;
    }
    return m_lowPriorityQueue;
}

// --- Stored state ---------------------------------------------------------

void SupabaseSyncEngine::loadPersistedState() {
    for (SyncPriority priority : allCases<SyncPriority>()) {
        const QString& key = keyFor(priority);
        const std::optional<QByteArray> data = m_defaults.data(key);
        if (!data) {
            continue;
        }
        const SyncQueueDocument document = SyncQueueDocument::decode(*data);
        // The in-memory queue for this priority stays empty, so its stored events are neither sent
        // nor counted this session.
        if (!document.readable) {
            // Kept as it is: it is rewritten only when one of its events is.
            Log::warning(Log::Area::account, QStringLiteral("⚠️ Could not read ") + key +
                                                 QStringLiteral(" - left untouched"));
            continue;
        }
        // The events that could be read still replace the queue; only the dropped ones are logged,
        // one line per reason.
        for (const QString& reason : document.dropped) {
            Log::warning(Log::Area::account,
                         QStringLiteral("⚠️ Dropped an unreadable event from ") + key +
                             QStringLiteral(": ") + reason);
        }
        queueFor(priority) = document.events;
    }
    if (const std::optional<QByteArray> data = m_defaults.data(statisticsKey)) {
        // Statistics that cannot be read leave the default-built ones in place.
        if (const std::optional<SyncStatistics> stored = SyncStatistics::fromJson(*data)) {
            m_statistics = *stored;
        }
    }
    m_plainInsertEndpoint = m_defaults.string(plainInsertEndpointKey);
    // Plain only when the stored address equals the one the service reports now, so this line logs
    // just when the remembered form applies.
    if (usageEventForm() == SupabaseService::EventForm::plain) {
        Log::debug(Log::Area::account, QStringLiteral("📊 Usage events go as plain inserts to ") +
                                           Log::withoutUserInfo(*m_plainInsertEndpoint));
    }
    // Set directly, without queuedEventsCountChanged; no receiver can be connected while the
    // constructor still runs.
    m_queuedEventsCount = totalQueued();
    Log::debug(Log::Area::account,
               QStringLiteral("📊 Loaded sync state - %1 events queued").arg(m_queuedEventsCount));
}

void SupabaseSyncEngine::saveQueue(SyncPriority priority) {
    m_defaults.set(keyFor(priority), SyncQueueDocument::encode(queueFor(priority)));
}

void SupabaseSyncEngine::saveStatistics() {
    m_defaults.set(statisticsKey, m_statistics.toJson());
}

// Returns the first queue that holds an event with this id and writes its priority to found. When
// no queue holds it, returns null and leaves found as the caller set it.
QList<SyncEvent>* SupabaseSyncEngine::queueHolding(const SyncEvent& event, SyncPriority* found) {
    // Its own priority's queue first; an event filed in another queue is
    // still found where it lies, or it would be sent again at every run.
    QList<SyncPriority> order{event.priority};
    // For an event filed as medium the search order is medium, then the other two in allCases
    // order.
    for (SyncPriority priority : allCases<SyncPriority>()) {
        if (priority != event.priority) {
            order.append(priority);
        }
    }
    for (SyncPriority priority : order) {
        QList<SyncEvent>& queue = queueFor(priority);
        const bool holds = std::any_of(queue.cbegin(), queue.cend(), [&](const SyncEvent& queued) {
            return queued.id == event.id;
        });
        if (holds) {
            *found = priority;
            return &queue;
        }
    }
    return nullptr;
}

void SupabaseSyncEngine::removeFromQueue(const SyncEvent& event) {
    SyncPriority priority = event.priority;
    if (QList<SyncEvent>* queue = queueHolding(event, &priority)) {
        // Removes every entry with this id from the queue that holds it, then saves only that
        // queue. The count is refreshed even when nothing was found.
        queue->removeIf([&](const SyncEvent& queued) { return queued.id == event.id; });
        saveQueue(priority);
    }
    updateQueuedCount();
}

void SupabaseSyncEngine::updateRetryInfo(const SyncEvent& event) {
    SyncPriority priority = event.priority;
    QList<SyncEvent>* queue = queueHolding(event, &priority);
    if (!queue) {
        return;
    }
    for (SyncEvent& queued : *queue) {
        if (queued.id == event.id) {
            // The queued copy is replaced by the sent snapshot, and its count becomes that
            // snapshot's count plus one. For example, an event sent with retryCount 2 is stored
            // with 3 and the clock's current time.
            queued = event;
            queued.retryCount = event.retryCount + 1;
            queued.lastRetryAt = m_clock.now();
            break;
        }
    }
    saveQueue(priority);
}

qint64 SupabaseSyncEngine::totalQueued() const {
    // Includes events past maxRetryAttempts; they still sit in their queues.
    return m_highPriorityQueue.size() + m_mediumPriorityQueue.size() + m_lowPriorityQueue.size();
}

void SupabaseSyncEngine::updateQueuedCount() {
    const qint64 total = totalQueued();
    if (total != m_queuedEventsCount) {
        m_queuedEventsCount = total;
        // Emitted only when the total moves, so a run that leaves the count as it was stays quiet.
        emit queuedEventsCountChanged();
    }
}

// --- Events -----------------------------------------------------------------

bool SupabaseSyncEngine::validateEvent(const SyncEvent& event) {
    // An empty payload fails every type. A payload that is not empty passes for every non-usage
    // type.
    if (event.payload.isEmpty()) {
        return false;
    }
    if (!isUsageGroup(event.eventType)) {
        return true;
    }
    // Only the keys' presence is checked; a value of the wrong type passes here and is caught in
    // routeEventToSupabase, which reports it as retryLater.
    for (const char* key :
         {"event_type", "provider", "voice_tier", "character_count", "cost_cents"}) {
        if (!event.payload.contains(QLatin1String(key))) {
            return false;
        }
    }
    return true;
}

QString SupabaseSyncEngine::buildFeatureString(const QJsonObject& payload) {
    QStringList entries;
    // QJsonObject iterates in key order, so {"b":"x","a":null} gives "a:null|b:x"; an empty
    // payload gives empty text.
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        entries.append(it.key() + QLatin1Char(':') + textOf(it.value()));
    }
    return entries.join(QLatin1Char('|'));
}

// --- Runs -------------------------------------------------------------------

QFuture<void> SupabaseSyncEngine::performSync() {
    // A call during a run gets the running run's future and sends nothing itself.
    if (m_run) {
        return m_run->future();
    }
    m_run = std::make_shared<QPromise<void>>();
    m_run->start();
    QFuture<void> future = m_run->future();
    const qint64 total = totalQueued();
    // Offline and empty both finish at once. Offline reports the waiting count and schedules no
    // retry; the probe starts a run when the gateway answers again.
    if (!m_isOnline) {
        setSyncStatus(SyncStatus::offline(total));
        finishRun();
        return future;
    }
    if (total == 0) {
        setSyncStatus(SyncStatus::idle());
        finishRun();
        return future;
    }
    setSyncStatus(SyncStatus::syncing(total));
    // High events go first and in full; the medium and low batches are copied only when their step
    // starts, after the earlier steps have removed what was delivered.
    syncHighPriorityEvents([this] {
        // Unlike the high pass, these batches take the first maxBatchSize events of the queue
        // whatever their retry count.
        syncEventBatch(m_mediumPriorityQueue.mid(0, maxBatchSize), SyncPriority::medium, [this] {
            syncEventBatch(m_lowPriorityQueue.mid(0, maxBatchSize), SyncPriority::low, [this] {
                updateQueuedCount();
                if (totalQueued() == 0) {
                    setSyncStatus(SyncStatus::idle());
                } else {
                    // Any event left, delivered or not, leads to scheduleRetry, which arms a timer
                    // only for events still under maxRetryAttempts.
                    scheduleRetry();
                }
                finishRun();
            });
        });
    });
    return future;
}

void SupabaseSyncEngine::finishRun() {
    // m_run is cleared before the promise finishes, so isSyncing is already false and a
    // performSync called from a continuation of the finished future starts a new run.
    const std::shared_ptr<QPromise<void>> run = std::move(m_run);
    m_run.reset();
    run->finish();
}

void SupabaseSyncEngine::syncHighPriorityEvents(Done done) {
    auto events = std::make_shared<QList<SyncEvent>>();
    for (const SyncEvent& event : m_highPriorityQueue) {
        // Events at or past maxRetryAttempts are skipped but stay in the queue and in
        // queuedEventsCount.
        if (event.retryCount < maxRetryAttempts) {
            events->append(event);
        }
    }
    attemptEach(events, 0, [this, done = std::move(done)] {
        // Statistics are written once per pass here, while each queue is written per event inside
        // attemptEach.
        saveStatistics();
        done();
    });
}

void SupabaseSyncEngine::syncEventBatch(const QList<SyncEvent>& events, SyncPriority priority,
                                        Done done) {
    if (events.isEmpty()) {
        done();
        return;
    }
    Log::info(Log::Area::account, QStringLiteral("📤 Syncing batch of %1 %2 priority events")
                                      .arg(events.size())
                                      .arg(caseName(priority)));
    // The list is shared so that it stays alive across the asynchronous callbacks that walk it.
    attemptEach(std::make_shared<QList<SyncEvent>>(events), 0, [this, done = std::move(done)] {
        saveStatistics();
        done();
    });
}

void SupabaseSyncEngine::attemptEach(std::shared_ptr<QList<SyncEvent>> events, qsizetype index,
                                     Done done) {
    // Walks the list one event at a time: the next send starts only in the callback of the
    // previous one, so sends never overlap.
    if (index >= events->size()) {
        done();
        return;
    }
    // A copy, so the callback keeps the sent snapshot even after the queue entry is replaced or
    // removed.
    const SyncEvent event = events->at(index);
    syncSingleEvent(event, [this, events, index, event, done = std::move(done)](Outcome outcome) {
        switch (outcome) {
        case Outcome::delivered:
            removeFromQueue(event);
            // Counted only when the copy actually differs; lastSyncAt comes from the injected
            // clock.
            changeStatistics([&](SyncStatistics& s) {
                ++s.totalEventsSynced;
                s.lastSyncAt = m_clock.now();
            });
            break;
        case Outcome::failed:
            updateRetryInfo(event);
            changeStatistics([](SyncStatistics& s) { ++s.totalRetries; });
            break;
        // Dropped events leave the queue without a retry count; the failure was already recorded
        // by syncSingleEvent.
        case Outcome::dropped:
            removeFromQueue(event);
            break;
        }
        attemptEach(events, index + 1, done);
    });
}

void SupabaseSyncEngine::recordFailure(const QString& reason) {
    changeStatistics([&](SyncStatistics& s) {
        ++s.totalFailures;
        s.lastFailureAt = m_clock.now();
        s.lastFailureReason = reason;
    });
}

void SupabaseSyncEngine::syncSingleEvent(const SyncEvent& event,
                                         std::function<void(Outcome)> done) {
    const QString kind = rawValue(event.eventType);
    // An invalid event is counted as a failure and retried, so its retry count rises until
    // maxRetryAttempts puts it out of the high pass.
    if (!validateEvent(event)) {
        Log::error(Log::Area::account, QStringLiteral("❌ Event validation failed: ") + kind);
        recordFailure(invalidStructure);
        done(Outcome::failed);
        return;
    }
    routeEventToSupabase(event, [this, event, kind,
                                 done = std::move(done)](SupabaseService::DeliveryResult result) {
        switch (result.delivery) {
        case SupabaseService::Delivery::delivered:
            Log::info(Log::Area::account, QStringLiteral("✅ Synced event: %1 [Priority: %2]")
                                              .arg(kind, caseName(event.priority)));
            done(Outcome::delivered);
            return;
        // Any 4xx other than those mapped to retryLater or formRefused: the event is dropped and
        // its status kept in lastFailureReason.
        case SupabaseService::Delivery::rejected: {
            // The backend will never take it: sending it again cannot help.
            const QString reason =
                QStringLiteral("Rejected by the backend (status %1)").arg(result.status);
            Log::error(Log::Area::account,
                       QStringLiteral("❌ Dropping event the backend refused: %1 (status %2)")
                           .arg(kind)
                           .arg(result.status));
            recordFailure(reason);
            done(Outcome::dropped);
            return;
        }
        case SupabaseService::Delivery::retryLater:
        // formRefused reaching here is the answer of the plain resend or of a plain form, so it is
        // treated as a retry like retryLater.
        case SupabaseService::Delivery::formRefused:
            break;
        }
        Log::warning(Log::Area::account, QStringLiteral("⚠️ Failed to sync event: ") + kind);
        recordFailure(syncFailed);
        done(Outcome::failed);
    });
}

void SupabaseSyncEngine::routeEventToSupabase(const SyncEvent& event, Delivered done) {
    using Form = SupabaseService::EventForm;
    // The same id and time at every attempt, across restarts: a resend is
    // the same row.
    const SupabaseService::EventStamp stamp{event.id, event.createdAt};
    SupabaseService& service = m_supabaseService;
    if (isUsageGroup(event.eventType)) {
        const QJsonObject& payload = event.payload;
        const auto eventType = Coding::string(payload.value(QStringLiteral("event_type")));
        const auto provider = Coding::string(payload.value(QStringLiteral("provider")));
        const auto voiceTier = Coding::string(payload.value(QStringLiteral("voice_tier")));
        const auto characters = Coding::integer(payload.value(QStringLiteral("character_count")));
        const auto cents = Coding::integer(payload.value(QStringLiteral("cost_cents")));
        // Reports a default DeliveryResult, which is retryLater with status 0, so the event counts
        // as failed and is retried.
        if (!eventType || !provider || !voiceTier || !characters || !cents) {
            Log::error(Log::Area::account, QStringLiteral("❌ Invalid usage event payload"));
            done(SupabaseService::DeliveryResult{});
            return;
        }
        // Optional: when Coding::string gives none, the event is sent without a feature.
        const auto feature = Coding::string(payload.value(QStringLiteral("feature")));
        sendInGatewaysForm(
            [&service, stamp, eventType = *eventType, provider = *provider, voiceTier = *voiceTier,
             characters = *characters, cents = *cents, feature](Form form) {
                return service.logUsageEvent(stamp, form, eventType, provider, voiceTier,
                                             characters, cents, feature);
            },
            std::move(done));
        return;
    }
    // Every non-usage type goes to the same usage-events table as analytics, with no tier, zero
    // counts and the whole payload flattened into the feature text.
    sendInGatewaysForm(
        [&service, stamp, kind = rawValue(event.eventType),
         feature = buildFeatureString(event.payload)](Form form) {
            return service.logUsageEvent(stamp, form, kind, QStringLiteral("analytics"),
                                         QStringLiteral("n/a"), 0, 0, feature);
        },
        std::move(done));
}

void SupabaseSyncEngine::sendInGatewaysForm(const Send& send, Delivered done) {
    using Form = SupabaseService::EventForm;
    using Result = SupabaseService::DeliveryResult;
    // Chosen once per event, before its first send.
    const Form form = usageEventForm();
    // A failed future is reported as a default result, retryLater with status 0, for both the
    // first send and the plain resend.
    auto failed = [done](const QString&) { done(Result{}); };
    whenFinished(
        send(form), this,
        [this, send, form, done, failed](const Result& result) {
            // Only a keyed send that was refused for its form goes again; a plain result, a
            // refused one included, is passed on as it is.
            if (form == Form::plain || result.delivery != SupabaseService::Delivery::formRefused) {
                done(result);
                return;
            }
            // The table's layout refused it, not the event: the same event
            // at once as the plain insert every table takes.
            Log::info(Log::Area::account, QStringLiteral("ℹ️ Sending it as a plain insert"));
            whenFinished(
                send(Form::plain), this,
                [this, done](const Result& plain) {
                    if (plain.delivery == SupabaseService::Delivery::delivered) {
                        // Remembered only once a plain insert is stored, so a gateway that refuses
                        // both forms keeps being tried keyed.
                        rememberPlainForm();
                    }
                    done(plain);
                },
                failed);
        },
        failed);
}

SupabaseService::EventForm SupabaseSyncEngine::usageEventForm() const {
    const std::optional<QUrl> endpoint = m_supabaseService.usageEventsEndpoint();
    // Compares the stored text with the endpoint's toString; a stored address that differs, or no
    // endpoint at all, gives keyed.
    return m_plainInsertEndpoint && endpoint && *m_plainInsertEndpoint == endpoint->toString()
               ? SupabaseService::EventForm::plain
               : SupabaseService::EventForm::keyed;
}

void SupabaseSyncEngine::rememberPlainForm() {
    const std::optional<QUrl> endpoint = m_supabaseService.usageEventsEndpoint();
    // With no endpoint there is nothing to key the memory on, so the form is learnt again on the
    // next refusal.
    if (!endpoint) {
        return;
    }
    // Kept across starts, so that each start does not pay a refused request
    // per event to learn it again. The layout belongs to the gateway at this
    // address; another address is tried keyed again.
    m_plainInsertEndpoint = endpoint->toString();
    m_defaults.set(plainInsertEndpointKey, *m_plainInsertEndpoint);
    Log::info(Log::Area::account, QStringLiteral("ℹ️ Usage events go to ") +
                                      Log::withoutUserInfo(*m_plainInsertEndpoint) +
                                      QStringLiteral(" as plain inserts from now on"));
}

QList<SyncEvent> SupabaseSyncEngine::getAllEventsNeedingRetry() const {
    QList<SyncEvent> waiting;
    // Searches all three queues, medium and low included, for events that may still be sent.
    for (const QList<SyncEvent>* queue :
         {&m_highPriorityQueue, &m_mediumPriorityQueue, &m_lowPriorityQueue}) {
        for (const SyncEvent& event : *queue) {
            if (event.retryCount < maxRetryAttempts) {
                waiting.append(event);
            }
        }
    }
    return waiting;
}

void SupabaseSyncEngine::scheduleRetry() {
    // Any earlier retry is cancelled, so only one retry timer is ever pending.
    m_retryTimer.stop();
    const QList<SyncEvent> waiting = getAllEventsNeedingRetry();
    if (waiting.isEmpty()) {
        return;
    }
    // The most-retried waiting event sets the delay for all of them.
    qint64 exponent = 0;
    for (const SyncEvent& event : waiting) {
        exponent = std::max(exponent, event.retryCount);
    }
    // Two seconds doubled per retry and capped at maxRetryDelay: a highest retryCount of 3 gives 2
    // × 8 = 16 s.
    const double delay =
        std::min(initialRetryDelay * std::pow(2.0, static_cast<double>(exponent)), maxRetryDelay);
    setSyncStatus(SyncStatus::retrying(waiting.size(), delay));
    Log::info(Log::Area::account, QStringLiteral("🔄 Scheduling retry for %1 events in %2s")
                                      .arg(waiting.size())
                                      .arg(static_cast<qint64>(delay)));
    // With the default 1000 ms per second, 16 s waits 16000 ms; tests shrink msPerRetrySecond to
    // shorten the wait.
    m_retryTimer.start(static_cast<int>(std::lround(delay * m_timing.msPerRetrySecond)));
}

// --- Connectivity -----------------------------------------------------------

QFuture<void> SupabaseSyncEngine::checkNetworkStatus() {
    // A second probe while one runs joins it rather than asking the gateway again.
    if (m_probe) {
        return m_probe->future();
    }
    m_probe = std::make_shared<QPromise<void>>();
    m_probe->start();
    QFuture<void> future = m_probe->future();
    // Read before the answer, so a change from offline to online can be told apart from staying
    // online.
    const bool wasOnline = m_isOnline;
    auto finish = [this] {
        const std::shared_ptr<QPromise<void>> probe = std::move(m_probe);
        m_probe.reset();
        probe->finish();
    };
    // Only the gateway's own answer counts: a cached profile says nothing
    // about whether the gateway can be reached now.
    whenFinished(
        m_supabaseService.fetchUserProfile(), this,
        [this, wasOnline, finish](const SupabaseService::ProfileAnswer& answer) {
            setIsOnline(answer.live);
            if (!wasOnline && m_isOnline) {
                Log::info(Log::Area::account,
                          QStringLiteral("🌐 Network restored - triggering sync"));
                // The probe ends only after the sync run it started has ended, so its future
                // covers that run.
                continueOn(performSync(), this, finish);
                return;
            }
            // Keeps an offline status visible while events wait; with empty queues the status is
            // left as it was.
            if (!m_isOnline && totalQueued() > 0) {
                setSyncStatus(SyncStatus::offline(totalQueued()));
            }
            finish();
        },
        [this, finish](const QString&) {
            // A failed future counts as offline but leaves the sync status unchanged.
            setIsOnline(false);
            finish();
        });
    return future;
}

// --- Published state ----------------------------------------------------------

void SupabaseSyncEngine::setSyncStatus(const SyncStatus& status) {
    // Every published setter emits only on a real change, so equal repeats send no signal.
    if (status == m_syncStatus) {
        return;
    }
    m_syncStatus = status;
    emit syncStatusChanged();
}

void SupabaseSyncEngine::setIsOnline(bool online) {
    if (online == m_isOnline) {
        return;
    }
    m_isOnline = online;
    emit isOnlineChanged();
}

void SupabaseSyncEngine::changeStatistics(const std::function<void(SyncStatistics&)>& change) {
    // The change is applied to a copy and adopted only when it differs. It is not saved here;
    // saveStatistics writes it at the end of a queue's pass.
    SyncStatistics changed = m_statistics;
    change(changed);
    if (changed == m_statistics) {
        return;
    }
    m_statistics = changed;
    emit statisticsChanged();
}
