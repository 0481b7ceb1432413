/*
 * Drives the sync engine against a fake gateway. Events are written straight into the three
 * priority queue documents in UserDefaults, an engine is made over them, and tests watch its
 * status signals, the recorded POSTs, the rows the gateway stores and the console log. A manual
 * clock fixes every timestamp. The engine's Timing stretches its loops to an hour unless a test
 * shortens them, so runs start only when asked. Later tests restart the engine and its singletons
 * to show what survives a start: queued events, their creation dates, and the insert form learnt
 * for each gateway.
 */
#include "core/Clock.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "platform/UserDefaults.h"
#include "services/account/SupabaseSyncEngine.h"
#include "services/usage/UsageTrackingService.h"
#include "support/GatewayTest.h"
#include "support/LogCapture.h"
#include "support/QStringPrinting.h"

#include <QJsonDocument>
#include <QSet>

#include <algorithm>

namespace {

using Engine = SupabaseSyncEngine;

// Each call makes a distinct event through a random id, all with the same creation time.
// characters sets character_count, which later tests use to tell events apart in the POSTs.
SyncEvent usageEvent(SyncPriority priority, qint64 characters = 100) {
    SyncEvent event;
    event.id = QUuid::createUuid();
    event.priority = priority;
    event.eventType = SyncEventType::ttsGeneration;
    event.payload = QJsonObject{
        {"event_type", "tts_generation"}, {"provider", "OpenAI"}, {"voice_tier", "premium"},
        {"character_count", characters},  {"cost_cents", 1},      {"feature", "read_aloud"}};
    event.createdAt = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC);
    return event;
}

class SyncEngineTest : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // The gateway client the engine is built on; tests that restart replace it with a new one.
        service = quickService();
        // The profile probe finds this installation's row.
        gateway.addUser(FakeGateway::profileRow(service->deviceID()));
    }

    // Writes an encoded queue document under the priority's key, replacing whatever was there, as
    // a previous run would leave it.
    void store(SyncPriority priority, const QList<SyncEvent>& events) {
        defaults().set(key(priority), SyncQueueDocument::encode(events));
    }
    // Any priority that is neither high nor medium maps to the low key.
    static const QString& key(SyncPriority priority) {
        return priority == SyncPriority::high     ? Engine::highPriorityQueueKey
               : priority == SyncPriority::medium ? Engine::mediumPriorityQueueKey
                                                  : Engine::lowPriorityQueueKey;
    }
    static UserDefaults& defaults() { return UserDefaults::standard(); }

    // Loops that never come round on their own unless asked, and retry
    // delays of 5 ms per second.
    std::unique_ptr<Engine> makeEngine(Engine::Timing timing = {3'600'000, 3'600'000, 5.0}) {
        // The engine reads its queues from the defaults when it is constructed, as the load log in
        // the first test shows, so store must run before this.
        auto engine = std::make_unique<Engine>(*service, defaults(), clock, timing);
        // The engine is the receiver context, so the connection ends when the engine is destroyed.
        // statuses collects every status in order.
        QObject::connect(engine.get(), &Engine::syncStatusChanged, engine.get(),
                         [this, e = engine.get()] { statuses.append(e->syncStatus()); });
        return engine;
    }

    // Every usage event POST the gateway recorded, across all engines of the test.
    QList<RecordedRequest> posts() const {
        return gateway.requests("POST", "/rest/v1/usage_events");
    }

    // A fixed now, so lastSyncAt and lastRetryAt can be compared for equality with clock.now().
    ManualClock clock{QDateTime(QDate(2026, 12, 5), QTime(12, 0), Qt::UTC)};
    SupabaseService* service = nullptr;
    QList<SyncStatus> statuses;
};

} // namespace

// With no stored documents the engine loads zero events, and a run ends idle without sending a
// request. Neither loading nor an empty run writes a queue or statistics key.
TEST_F(SyncEngineTest, ANewInstallStartsEmptyAndIdle) {
    LogCapture log;
    auto engine = makeEngine();
    EXPECT_TRUE(log.hasConsoleLine("📊 Loaded sync state - 0 events queued"));
    EXPECT_TRUE(
        log.hasConsoleLine("✅ Supabase Sync Engine initialized - Ready for real-time sync"));
    EXPECT_EQ(engine->queuedEventsCount(), 0);
    EXPECT_EQ(engine->statistics(), SyncStatistics());
    waitFor(engine->performSync());
    EXPECT_EQ(engine->syncStatus(), SyncStatus::idle());
    EXPECT_TRUE(posts().isEmpty());
    // Loading wrote nothing.
    EXPECT_FALSE(defaults().contains(Engine::mediumPriorityQueueKey));
    EXPECT_FALSE(defaults().contains(Engine::statisticsKey));
}

// The medium document holds one good element and one with an unknown event type, the high document
// is not JSON, and the low document is normal. Loading keeps 1 + 1 events and logs the dropped
// element by its index. The unreadable high key stays as raw bytes even after a run rewrites
// medium to an empty array.
TEST_F(SyncEngineTest, OnlyUnreadableEventsAreLeftOutAndUnreadableDocumentsKept) {
    SyncEvent telemetry = usageEvent(SyncPriority::medium);
    telemetry.eventType = SyncEventType::telemetry;
    const QByteArray good = telemetry.toJson();
    const QByteArray bad = QByteArray(good).replace("\"telemetry\"", "\"crash_report\"");
    defaults().set(Engine::mediumPriorityQueueKey, QByteArray("[" + good + "," + bad + "]"));
    defaults().set(Engine::highPriorityQueueKey, QByteArray("{not json"));
    store(SyncPriority::low, {usageEvent(SyncPriority::low)});

    LogCapture log;
    auto engine = makeEngine();
    EXPECT_EQ(engine->queue(SyncPriority::medium), QList<SyncEvent>{telemetry});
    EXPECT_EQ(engine->queue(SyncPriority::low).size(), 1);
    EXPECT_TRUE(engine->queue(SyncPriority::high).isEmpty());
    EXPECT_TRUE(log.hasConsoleLine("📊 Loaded sync state - 2 events queued"));
    EXPECT_TRUE(log.hasConsoleLine(
        "⚠️ Dropped an unreadable event from syncEngine_mediumPriorityQueue: element 1: "
        "\"eventType\" has the wrong form"));
    EXPECT_TRUE(
        log.hasConsoleLine("⚠️ Could not read syncEngine_highPriorityQueue - left untouched"));

    waitFor(engine->performSync());
    EXPECT_EQ(engine->queuedEventsCount(), 0);
    EXPECT_EQ(defaults().data(Engine::highPriorityQueueKey), QByteArray("{not json"));
    EXPECT_EQ(defaults().data(Engine::mediumPriorityQueueKey), QByteArray("[]"));
}

// With 50 events per batch, 120 go out as 50, 50 and 20. After each full batch the remainder is
// scheduled as a 2 s retry, which is 10 ms at 5 ms per second. That gives the statuses
// syncing(120), retrying(70), syncing(70), retrying(20), syncing(20) and idle.
TEST_F(SyncEngineTest, HundredAndTwentyMediumEventsGoOutFiftyAtATime) {
    QList<SyncEvent> events;
    for (int i = 0; i < 120; ++i) {
        events.append(usageEvent(SyncPriority::medium, i + 1));
    }
    store(SyncPriority::medium, events);
    auto engine = makeEngine();
    EXPECT_EQ(engine->queuedEventsCount(), 120);
    LogCapture log;
    engine->performSync();
    // 120 requests and 120 rewrites of the queue document: slow under the
    // sanitizers on a busy machine.
    ASSERT_TRUE(waitUntil([&] { return engine->syncStatus() == SyncStatus::idle(); }, 90'000));

    EXPECT_EQ(statuses, QList<SyncStatus>({SyncStatus::syncing(120), SyncStatus::retrying(70, 2.0),
                                           SyncStatus::syncing(70), SyncStatus::retrying(20, 2.0),
                                           SyncStatus::syncing(20), SyncStatus::idle()}));
    EXPECT_TRUE(log.hasConsoleLine("🔄 Scheduling retry for 70 events in 2s"));
    EXPECT_TRUE(log.hasConsoleLine("📤 Syncing batch of 50 medium priority events"));
    EXPECT_TRUE(log.hasConsoleLine("📤 Syncing batch of 20 medium priority events"));
    // Each event once, in queue order.
    ASSERT_EQ(posts().size(), 120);
    for (int i = 0; i < 120; ++i) {
        // character_count was set to i + 1 in queue order, so post i carrying i + 1, across
        // exactly 120 posts, proves the order and that no event went twice.
        EXPECT_EQ(posts()[i].json().object().value("character_count").toInteger(), i + 1);
    }
    EXPECT_EQ(engine->statistics().totalEventsSynced, 120);
    EXPECT_EQ(engine->statistics().lastSyncAt, clock.now());
    EXPECT_EQ(defaults().data(Engine::mediumPriorityQueueKey), QByteArray("[]"));
    // Statistics are persisted after the run and decode to what the engine holds.
    EXPECT_EQ(SyncStatistics::fromJson(*defaults().data(Engine::statisticsKey)),
              engine->statistics());
}

// Every POST answers 500, and each failure doubles the wait: 4, 8, 16, then 32 s. After the fifth
// try no retry is pending. The event stays queued with retryCount 5 and lastRetryAt at the clock's
// time, both in memory and in the stored document.
TEST_F(SyncEngineTest, AHighEventThatAlwaysFailsIsTriedFiveTimes) {
    const SyncEvent event = usageEvent(SyncPriority::high);
    store(SyncPriority::high, {event});
    gateway.failWith(FakeResponse::text(500, "down"));
    auto engine = makeEngine();
    LogCapture log;
    engine->performSync();
    ASSERT_TRUE(waitUntil([&] { return posts().size() == 5 && !engine->isSyncing(); }));

    EXPECT_EQ(statuses, QList<SyncStatus>({SyncStatus::syncing(1), SyncStatus::retrying(1, 4.0),
                                           SyncStatus::syncing(1), SyncStatus::retrying(1, 8.0),
                                           SyncStatus::syncing(1), SyncStatus::retrying(1, 16.0),
                                           SyncStatus::syncing(1), SyncStatus::retrying(1, 32.0),
                                           SyncStatus::syncing(1)}));
    EXPECT_FALSE(engine->isRetryPending());
    const SyncEvent stored = engine->queue(SyncPriority::high).first();
    EXPECT_EQ(stored.retryCount, 5);
    EXPECT_EQ(stored.lastRetryAt, clock.now());
    EXPECT_EQ(SyncQueueDocument::decode(*defaults().data(Engine::highPriorityQueueKey)).events,
              QList<SyncEvent>{stored});
    EXPECT_EQ(engine->statistics().totalRetries, 5);
    EXPECT_EQ(engine->statistics().totalFailures, 5);
    EXPECT_EQ(engine->statistics().lastFailureReason, "Sync failed");
    EXPECT_EQ(log.consoleLines().count("⚠️ Failed to sync event: tts_generation"), 5);

    // Later runs leave it where it is.
    waitFor(engine->performSync());
    // A run at the retry limit sends nothing and leaves the status at syncing(1).
    EXPECT_EQ(posts().size(), 5);
    EXPECT_EQ(engine->syncStatus(), SyncStatus::syncing(1));
    EXPECT_EQ(engine->queuedEventsCount(), 1);
}

// Three outcomes are covered. A 422 answer drops its event without a retry. A string
// character_count fails the engine's payload check, and an analytics event with an empty payload
// fails validation; both stay queued with retryCount 1 and never reach the network. So there is
// one POST, three failures and two retries, and the last reason is the validation one.
TEST_F(SyncEngineTest, WhatTheBackendRefusesIsDroppedAndWhatFailsStays) {
    SyncEvent refused = usageEvent(SyncPriority::medium, 1);
    SyncEvent wrongTypes = usageEvent(SyncPriority::medium, 2);
    wrongTypes.payload.insert("character_count", "120");
    SyncEvent empty = usageEvent(SyncPriority::low);
    empty.eventType = SyncEventType::analytics;
    empty.payload = {};
    store(SyncPriority::medium, {refused, wrongTypes});
    store(SyncPriority::low, {empty});
    gateway.failNext(1, FakeResponse::json(422, QByteArray(R"({"message":"bad value"})")));
    // The retry comes long after the checks.
    auto engine = makeEngine({3'600'000, 3'600'000, 1000.0});
    LogCapture log;
    waitFor(engine->performSync());

    EXPECT_EQ(posts().size(), 1);
    EXPECT_TRUE(log.hasConsoleLine("⚠️ Failed to log usage event: 422 (bad value)"));
    EXPECT_TRUE(
        log.hasConsoleLine("❌ Dropping event the backend refused: tts_generation (status 422)"));
    EXPECT_TRUE(log.hasConsoleLine("❌ Invalid usage event payload"));
    EXPECT_TRUE(log.hasConsoleLine("⚠️ Failed to sync event: tts_generation"));
    EXPECT_TRUE(log.hasConsoleLine("❌ Event validation failed: analytics"));

    const QList<SyncEvent> medium = engine->queue(SyncPriority::medium);
    ASSERT_EQ(medium.size(), 1);
    EXPECT_EQ(medium.first().id, wrongTypes.id);
    EXPECT_EQ(medium.first().retryCount, 1);
    EXPECT_EQ(engine->queue(SyncPriority::low).first().retryCount, 1);
    EXPECT_EQ(engine->statistics().totalFailures, 3);
    EXPECT_EQ(engine->statistics().totalRetries, 2);
    EXPECT_EQ(engine->statistics().totalEventsSynced, 0);
    EXPECT_EQ(engine->statistics().lastFailureReason, "Invalid event structure");
}

// The gateway stores each row as its insert commits; the answer may still be
// lost on its way back. Whatever is sent again, each event is one row, dated
// when it was made.
TEST_F(SyncEngineTest, EachEventIsOneRowHoweverItsAnswersAreLost) {
    // count is how many answers in a row are lost after their row commits. A hang costs the full
    // 1.5 s deadline each time, so that case loses only three.
    const struct {
        const char* name;
        FakeResponse lost;
        int count; // answers lost in a row: the first run's ten, then resends
    } cases[] = {
        {"connection cut", FakeResponse::drop(), 12},
        {"answer cut short", FakeResponse::cutShort(201, QByteArray(40, ' '), 5), 12},
        {"500", FakeResponse::text(500, "oops"), 12},
        {"502 page", FakeResponse::bytes(502, "<html>Bad gateway</html>", "text/html"), 12},
        {"503", FakeResponse::text(503, "maintenance"), 12},
        {"no answer in time", FakeResponse::hang(), 3},
    };
    // Short limits make a hang fail within 1.5 s.
    BackendLimits limits;
    limits.idleMs = 1000;
    limits.totalMs = 1500;
    service->setLimits(limits);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<SyncEvent> events;
        for (int i = 0; i < 10; ++i) {
            events.append(usageEvent(SyncPriority::medium, i + 1));
        }
        // Each case rewrites the medium queue with ten fresh ids. The gateway keeps earlier cases'
        // rows and posts, hence rowsBefore and postsBefore.
        store(SyncPriority::medium, events);
        const qsizetype rowsBefore = gateway.usageEvents().size();
        const qsizetype postsBefore = posts().size();
        gateway.loseAnswersAfterCommit(c.count, c.lost);
        // The loop comes round too, should a slow machine use up the retries.
        auto engine = makeEngine({100, 3'600'000, 5.0});
        engine->performSync();
        ASSERT_TRUE(waitUntil(
            [&] { return engine->queuedEventsCount() == 0 && !engine->isSyncing(); }, 60'000));

        // At least ten first sends, plus one resend per lost answer.
        EXPECT_GE(posts().size() - postsBefore, 10 + c.count) << "every lost answer was resent";
        const QList<QJsonObject> rows = gateway.usageEvents().mid(rowsBefore);
        ASSERT_EQ(rows.size(), 10);
        QSet<QString> ids;
        for (const QJsonObject& row : rows) {
            ids.insert(row.value("id").toString());
            // created_at is the event's creation time, never the send time, even on a resend.
            EXPECT_EQ(row.value("created_at").toString(), "2026-12-01T09:00:00Z");
        }
        QSet<QString> queued;
        for (const SyncEvent& event : events) {
            queued.insert(event.id.toString(QUuid::WithoutBraces));
        }
        // The ten new rows carry exactly the ten queued ids, so no resend made a second row.
        EXPECT_EQ(ids, queued);
    }
}

// As after a kill while an answer was awaited: the row is stored, the event
// still queued. The next start sends it again, dated when it was made.
TEST_F(SyncEngineTest, AnEventSentAgainAfterARestartIsOneRowOfItsFirstTime) {
    // The 750 ms fraction is not sent: created_at goes out in whole seconds, as the expected text
    // below shows.
    SyncEvent event = usageEvent(SyncPriority::medium);
    event.createdAt = QDateTime(QDate(2026, 11, 28), QTime(23, 59, 59, 750), Qt::UTC);
    store(SyncPriority::medium, {event});
    // Not stored at first (a 503), then stored with no answer.
    gateway.failNext(1, FakeResponse::text(503, "maintenance"));
    auto engine = makeEngine();
    waitFor(engine->performSync());
    ASSERT_EQ(engine->queue(SyncPriority::medium).first().retryCount, 1);
    ASSERT_TRUE(gateway.usageEvents().isEmpty());
    // This send commits, but its answer never comes, leaving the row stored and the event still
    // queued.
    gateway.loseAnswersAfterCommit(1, FakeResponse::hang());
    engine->performSync();
    ASSERT_TRUE(waitUntil([&] { return gateway.usageEvents().size() == 1; }));

    engine.reset();
    // Destroying the singletons also ends the request still waiting on its hang.
    Singletons::destroyAll(); // its request goes with it
    // The clock moves on before the restart, so a send dated by the clock would show a later
    // created_at.
    clock.set(QDateTime(QDate(2026, 12, 15), QTime(8, 0), Qt::UTC));
    service = quickService();
    engine = makeEngine();
    ASSERT_EQ(engine->queue(SyncPriority::medium).size(), 1);
    EXPECT_EQ(engine->queue(SyncPriority::medium).first().createdAt, event.createdAt);
    LogCapture log;
    waitFor(engine->performSync());

    EXPECT_EQ(engine->queuedEventsCount(), 0);
    EXPECT_EQ(engine->statistics().totalEventsSynced, 1);
    EXPECT_TRUE(log.hasConsoleLine("✅ Logged usage event to Supabase"));
    // Three sends, all with the same id and creation time, against one stored row: the 503, the
    // unanswered one, and the one after the restart.
    ASSERT_EQ(posts().size(), 3);
    for (const RecordedRequest& post : posts()) {
        EXPECT_EQ(post.json().object().value("id").toString(),
                  event.id.toString(QUuid::WithoutBraces));
        EXPECT_EQ(post.json().object().value("created_at").toString(), "2026-11-28T23:59:59Z");
    }
    ASSERT_EQ(gateway.usageEvents().size(), 1);
    EXPECT_EQ(gateway.usageEvents().first().value("created_at").toString(), "2026-11-28T23:59:59Z");
}

namespace {

// The events a session leaves in the three queues: reads, a podcast, a
// question, and analytics. Each is told by its character count and feature.
QList<SyncEvent> aSessionsEvents(int first) {
    QList<SyncEvent> events;
    const struct {
        SyncPriority priority;
        SyncEventType type;
        const char* feature;
    } made[] = {
        {SyncPriority::high, SyncEventType::qaInteraction, "question"},
        {SyncPriority::medium, SyncEventType::ttsGeneration, "read_aloud"},
        {SyncPriority::medium, SyncEventType::ttsGeneration, "read_aloud"},
        {SyncPriority::medium, SyncEventType::podcastGeneration, "podcast"},
        {SyncPriority::low, SyncEventType::heartbeat, nullptr},
        {SyncPriority::low, SyncEventType::telemetry, nullptr},
    };
    for (const auto& m : made) {
        // n numbers the events first, first + 1 and so on. This gives each a distinct character
        // count and a creation time n seconds after the base.
        const int n = first + int(events.size());
        SyncEvent event = usageEvent(m.priority, n);
        event.eventType = m.type;
        event.createdAt = event.createdAt.addSecs(n);
        // Usage events keep usageEvent's provider and take their own type and feature. The others
        // have their payload replaced by {"n": n}, so rowOf below treats them as analytics because
        // they lack a provider.
        if (m.feature) {
            event.payload.insert("event_type", rawValue(m.type));
            event.payload.insert("feature", m.feature);
        } else {
            event.payload = QJsonObject{{"n", n}};
        }
        events.append(event);
    }
    return events;
}

class UsageTableTest : public SyncEngineTest {
protected:
    // Every priority's document is written, empty ones as "[]", so events from an earlier round
    // never linger in a queue this round leaves empty.
    void storeAll(const QList<SyncEvent>& events) {
        for (SyncPriority priority : allCases<SyncPriority>()) {
            QList<SyncEvent> queue;
            for (const SyncEvent& event : events) {
                if (event.priority == priority) {
                    queue.append(event);
                }
            }
            store(priority, queue);
        }
    }

    // Made afresh, as at a start, with the gateway at `base`.
    void restartWith(FakeGateway& at) {
        // The order is: engine, singletons, environment, then a new service and engine. The engine
        // made from the old service goes first, and the new service is made only once the URL
        // points at the chosen gateway.
        engine.reset();
        Singletons::destroyAll();
        setEnv("SUPABASE_URL", at.baseUrl().toUtf8());
        service = quickService();
        // The chosen gateway needs this installation's profile row under the new service's device
        // id.
        at.addUser(FakeGateway::profileRow(service->deviceID()));
        engine = makeEngine();
    }

    // What a row says of its event, and what the event says it should.
    static QString rowOf(const QJsonObject& row) {
        return row.value("event_type").toString() + " " +
               QString::number(row.value("character_count").toInteger()) + " " +
               row.value("feature").toString() + " " + row.value("created_at").toString();
    }
    // Gives the row an event should make. A usage payload, one with a provider, supplies its own
    // fields. An analytics event gives its raw type, a count of 0, the engine's summary of its
    // payload as the feature, and its creation time as ISO 8601 text.
    static QString rowOf(const SyncEvent& event) {
        const bool usage = event.payload.contains("provider");
        return (usage ? event.payload.value("event_type").toString() : rawValue(event.eventType)) +
               " " +
               QString::number(usage ? event.payload.value("character_count").toInteger() : 0) +
               " " +
               (usage ? event.payload.value("feature").toString()
                      : Engine::buildFeatureString(event.payload)) +
               " " + Coding::encodeISO8601(event.createdAt);
    }
    static QStringList sorted(QStringList list) {
        list.sort();
        return list;
    }
    // Sorted so that stored rows and events compare as multisets, whatever order the sends took.
    static QStringList rowsOf(const QList<QJsonObject>& rows) {
        QStringList texts;
        for (const QJsonObject& row : rows) {
            texts.append(rowOf(row));
        }
        return sorted(texts);
    }
    static QStringList rowsOf(const QList<SyncEvent>& events) {
        QStringList texts;
        for (const SyncEvent& event : events) {
            texts.append(rowOf(event));
        }
        return sorted(texts);
    }
    // A keyed send names the event id in the body and asks for conflicts on id in the query. A
    // plain send has no id, no query and no Prefer header.
    static bool isKeyed(const RecordedRequest& post) {
        return post.json().object().contains("id") &&
               FakeGateway::decodedQuery(post).value("on_conflict") == "id";
    }
    static bool isPlain(const RecordedRequest& post) {
        return !post.json().object().contains("id") && FakeGateway::decodedQuery(post).isEmpty() &&
               !post.hasHeader("Prefer");
    }

    // Refusal log lines end with the gateway's own message, so only their start is matched.
    static bool startsALine(const LogCapture& log, const QString& start) {
        const QStringList lines = log.consoleLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const QString& line) { return line.startsWith(start); });
    }

    std::unique_ptr<Engine> engine;
};

} // namespace

// Whatever the table, each event is one row: sent keyed where the table
// takes it, otherwise refused once and then sent plain.
TEST_F(UsageTableTest, EachEventIsOneRowWhateverTheTable) {
    using T = FakeGateway::UsageTable;
    // Each refusal pairs a status with the code that a table of that shape returns. A uuid key
    // takes the keyed form: six keyed posts. Every other table refuses one keyed post, and then
    // six plain ones follow, seven posts in all.
    const struct {
        const char* name;
        T table;
        const char* refusal; // none: the keyed form is taken
    } cases[] = {
        {"a uuid key", T::uuidKey, nullptr},
        {"a number key", T::numberKey, "400 (22P02: "},
        {"no id", T::noId, "400 (PGRST204: "},
        {"an id that is no key", T::idWithoutKey, "400 (42P10: "},
        {"insert only", T::insertOnly, "401 (42501: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each table its own gateway, as nothing is learnt of one from another.
        FakeGateway table;
        table.setUsageTable(c.table);
        const QList<SyncEvent> events = aSessionsEvents(1);
        storeAll(events);
        LogCapture log;
        restartWith(table);
        const SyncStatistics before = engine->statistics();
        waitFor(engine->performSync());

        EXPECT_EQ(engine->queuedEventsCount(), 0);
        // Counts are judged against their value at this run's start, as the engine may load
        // statistics left by earlier cases.
        EXPECT_EQ(engine->statistics().totalEventsSynced - before.totalEventsSynced, events.size());
        EXPECT_EQ(engine->statistics().totalFailures, before.totalFailures);
        EXPECT_EQ(rowsOf(table.usageEvents()), rowsOf(events));
        const QList<RecordedRequest> sent = table.requests("POST", "/rest/v1/usage_events");
        if (!c.refusal) {
            ASSERT_EQ(sent.size(), events.size());
            for (const RecordedRequest& post : sent) {
                EXPECT_TRUE(isKeyed(post));
            }
            continue;
        }
        // One refusal, learnt from: the rest go plain at once.
        ASSERT_EQ(sent.size(), events.size() + 1);
        EXPECT_TRUE(isKeyed(sent[0]));
        for (const RecordedRequest& post : sent.mid(1)) {
            EXPECT_TRUE(isPlain(post));
        }
        EXPECT_TRUE(startsALine(
            log, QStringLiteral("ℹ️ The gateway takes no keyed usage event: ") + c.refusal));
        EXPECT_TRUE(log.hasConsoleLine(QStringLiteral("ℹ️ Usage events go to ") +
                                       table.baseUrl() +
                                       "/rest/v1/usage_events as plain inserts from now on"));
    }
}

// Once learnt, a gateway's form holds across a restart; another gateway is
// tried keyed again.
TEST_F(UsageTableTest, TheFormIsRememberedForItsGateway) {
    // A number-key table refuses keyed sends, so the first run costs one refusal: six events take
    // seven posts.
    gateway.setUsageTable(FakeGateway::UsageTable::numberKey);
    FakeGateway keyedElsewhere;
    const QList<SyncEvent> first = aSessionsEvents(1);
    const QList<SyncEvent> second = aSessionsEvents(100);
    const QList<SyncEvent> third = aSessionsEvents(200);
    const QList<SyncEvent> fourth = aSessionsEvents(300);
    storeAll(first);
    restartWith(gateway);
    waitFor(engine->performSync());
    ASSERT_EQ(gateway.usageEvents().size(), first.size());
    ASSERT_EQ(posts().size(), first.size() + 1);

    storeAll(second);
    restartWith(gateway);
    waitFor(engine->performSync());
    EXPECT_EQ(rowsOf(gateway.usageEvents()), rowsOf(first + second));
    // After a restart against the same gateway the learnt form holds: the six new events go in six
    // plain posts with no refusal.
    ASSERT_EQ(posts().size(), first.size() + 1 + second.size());
    for (const RecordedRequest& post : posts().mid(first.size() + 1)) {
        EXPECT_TRUE(isPlain(post));
    }

    storeAll(third);
    // keyedElsewhere takes every event keyed; what was learnt of the first gateway is not applied
    // to it.
    restartWith(keyedElsewhere);
    waitFor(engine->performSync());
    EXPECT_EQ(rowsOf(keyedElsewhere.usageEvents()), rowsOf(third));
    for (const RecordedRequest& post : keyedElsewhere.requests("POST", "/rest/v1/usage_events")) {
        EXPECT_TRUE(isKeyed(post));
    }

    // Back again: it goes plain without asking.
    storeAll(fourth);
    const qsizetype before = posts().size();
    restartWith(gateway);
    waitFor(engine->performSync());
    EXPECT_EQ(rowsOf(gateway.usageEvents()), rowsOf(first + second + fourth));
    // Back on the first gateway, the six new events cost exactly six posts.
    EXPECT_EQ(posts().size() - before, fourth.size());
}

// A plain insert that fails after the keyed form was refused leaves the
// event queued, and the form unlearnt, until one is stored.
TEST_F(UsageTableTest, AnEventWhosePlainInsertFailsStaysQueued) {
    // Each failure hits the plain insert that follows the keyed refusal, before it commits.
    const struct {
        const char* name;
        FakeResponse failure;
    } cases[] = {
        {"503", FakeResponse::text(503, "maintenance")},
        {"no answer in time", FakeResponse::hang()},
        {"no right to insert",
         FakeResponse::json(401, QByteArray(R"({"code":"42501","message":"permission denied"})"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway table;
        table.setUsageTable(FakeGateway::UsageTable::noId);
        SyncEvent event = usageEvent(SyncPriority::medium);
        storeAll({event});
        table.failBeforeCommit(1, c.failure);
        LogCapture log;
        restartWith(table);
        const qint64 retries = engine->statistics().totalRetries;
        waitFor(engine->performSync());
        EXPECT_TRUE(table.usageEvents().isEmpty());
        ASSERT_EQ(engine->queue(SyncPriority::medium).size(), 1);
        // The failed plain insert counts one retry and nothing is dropped or learnt. A 401 on the
        // plain insert is a failure, not a refusal of the event.
        EXPECT_EQ(engine->queue(SyncPriority::medium).first().retryCount, 1);
        EXPECT_EQ(engine->statistics().totalRetries - retries, 1);
        EXPECT_FALSE(startsALine(log, "❌ Dropping event"));
        EXPECT_FALSE(startsALine(log, "ℹ️ Usage events go to "));

        // The next run refuses keyed again, and stores it plain.
        waitFor(engine->performSync());
        EXPECT_EQ(engine->queuedEventsCount(), 0);
        EXPECT_EQ(rowsOf(table.usageEvents()), rowsOf(QList<SyncEvent>{event}));
        const QList<RecordedRequest> sent = table.requests("POST", "/rest/v1/usage_events");
        // Each run makes two posts, keyed then plain, because the form was not learnt from the
        // failed run.
        ASSERT_EQ(sent.size(), 4);
        EXPECT_TRUE(isKeyed(sent[2]));
        EXPECT_TRUE(isPlain(sent[3]));
    }
}

// An analytics event goes out as a usage row with type heartbeat, provider "analytics", voice_tier
// "n/a", character_count 0, and the payload summary as its feature.
TEST_F(SyncEngineTest, AnalyticsEventsGoOutAsASummaryOfTheirPayload) {
    SyncEvent heartbeat = usageEvent(SyncPriority::low);
    heartbeat.eventType = SyncEventType::heartbeat;
    heartbeat.payload = QJsonObject{{"screen", "dashboard"}};
    store(SyncPriority::low, {heartbeat});
    auto engine = makeEngine();
    LogCapture log;
    waitFor(engine->performSync());
    ASSERT_EQ(posts().size(), 1);
    const QJsonObject sent = posts().first().json().object();
    EXPECT_EQ(sent.value("event_type").toString(), "heartbeat");
    EXPECT_EQ(sent.value("provider").toString(), "analytics");
    EXPECT_EQ(sent.value("voice_tier").toString(), "n/a");
    EXPECT_EQ(sent.value("character_count").toInteger(-1), 0);
    EXPECT_EQ(sent.value("feature").toString(), "screen:dashboard");
    EXPECT_TRUE(log.hasConsoleLine("✅ Synced event: heartbeat [Priority: low]"));

    // buildFeatureString joins key:value pairs with '|', writing numbers as 3 and 1.5. Pair order
    // is not checked here, so the pairs are compared as a set. An empty payload gives an empty
    // string.
    EXPECT_EQ(Engine::buildFeatureString({}), "");
    const QString summary =
        Engine::buildFeatureString(QJsonObject{{"n", 3}, {"s", "x"}, {"f", 1.5}});
    const QStringList entries = summary.split('|');
    EXPECT_EQ(QSet<QString>(entries.begin(), entries.end()),
              (QSet<QString>{"n:3", "s:x", "f:1.5"}));
}

// A high-priority event filed in the medium queue is still sent once and removed from the medium
// document, and the second run sends nothing more.
TEST_F(SyncEngineTest, AMisfiledEventIsRemovedWhereItLies) {
    SyncEvent misfiled = usageEvent(SyncPriority::high);
    store(SyncPriority::medium, {misfiled});
    auto engine = makeEngine();
    waitFor(engine->performSync());
    waitFor(engine->performSync());
    EXPECT_EQ(posts().size(), 1);
    EXPECT_EQ(engine->queuedEventsCount(), 0);
    EXPECT_EQ(defaults().data(Engine::mediumPriorityQueueKey), QByteArray("[]"));
}

// Each answer waits 30 ms, so the first run is still busy when a second run and a network check
// are asked for. The second future finishes with the first, and the five events are sent once
// each, not twice.
TEST_F(SyncEngineTest, ARunAskedForDuringARunJoinsIt) {
    QList<SyncEvent> events;
    for (int i = 0; i < 5; ++i) {
        events.append(usageEvent(SyncPriority::medium, i));
    }
    store(SyncPriority::medium, events);
    // Slow answers keep the first run busy while the others are asked for.
    gateway.server().on("POST", "/rest/v1/usage_events", [](const RecordedRequest&) {
        FakeResponse created;
        created.status = 201;
        return created.after(30);
    });
    auto engine = makeEngine();
    const QFuture<void> first = engine->performSync();
    // Waiting for the first request ensures the run is in progress before the second is asked for.
    ASSERT_TRUE(gateway.server().waitForRequests(gateway.requests().size() + 1));
    const QFuture<void> second = engine->performSync();
    waitFor(engine->checkNetworkStatus());
    waitFor(first);
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(posts().size(), 5);
    EXPECT_EQ(engine->syncStatus(), SyncStatus::idle());
}

// The first check succeeds and caches the profile. With connections dropped the engine goes
// offline(1), and a run sends nothing. Once the gateway answers again, the check alone starts a
// sync that sends the event. A further online check starts nothing.
TEST_F(SyncEngineTest, OfflineThenOnline) {
    store(SyncPriority::medium, {usageEvent(SyncPriority::medium)});
    auto engine = makeEngine();
    // A cached profile does not make an unreachable gateway reachable.
    waitFor(engine->checkNetworkStatus());
    EXPECT_TRUE(defaults().contains("cachedUserProfile"));
    gateway.failWith(FakeResponse::drop());
    waitFor(engine->checkNetworkStatus());
    EXPECT_FALSE(engine->isOnline());
    EXPECT_EQ(engine->syncStatus(), SyncStatus::offline(1));
    waitFor(engine->performSync());
    EXPECT_EQ(engine->syncStatus(), SyncStatus::offline(1));
    EXPECT_TRUE(posts().isEmpty());

    gateway.failWith(std::nullopt);
    LogCapture log;
    waitFor(engine->checkNetworkStatus());
    EXPECT_TRUE(engine->isOnline());
    EXPECT_TRUE(log.hasConsoleLine("🌐 Network restored - triggering sync"));
    EXPECT_EQ(posts().size(), 1);
    EXPECT_EQ(engine->syncStatus(), SyncStatus::idle());

    // Online to online changes nothing.
    log.clear();
    waitFor(engine->checkNetworkStatus());
    EXPECT_FALSE(log.hasConsoleLine("🌐 Network restored - triggering sync"));
}

TEST_F(SyncEngineTest, TheLoopsComeRoundOnTheirOwn) {
    store(SyncPriority::medium, {usageEvent(SyncPriority::medium)});
    // Both intervals are 20 ms. The sync loop sends the one event with no call, and the network
    // loop probes the users table at least three times without posting again.
    auto engine = makeEngine({20, 20, 5.0});
    EXPECT_TRUE(gateway.requests().isEmpty()); // nothing at creation
    ASSERT_TRUE(waitUntil([&] { return posts().size() == 1; }));
    ASSERT_TRUE(
        waitUntil([&] { return gateway.requests("GET", "/rest/v1/app_users").size() >= 3; }));
    EXPECT_EQ(engine->syncStatus(), SyncStatus::idle());
    EXPECT_TRUE(engine->isOnline());
    EXPECT_EQ(posts().size(), 1);
}

TEST_F(SyncEngineTest, TheUsageServiceBringsTheEngineUp) {
    // As at a start: not even the gateway's client is made yet.
    Singletons::destroyAll();
    service = nullptr;
    EXPECT_FALSE(Singletons::exists<SupabaseService>());
    EXPECT_FALSE(Singletons::exists<SupabaseSyncEngine>());
    // Asking for the usage service alone makes both the engine and the gateway client.
    UsageTrackingService::shared();
    EXPECT_TRUE(Singletons::exists<SupabaseSyncEngine>());
    EXPECT_TRUE(Singletons::exists<SupabaseService>());
}
