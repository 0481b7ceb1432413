/*
 * Checks the account records' conversions between in-memory values, the gateway's wire rows, the
 * local cache form and the sync queue document. Dates take two forms: ISO 8601 text with a zone on
 * the wire, and a number of seconds since the reference instant in the cache, queue and statistics
 * forms, which the helper stored() builds. The wire and cache readers are all-or-nothing and
 * return no value on any flaw, while the queue decoder drops single bad elements and keeps the
 * rest. Each round-trip test compares the encoded bytes exactly and then decodes them back to an
 * equal value.
 */
#include "models/account/AnalyticsRecords.h"
#include "models/account/AppUser.h"
#include "models/account/SyncEvent.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// 2001-01-01T00:00:00Z, the reference of the stored dates.
constexpr qint64 referenceSecs = 978307200;

// Builds the UTC instant a stored number means by scaling the seconds to milliseconds and adding
// them to the reference, so stored(786000000.25) adds 786000000250 ms. The cast truncates, so any
// fraction finer than a millisecond is lost.
QDateTime stored(double secondsSince2001) {
    return QDateTime::fromMSecsSinceEpoch(
        referenceSecs * 1000 + static_cast<qint64>(secondsSince2001 * 1000), Qt::UTC);
}

// The id every row here uses. Wire rows spell it in lower case and the cache and queue forms write
// it in upper case, and both compare equal to this value.
const QUuid someId = QUuid::fromString(QStringLiteral("6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f"));

// One wire row as an object with no surrounding brackets, so callers wrap it in "[...]" for a list
// or pass it bare to test an object where an array belongs. Only created_at varies. last_seen_at
// is fixed text that ends the object, so replacing that text together with its "}" changes
// last_seen_at alone.
QByteArray wireRow(const QByteArray& createdAt) {
    return R"({"id":"6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f","device_id":"DEV-1","platform":"linux",)"
           R"("created_at":")" +
           createdAt + R"(","last_seen_at":"2026-12-01T10:00:00Z"})";
}

} // namespace

// Gateway timestamps need a date, a time and a zone. Offsets are folded into UTC, so 12:30 at
// +02:30 is 10:00 UTC. Fractions are kept only to the millisecond, so .123456 reads as 123 ms and
// .5 as 500 ms. Any text that breaks these rules yields no value rather than a guess.
TEST(AppUserTest, GatewayTimeStampsWithFractionsAndOffsetsAreRead) {
    const struct {
        const char* text;
        std::optional<QDateTime> expected;
    } cases[] = {
        {"2026-12-01T10:00:00Z", QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC)},
        {"2026-12-01T10:00:00.123456+00:00",
         QDateTime(QDate(2026, 12, 1), QTime(10, 0, 0, 123), Qt::UTC)},
        {"2026-12-01T12:30:00.5+02:30",
         QDateTime(QDate(2026, 12, 1), QTime(10, 0, 0, 500), Qt::UTC)},
        {"2026-12-01T05:00:00-05:00", QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC)},
        {"2026-12-01T10:00:00", std::nullopt}, // no zone: which instant is meant?
        {"2026-12-01", std::nullopt},
        {"2026-13-01T10:00:00Z", std::nullopt},
        {"2026-12-01T10:00:00.Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares optionals, so a parse that should fail must give nullopt rather than an invalid
        // QDateTime.
        EXPECT_EQ(AppUser::parseTimestamp(QString::fromLatin1(c.text)), c.expected);
    }
}

TEST(AppUserTest, WireRowsDecodeWholeOrNotAtAll) {
    // A real gateway's row: microseconds, an offset, and columns of its own.
    const QByteArray real =
        R"([{"id":"6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f","device_id":"DEV-1","platform":"linux",)"
        R"("created_at":"2026-12-01T10:00:00.123456+00:00",)"
        R"("last_seen_at":"2026-12-02T10:00:00.000001+00:00","email":"a@b.co","preferred_voice":null}])";
    // Columns the record does not know, such as email and a null preferred_voice, are ignored, and
    // created_at keeps only its milliseconds.
    const auto rows = AppUser::listFromWire(real);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1);
    EXPECT_EQ(rows->first().id, someId);
    EXPECT_EQ(rows->first().deviceId, "DEV-1");
    EXPECT_EQ(rows->first().createdAt,
              QDateTime(QDate(2026, 12, 1), QTime(10, 0, 0, 123), Qt::UTC));

    // Each body breaks the decode in its own way: a missing column, a number where date text
    // belongs, one bad element among good ones, a bare object, and text that is not JSON. The
    // whole list fails in every case, so one bad row never yields a partial list.
    const struct {
        const char* name;
        QByteArray body;
    } failures[] = {
        {"no device_id",
         R"([{"id":"6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f","platform":"linux",)"
         R"("created_at":"2026-12-01T10:00:00Z","last_seen_at":"2026-12-01T10:00:00Z"}])"},
        {"number for a date",
         "[" + wireRow("2026-12-01T10:00:00Z").replace("\"2026-12-01T10:00:00Z\"}", "786000000}") +
             "]"},
        {"one good row and one bad", "[" + wireRow("2026-12-01T10:00:00Z") + ",{}]"},
        {"an object, not an array", wireRow("2026-12-01T10:00:00Z")},
        {"HTML", "<html><body>Bad gateway</body></html>"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        QString error;
        // The error out-parameter is filled in whenever the result is empty.
        EXPECT_FALSE(AppUser::listFromWire(f.body, &error));
        EXPECT_FALSE(error.isEmpty());
    }
    // An empty array is a success holding no rows, which is distinct from a failure.
    EXPECT_EQ(AppUser::listFromWire("[]"), QList<AppUser>());
}

// The cache form writes its keys in a fixed order, the id in upper case without braces, and dates
// as seconds since the reference. A fraction appears only when there is one: 786000000 stays whole
// and 786000000.25 keeps its quarter.
TEST(AppUserTest, TheCacheFormIsCompactWithNumericDates) {
    AppUser user;
    user.id = someId;
    user.deviceId = QStringLiteral("DEV-1");
    user.platform = QStringLiteral("linux");
    user.createdAt = stored(786000000);
    user.lastSeenAt = stored(786000000.25);
    const QByteArray data = user.toCacheData();
    EXPECT_EQ(data, R"({"id":"6F1C2B9E-1D2A-4C3B-9E8F-0A1B2C3D4E5F","device_id":"DEV-1",)"
                    R"("platform":"linux","created_at":786000000,"last_seen_at":786000000.25})");
    // Round-trip equality also covers the quarter second, which whole-millisecond storage holds
    // exactly.
    EXPECT_EQ(AppUser::fromCacheData(data), user);

    // Dates written as text are not the cache form.
    const QByteArray textDates = R"({"id":"6F1C2B9E-1D2A-4C3B-9E8F-0A1B2C3D4E5F",)"
                                 R"("device_id":"DEV-1","platform":"linux",)"
                                 R"("created_at":"2026-12-01T10:00:00Z","last_seen_at":786000000})";
    // This is the reverse of the wire rule: here a text date fails, and so does text that is not
    // JSON at all.
    EXPECT_FALSE(AppUser::fromCacheData(textDates));
    EXPECT_FALSE(AppUser::fromCacheData("not json"));
}

// The queue document is an array of events. Priority is a number (high 3, medium 2, and 1 reads
// back as low below), the event type is snake-case text, lastRetryAt is null until a retry
// happens, and the payload is encoded text rather than a nested object.
TEST(SyncEventTest, TheQueueDocumentIsWrittenByteForByte) {
    SyncEvent waiting;
    waiting.id = someId;
    waiting.priority = SyncPriority::medium;
    waiting.eventType = SyncEventType::ttsGeneration;
    waiting.payload = QJsonObject{{"n", 1}, {"feature", "read_aloud"}};
    waiting.createdAt = stored(786000000);
    // The copy keeps the same id, so the document holds two events with one id, and encode and
    // decode keep both.
    SyncEvent retried = waiting;
    retried.priority = SyncPriority::high;
    retried.eventType = SyncEventType::heartbeat;
    retried.retryCount = 2;
    retried.lastRetryAt = stored(786000010.5);

    const QByteArray document = SyncQueueDocument::encode({waiting, retried});
    EXPECT_EQ(
        document,
        R"([{"id":"6F1C2B9E-1D2A-4C3B-9E8F-0A1B2C3D4E5F","priority":2,)"
        R"("eventType":"tts_generation","createdAt":786000000,"retryCount":0,)"
        R"("lastRetryAt":null,"payload":"eyJmZWF0dXJlIjoicmVhZF9hbG91ZCIsIm4iOjF9"},)"
        R"({"id":"6F1C2B9E-1D2A-4C3B-9E8F-0A1B2C3D4E5F","priority":3,)"
        R"("eventType":"heartbeat","createdAt":786000000,"retryCount":2,)"
        R"("lastRetryAt":786000010.5,"payload":"eyJmZWF0dXJlIjoicmVhZF9hbG91ZCIsIm4iOjF9"}])");
    // Decoding the exact bytes gives back both events in their order.
    EXPECT_EQ(SyncQueueDocument::decode(document).events, QList<SyncEvent>({waiting, retried}));
    // An empty list still writes a valid empty array.
    EXPECT_EQ(SyncQueueDocument::encode({}), "[]");
}

TEST(SyncEventTest, ABadEventCostsOnlyItself) {
    // Keys in another order, a lower-case id and no "lastRetryAt" are fine.
    const QByteArray good =
        R"({"payload":"eyJmZWF0dXJlIjoicmVhZF9hbG91ZCIsIm4iOjF9","retryCount":1,)"
        R"("createdAt":786000000,"eventType":"telemetry","priority":1,)"
        R"("id":"6f1c2b9e-1d2a-4c3b-9e8f-0a1b2c3d4e5f"})";
    // Makes one variant of the good element by replacing a fragment in a copy, leaving good
    // unchanged for the next call.
    auto with = [&](const QByteArray& from, const QByteArray& to) {
        return QByteArray(good).replace(from, to);
    };
    // Seven elements: the good one and six variants, each breaking one thing. The variants are an
    // unknown event type, priority 4 outside the known levels, a missing retryCount, a payload
    // that is not valid encoded text, and two other payload texts.
    const SyncQueueDocument document = SyncQueueDocument::decode(
        "[" + good + "," + with("telemetry", "crash_report") + "," +
        with("\"priority\":1", "\"priority\":4") + "," + with("\"retryCount\":1,", "") + "," +
        with("eyJmZWF0dXJlIjoicmVhZF9hbG91ZCIsIm4iOjF9", "not base64!") + "," +
        with("eyJmZWF0dXJlIjoicmVhZF9hbG91ZCIsIm4iOjF9", "eyJhIjo=") + "," +
        with("eyJmZWF0dXJlIjoicmVhZF9hbG91ZCIsIm4iOjF9", "WzEsMl0=") + "]");
    // A readable document stays readable when elements are dropped. Each dropped element adds one
    // message, and the surviving events keep their order.
    EXPECT_TRUE(document.readable);
    EXPECT_EQ(document.dropped.size(), 5) << document.dropped.join("\n").toStdString();
    ASSERT_EQ(document.events.size(), 2);
    EXPECT_EQ(document.events[0].eventType, SyncEventType::telemetry);
    EXPECT_EQ(document.events[0].priority, SyncPriority::low);
    EXPECT_EQ(document.events[0].id, someId);
    EXPECT_EQ(document.events[0].lastRetryAt, std::nullopt);
    // The good element decodes to the payload the encoder wrote in the previous test, with
    // priority 1 read as low and no lastRetryAt.
    EXPECT_EQ(document.events[0].payload, (QJsonObject{{"n", 1}, {"feature", "read_aloud"}}));
    // A payload that is JSON but not an object reads as empty.
    EXPECT_TRUE(document.events[1].payload.isEmpty());

    // Text that is not a JSON array marks the whole document unreadable with no events: an object,
    // a cut-off array or nothing at all. Callers can tell this apart from an empty queue.
    for (const QByteArray& unreadable : {QByteArray("{}"), QByteArray("[{"), QByteArray("")}) {
        const SyncQueueDocument broken = SyncQueueDocument::decode(unreadable);
        EXPECT_FALSE(broken.readable) << unreadable.toStdString();
        EXPECT_TRUE(broken.events.isEmpty());
    }
}

// The four counters are always written, even at zero, while the last-sync and failure fields
// appear only once they are set. fromJson needs all four counters, so a document holding only one
// of them is refused.
TEST(SyncEventTest, StatisticsLeaveOutWhatIsAbsent) {
    SyncStatistics statistics;
    statistics.totalEventsSynced = 3;
    statistics.totalRetries = 1;
    EXPECT_EQ(
        statistics.toJson(),
        R"({"totalEventsSynced":3,"totalEventsQueued":0,"totalRetries":1,"totalFailures":0})");
    EXPECT_EQ(SyncStatistics::fromJson(statistics.toJson()), statistics);

    statistics.lastSyncAt = stored(786000000);
    statistics.lastFailureAt = stored(786000001.5);
    statistics.lastFailureReason = QStringLiteral("Sync failed");
    EXPECT_EQ(
        statistics.toJson(),
        R"({"totalEventsSynced":3,"totalEventsQueued":0,"totalRetries":1,"totalFailures":0,)"
        R"("lastSyncAt":786000000,"lastFailureAt":786000001.5,"lastFailureReason":"Sync failed"})");
    EXPECT_EQ(SyncStatistics::fromJson(statistics.toJson()), statistics);
    EXPECT_FALSE(SyncStatistics::fromJson(R"({"totalEventsSynced":3})"));
}

// Descriptions choose singular or plural by count, and a retry delay is cut to whole seconds, so
// 8.9 shows as 8s.
TEST(SyncEventTest, StatusTexts) {
    const struct {
        SyncStatus status;
        const char* text;
    } cases[] = {
        {SyncStatus::syncing(1), "Syncing 1 event..."},
        {SyncStatus::syncing(120), "Syncing 120 events..."},
        {SyncStatus::retrying(1, 4.0), "Retrying 1 event in 4s"},
        {SyncStatus::retrying(3, 8.9), "Retrying 3 events in 8s"},
        {SyncStatus::offline(0), "Offline - 0 queued"},
        {SyncStatus::error("boom"), "Error: boom"},
        {SyncStatus::idle(), "Up to date"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.description(), QString::fromUtf8(c.text));
    }
}

// Optional fields that are absent are left out of the JSON instead of written as null, and the
// round trip restores the same value.
TEST(AnalyticsRecordsTest, OptionalKeysAndSets) {
    AnalyticsSession session;
    session.id = someId;
    session.deviceId = QStringLiteral("DEV-1");
    session.sessionStart = stored(786000000);
    session.featuresUsed = {QStringLiteral("read_aloud")};
    const QJsonObject json = session.toJson();
    EXPECT_FALSE(json.contains("userId"));
    EXPECT_FALSE(json.contains("sessionEnd"));
    EXPECT_EQ(AnalyticsSession::fromJson(json), session);

    QJsonObject twice = json;
    twice.insert("featuresUsed", QJsonArray{"podcast", "podcast"});
    // featuresUsed is a set, so a repeated entry in the JSON collapses to one.
    EXPECT_EQ(AnalyticsSession::fromJson(twice)->featuresUsed, QSet<QString>{"podcast"});

    UserActivityEvent event;
    event.deviceId = QStringLiteral("DEV-1");
    event.date = stored(786000000);
    event.eventType = QStringLiteral("tts");
    event.featureUsed = QStringLiteral("read_aloud");
    QJsonObject eventJson = event.toJson();
    // Metadata is left out while it is unset, and once set, the map survives the round trip.
    EXPECT_FALSE(eventJson.contains("metadata"));
    EXPECT_EQ(UserActivityEvent::fromJson(eventJson), event);
    event.metadata = QMap<QString, QString>{{"k", "v"}};
    EXPECT_EQ(UserActivityEvent::fromJson(event.toJson()), event);
    // eventType is required, and an event without it does not decode.
    eventJson.remove("eventType");
    EXPECT_FALSE(UserActivityEvent::fromJson(eventJson));
}
