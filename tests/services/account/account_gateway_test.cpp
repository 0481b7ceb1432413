/*
 * Exercises the service's four gateway calls (profile fetch, usage event upload, voice preference
 * update and voice preference fetch) against a fake gateway held by the GatewayTest fixture. Each
 * test takes a service from quickService() and seeds or scripts the fake with addUser, failWith or
 * failNext. It drives calls to completion with valueWhenDone or waitFor, then inspects the
 * recorded requests, the fake's stored rows, UserDefaults and the captured console lines.
 * UserDefaults and environment variables persist across calls within a test, and
 * Singletons::destroyAll makes the next service read the environment anew.
 */
#include "core/Singletons.h"
#include "platform/UserDefaults.h"
#include "support/GatewayTest.h"
#include "support/LogCapture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>

namespace {

// Both tables are expected as these exact paths, so a doubled slash or a missing prefix fails the
// path checks in the first test.
const QString usersTable = QStringLiteral("/rest/v1/app_users");
const QString usageTable = QStringLiteral("/rest/v1/usage_events");
// Compared by count, not by prefix: tests check how many times this exact line appears.
const QString notConfigured = QStringLiteral("⚠️ Supabase credentials not configured");

// Each user's device id is derived from its voice, e.g. voice "voice3" gives "DEVICE-voice3", so
// rows built in a loop never share a device id.
QJsonObject userWithVoice(const QString& email, const QString& voice) {
    QJsonObject row = FakeGateway::profileRow(QStringLiteral("DEVICE-") + voice, email);
    row.insert("preferred_provider", "openai");
    row.insert("preferred_voice", voice);
    return row;
}

} // namespace

// Runs one profile read, two event uploads, one update and one fetch, then checks each of the five
// recorded requests in call order.
TEST_F(GatewayTest, TheFourCallsSendWhatTheGatewayExpects) {
    auto service = quickService();
    const QString device = service->deviceID();
    // The device id must be an upper-case, brace-less UUID in 8-4-4-4-12 hex groups.
    EXPECT_TRUE(
        QRegularExpression("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$").match(device).hasMatch());
    // The id is persisted under "deviceID", so a later service on the same defaults reuses it.
    EXPECT_EQ(UserDefaults::standard().string("deviceID"), device);
    gateway.addUser(FakeGateway::profileRow(device, "reader@example.com"));

    const std::optional<AppUser> profile = valueWhenDone(service->getUserProfile());
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->deviceId, device);
    // The profile keeps milliseconds (.123), unlike event times, which are cut to the second.
    EXPECT_EQ(profile->createdAt, QDateTime(QDate(2026, 12, 1), QTime(10, 0, 0, 123), Qt::UTC));

    // The stamp's id is compared with the posted "id", and its time with "created_at".
    const SupabaseService::EventStamp stamp = newStamp();
    const auto delivered = valueWhenDone(service->logUsageEvent(
        stamp, Form::keyed, "tts_generation", "OpenAI", "premium", 120, 1, "read_aloud"));
    EXPECT_EQ(delivered.delivery, SupabaseService::Delivery::delivered);
    valueWhenDone(service->logUsageEvent(newStamp(), Form::keyed, "qa_interaction", "OpenAI",
                                         "standard", 7, 0, std::nullopt));

    waitFor(service->updateVoicePreference("reader@example.com", "openai", "nova"));
    const auto preference = valueWhenDone(service->fetchVoicePreference("reader@example.com"));
    EXPECT_EQ(preference, (VoicePreference{"openai", "nova"}));

    const QList<RecordedRequest> requests = gateway.requests();
    // Exactly five: one request per call, with no retries, pre-reads or extra lookups.
    ASSERT_EQ(requests.size(), 5);
    for (const RecordedRequest& request : requests) {
        SCOPED_TRACE(request.method.toStdString());
        // A base URL ending in "/" gives no "//rest".
        EXPECT_TRUE(request.path == usersTable || request.path == usageTable)
            << request.path.toStdString();
        // Every request carries the key twice, as "apikey" and as a bearer token.
        EXPECT_EQ(request.header("apikey"), gateway.key().toUtf8());
        EXPECT_EQ(request.header("Authorization"), "Bearer " + gateway.key().toUtf8());
    }
    EXPECT_EQ(requests[0].method, "GET");
    // The profile is looked up by device id with every column selected.
    EXPECT_EQ(FakeGateway::decodedQuery(requests[0]),
              (QMap<QString, QString>{{"device_id", "eq." + device}, {"select", "*"}}));

    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, usageTable);
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // The event's own id is the row's key, and a row the gateway holds
    // already is ignored: a resend stores nothing.
    EXPECT_EQ(FakeGateway::decodedQuery(requests[1]),
              (QMap<QString, QString>{{"on_conflict", "id"}}));
    EXPECT_EQ(requests[1].header("Prefer"), "resolution=ignore-duplicates");
    const QJsonObject event = requests[1].json().object();
    // QJsonObject::keys() returns keys sorted, so comparing against a sorted list pins the exact
    // key set, with no extra or missing fields.
    EXPECT_EQ(event.keys(),
              QStringList({"character_count", "cost_cents", "created_at", "device_id", "event_type",
                           "feature", "id", "platform", "provider", "voice_tier"}));
    EXPECT_EQ(event.value("id").toString(), stamp.id.toString(QUuid::WithoutBraces));
    EXPECT_EQ(event.value("device_id").toString(), device);
    EXPECT_EQ(event.value("platform").toString(), "linux");
    EXPECT_EQ(event.value("feature").toString(), "read_aloud");
    // Checked on the raw body because JSON parsing would also accept 120 as a string or float; the
    // wire must hold a bare integer.
    EXPECT_TRUE(requests[1].body.contains(R"("character_count":120)"));
    EXPECT_TRUE(requests[1].body.contains(R"("cost_cents":1)"));
    // When it happened, to the second, not when it was sent.
    EXPECT_EQ(event.value("created_at").toString(), "2026-11-28T09:30:15Z");
    // No feature: no key at all, not null.
    EXPECT_FALSE(requests[2].json().object().contains("feature"));
    // The fake stored both events, so both POSTs were accepted as inserts.
    EXPECT_EQ(gateway.usageEvents().size(), 2);

    EXPECT_EQ(requests[3].method, "PATCH");
    // Asking for the updated rows back is what lets the service tell a matched update from one
    // that matched nothing.
    EXPECT_EQ(requests[3].header("Prefer"), "return=representation");
    EXPECT_EQ(requests[3].header("Content-Type"), "application/json");
    EXPECT_EQ(FakeGateway::decodedQuery(requests[3]),
              (QMap<QString, QString>{{"email", "eq.reader@example.com"}}));
    // The update also writes this device's id onto the account row.
    EXPECT_EQ(requests[3].json().object(), (QJsonObject{{"preferred_provider", "openai"},
                                                        {"preferred_voice", "nova"},
                                                        {"device_id", device}}));

    // The preference read selects only the two preference columns, filtered by email.
    EXPECT_EQ(requests[4].method, "GET");
    EXPECT_EQ(FakeGateway::decodedQuery(requests[4]),
              (QMap<QString, QString>{{"email", "eq.reader@example.com"},
                                      {"select", "preferred_provider,preferred_voice"}}));
}

// An event goes dated when it was made, to the second; one whose time the
// wire's form cannot carry goes dated now rather than refused.
TEST_F(GatewayTest, AnEventIsDatedWhenItWasMade) {
    // Each case pairs an event time with the text expected on the wire; a null pointer means "any
    // time between before and after sending".
    const struct {
        const char* name;
        QDateTime made;
        const char* sent; // none: the time of sending
    } cases[] = {
        {"a minute ago", QDateTime(QDate(2026, 11, 28), QTime(9, 30, 15), Qt::UTC),
         "2026-11-28T09:30:15Z"},
        {"a fraction", QDateTime(QDate(2026, 11, 28), QTime(23, 59, 59, 999), Qt::UTC),
         "2026-11-28T23:59:59Z"},
        {"another offset", QDateTime(QDate(2026, 11, 29), QTime(1, 0), QTimeZone(3600)),
         "2026-11-29T00:00:00Z"},
        {"no time", QDateTime(), nullptr},
        {"year 12000", QDateTime(QDate(12000, 1, 1), QTime(0, 0), Qt::UTC), nullptr},
    };
    // One service serves every case, so each upload's row is read back as the fake's last stored
    // event.
    auto service = quickService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One second is subtracted because the sent time is cut to the second: a send at
        // 10:00:00.7 is written as 10:00:00, which is earlier than a "before" of 10:00:00.5.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const auto result =
            valueWhenDone(service->logUsageEvent({QUuid::createUuid(), c.made}, Form::keyed,
                                                 "tts_generation", "OpenAI", "premium", 1, 0, {}));
        // Even the unusable times deliver: the event is redated, never refused.
        EXPECT_EQ(result.delivery, SupabaseService::Delivery::delivered);
        // Read from the row the fake stored, so this checks what arrived rather than what was
        // built.
        const QString sent = gateway.usageEvents().last().value("created_at").toString();
        if (c.sent) {
            EXPECT_EQ(sent, c.sent);
        } else {
            // The sent text must parse as ISO 8601, or the range check fails on an invalid date.
            const QDateTime when = QDateTime::fromString(sent, Qt::ISODate);
            EXPECT_TRUE(when >= before && when <= QDateTime::currentDateTimeUtc())
                << sent.toStdString();
        }
    }
}

// Each address must be percent-encoded in the query so that it matches only its own row.
TEST_F(GatewayTest, AddressesReachTheirOwnRow) {
    // Unencoded, "+" would arrive as a space and "%41" as "A".
    const QStringList emails{"a+b@x.com", "a b@x.com", "a%41@x.com", "aA@x.com",
                             "x&y@z.com", "a#b@x.com", "zoë@x.com"};
    for (qsizetype i = 0; i < emails.size(); ++i) {
        // Every user gets a distinct voice index, so a lookup that hits the wrong row returns the
        // wrong voice.
        gateway.addUser(userWithVoice(emails[i], QStringLiteral("voice%1").arg(i)));
    }
    auto service = quickService();
    for (qsizetype i = 0; i < emails.size(); ++i) {
        SCOPED_TRACE(emails[i].toStdString());
        // The read precedes the update, so a wrong match would show the old voice of another row.
        EXPECT_EQ(valueWhenDone(service->fetchVoicePreference(emails[i])),
                  (VoicePreference{"openai", QStringLiteral("voice%1").arg(i)}));
        waitFor(
            service->updateVoicePreference(emails[i], "openai", QStringLiteral("new%1").arg(i)));
    }
    for (qsizetype i = 0; i < emails.size(); ++i) {
        // Checked by position after all updates: each row must end with its own new voice, so no
        // update landed on a neighbour such as "aA" for "a%41".
        EXPECT_EQ(gateway.users()[i].value("preferred_voice").toString(),
                  QStringLiteral("new%1").arg(i));
    }
}

// An update whose filter matches nothing must log a warning, not success.
TEST_F(GatewayTest, AnUpdateThatMatchesNoRowIsNotReportedAsSaved) {
    auto service = quickService();
    LogCapture log;
    // No user is added yet, so the PATCH matches no row.
    waitFor(service->updateVoicePreference("nobody@example.com", "openai", "nova"));
    EXPECT_TRUE(log.hasConsoleLine(
        "⚠️ No account found for nobody@example.com - voice preference not saved"));
    EXPECT_FALSE(log.hasConsoleLine("✅ Voice preference synced to Supabase successfully"));

    // Adding the account makes the same update match one row.
    gateway.addUser(userWithVoice("reader@example.com", "echo"));
    log.clear();
    waitFor(service->updateVoicePreference("reader@example.com", "openai", "nova"));
    EXPECT_TRUE(log.hasConsoleLine("✅ Voice preference synced to Supabase successfully"));

    // A gateway that ignores "Prefer" still answers 204 on success.
    FakeResponse noContent;
    // A bare 204 with no body carries no rows, yet it counts as success for this call.
    noContent.status = 204;
    gateway.failNext(1, noContent);
    log.clear();
    waitFor(service->updateVoicePreference("reader@example.com", "openai", "nova"));
    EXPECT_TRUE(log.hasConsoleLine("✅ Voice preference synced to Supabase successfully"));

    // A server error must log the status and the body's text.
    gateway.failNext(1, FakeResponse::text(500, "database is down"));
    log.clear();
    waitFor(service->updateVoicePreference("reader@example.com", "openai", "nova"));
    // The first three console lines are skipped, so the call must log exactly five lines, the last
    // two being the status and the raw body.
    EXPECT_EQ(log.consoleLines().mid(3),
              QStringList({"⚠️ Voice preference sync failed with status: 500",
                           "   Response: database is down"}));
}

// A failed or unusable live answer returns the cached profile, and the cache is written only by a
// good live answer.
TEST_F(GatewayTest, TheProfileFallsBackToTheCachedRow) {
    auto service = quickService();
    const QJsonObject row = FakeGateway::profileRow(service->deviceID());
    gateway.addUser(row);
    // The first fetch succeeds live and stores the user in the cache.
    const auto live = valueWhenDone(service->fetchUserProfile());
    ASSERT_TRUE(live.user);
    EXPECT_TRUE(live.live);
    const std::optional<QByteArray> cached = UserDefaults::standard().data("cachedUserProfile");
    ASSERT_TRUE(cached);
    // The cache holds exactly the user's toCacheData() bytes.
    EXPECT_EQ(*cached, live.user->toCacheData());

    const struct {
        const char* name;
        FakeResponse answer;
        // Empty means only the cached-profile line is checked, and the count of lines is not.
        QString line; // the line before "Using cached user profile", if any
    } failures[] = {
        {"500", FakeResponse::text(500, "oops"), {}},
        {"empty array", FakeResponse::json(200, QByteArray("[]")), {}},
        {"dropped", FakeResponse::drop(), "⚠️ Failed to fetch user profile: "},
        {"row without device_id", FakeResponse::json(200, QByteArray(R"([{"id":"x"}])")),
         "⚠️ Failed to fetch user profile: "},
        {"HTML", FakeResponse::bytes(200, "<html>Bad gateway</html>", "text/html"),
         "⚠️ Failed to fetch user profile: "},
    };
    // failWith keeps answering every request the same way until replaced, so each case fails the
    // whole fetch.
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        gateway.failWith(f.answer);
        LogCapture log;
        const auto answer = valueWhenDone(service->fetchUserProfile());
        EXPECT_EQ(answer.user, live.user);
        // Only the gateway's own rows count as a live answer.
        EXPECT_EQ(answer.live, QByteArray(f.name) == "empty array");
        const QStringList lines = log.consoleLines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.last(), "ℹ️ Using cached user profile");
        if (!f.line.isEmpty()) {
            // Transport and decoding failures log exactly one warning before the cache line.
            ASSERT_EQ(lines.size(), 2);
            EXPECT_TRUE(lines.first().startsWith(f.line)) << lines.first().toStdString();
        }
        // No failure overwrites or clears the cache.
        EXPECT_EQ(UserDefaults::standard().data("cachedUserProfile"), cached);
    }

    // Nothing cached: nothing at all.
    UserDefaults::standard().remove("cachedUserProfile");
    gateway.failWith(FakeResponse::text(500, "oops"));
    // With no cache and no live row, the profile is empty.
    EXPECT_FALSE(valueWhenDone(service->getUserProfile()));
    // A cache that does not decode counts as none.
    UserDefaults::standard().set("cachedUserProfile", QByteArray(R"({"id":"x"})"));
    // This JSON lacks what a cached profile needs, so it decodes to nothing and is treated as
    // absent.
    EXPECT_FALSE(valueWhenDone(service->getUserProfile()));
}

// Each call reads credentials from its own place: the profile call also consults user defaults,
// the others only the environment.
TEST_F(GatewayTest, CredentialsAreReadWhereEachCallReadsThem) {
    // Only in the user defaults: the profile call finds them, the others not.
    unsetEnv("SUPABASE_URL");
    unsetEnv("SUPABASE_KEY");
    UserDefaults::standard().set("SUPABASE_URL", gateway.baseUrl());
    UserDefaults::standard().set("SUPABASE_KEY", gateway.key());
    auto service = quickService();
    gateway.addUser(FakeGateway::profileRow(service->deviceID()));
    LogCapture log;
    // The profile call finds the credentials in user defaults and makes the one request.
    EXPECT_TRUE(valueWhenDone(service->getUserProfile()));
    // Missing credentials keep the event for later, not reject it, so a later configured run can
    // still send it.
    EXPECT_EQ(valueWhenDone(service->logUsageEvent(newStamp(), Form::keyed, "heartbeat",
                                                   "analytics", "n/a", 0, 0, "a:1"))
                  .delivery,
              SupabaseService::Delivery::retryLater);
    waitFor(service->updateVoicePreference("reader@example.com", "openai", "nova"));
    EXPECT_FALSE(valueWhenDone(service->fetchVoicePreference("reader@example.com")));
    // Only the profile call reached the gateway.
    EXPECT_EQ(gateway.requests().size(), 1);
    // Said once, not at every call.
    EXPECT_EQ(log.consoleLines().count(notConfigured), 1);

    // A variable that is set wins even when empty.
    setEnv("SUPABASE_KEY", "");
    log.clear();
    const auto answer = valueWhenDone(service->fetchUserProfile());
    // No request is made, so the answer cannot be live.
    EXPECT_FALSE(answer.live);
    EXPECT_EQ(gateway.requests().size(), 1);
    valueWhenDone(service->fetchUserProfile());
    // After the log is cleared, two fetches together log the warning once.
    EXPECT_EQ(log.consoleLines().count(notConfigured), 1);
}

// What each answer means for an event sent keyed and sent plain. A refusal
// of the keyed form's layout is told by the gateway's own error code.
TEST_F(GatewayTest, AUsageEventIsDeliveredOnlyWhenStored) {
    using D = SupabaseService::Delivery;
    // Builds an error body shaped like the gateway's, with code, message and null details and
    // hint.
    auto refusal = [](int status, const char* code) {
        return FakeResponse::json(
            status, QJsonDocument(QJsonObject{
                        {"code", code}, {"message", "m"}, {"details", {}}, {"hint", {}}}));
    };
    const struct {
        const char* name;
        FakeResponse answer;
        // keyed and plain are the expected outcomes for the same answer under each form.
        D keyed;
        D plain;
    } cases[] = {
        // Also the answer to a keyed row whose key the table holds.
        {"201",
         [] {
             // A 201 with no body is the only success; every 200 case below is kept for retry.
             FakeResponse r;
             r.status = 201;
             return r;
         }(),
         D::delivered, D::delivered},
        // Not the gateway's answer to an insert (a proxy's page, rows it
        // should not hold): nothing says the row is stored.
        {"200 without rows", FakeResponse::json(200, QByteArray()), D::retryLater, D::retryLater},
        {"200 []", FakeResponse::json(200, QByteArray("[]")), D::retryLater, D::retryLater},
        {"200 page", FakeResponse::bytes(200, "<html>Sign in</html>", "text/html"), D::retryLater,
         D::retryLater},
        {"200 rows", FakeResponse::json(200, QByteArray(R"([{"id":1}])")), D::retryLater,
         D::retryLater},
        {"204", FakeResponse::bytes(204, QByteArray(), "text/plain"), D::retryLater, D::retryLater},
        // The table's layout refuses the keyed form: "id" of another type,
        // always generated, missing, or without a unique key.
        {"400 22P02", refusal(400, "22P02"), D::formRefused, D::rejected},
        {"400 428C9", refusal(400, "428C9"), D::formRefused, D::rejected},
        {"400 PGRST204", refusal(400, "PGRST204"), D::formRefused, D::rejected},
        {"400 42703", refusal(400, "42703"), D::formRefused, D::rejected},
        {"400 42P10", refusal(400, "42P10"), D::formRefused, D::rejected},
        // Row-level security lets the key insert but not read, which the
        // conflict target needs; to the plain form it means no right at all.
        {"401 42501", refusal(401, "42501"), D::formRefused, D::retryLater},
        {"403 42501", refusal(403, "42501"), D::formRefused, D::retryLater},
        // The event's own fault, whatever its form.
        {"400 23502", refusal(400, "23502"), D::rejected, D::rejected},
        {"409", refusal(409, "23505"), D::rejected, D::rejected},
        {"400", FakeResponse::json(400, QByteArray(R"({"message":"bad column"})")), D::rejected,
         D::rejected},
        {"400 page naming a code",
         FakeResponse::bytes(400, R"(<html>{"code":"42P10"}</html>)", "text/html"), D::rejected,
         D::rejected},
        {"404", FakeResponse::json(404, QByteArray(R"({"message":"no such table"})")), D::rejected,
         D::rejected},
        // The key is refused, not the event: it waits for a key that works.
        {"401", FakeResponse::json(401, QByteArray(R"({"message":"Invalid API key"})")),
         D::retryLater, D::retryLater},
        {"401 PGRST301", refusal(401, "PGRST301"), D::retryLater, D::retryLater},
        {"403", FakeResponse::json(403, QByteArray(R"({"message":"Forbidden"})")), D::retryLater,
         D::retryLater},
        {"403 42501 as a page", FakeResponse::bytes(403, "42501", "text/plain"), D::retryLater,
         D::retryLater},
        {"408", FakeResponse::text(408, "timeout"), D::retryLater, D::retryLater},
        {"429", FakeResponse::text(429, "slow down"), D::retryLater, D::retryLater},
        {"500", FakeResponse::text(500, "oops"), D::retryLater, D::retryLater},
        {"503 42P10", refusal(503, "42P10"), D::retryLater, D::retryLater},
        {"dropped", FakeResponse::drop(), D::retryLater, D::retryLater},
        {"silent", FakeResponse::hang(), D::retryLater, D::retryLater},
    };
    // Short limits only where nothing answers: a busy machine may take longer
    // than them to answer the others.
    BackendLimits shortLimits;
    // Short limits let the silent case end quickly in both forms.
    shortLimits.idleMs = 300;
    shortLimits.totalMs = 500;
    // The shared instance is used directly so setLimits applies to the service that sends.
    SupabaseService& service = SupabaseService::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway.failWith(c.answer);
        // Limits are reset for every case, so short limits never reach an answering case.
        service.setLimits(c.answer.action == FakeResponse::Action::Hang ? shortLimits
                                                                        : BackendLimits());
        // Each answer is tried with both forms against the same scripted failure.
        for (const auto& [form, expected] :
             {std::pair{Form::keyed, c.keyed}, {Form::plain, c.plain}}) {
            SCOPED_TRACE(form == Form::keyed ? "keyed" : "plain");
            const auto result = valueWhenDone(service.logUsageEvent(
                newStamp(), form, "tts_generation", "OpenAI", "premium", 1, 0, std::nullopt));
            // The same code can mean different outcomes: 42501 under 401 or 403 refuses the keyed
            // form but only delays a plain event, and a code counts only in a JSON body with a
            // 400, 401 or 403 status; a 503 with 42P10 or a page naming a code falls to its
            // status.
            EXPECT_EQ(result.delivery, expected);
        }
    }
}

// The plain form is the row alone: the table gives it its key, and nothing
// asks the gateway to ignore one.
TEST_F(GatewayTest, APlainUsageEventIsTheRowAlone) {
    // One plain upload, checked as the only request made.
    auto service = quickService();
    const auto result = valueWhenDone(service->logUsageEvent(
        newStamp(), Form::plain, "tts_generation", "OpenAI", "premium", 120, 1, "read_aloud"));
    EXPECT_EQ(result.delivery, SupabaseService::Delivery::delivered);
    ASSERT_EQ(gateway.requests().size(), 1);
    const RecordedRequest post = gateway.requests().first();
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, usageTable);
    // No query string at all, so no conflict target is named.
    EXPECT_TRUE(FakeGateway::decodedQuery(post).isEmpty());
    EXPECT_FALSE(post.hasHeader("Prefer"));
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    // The same fields as the keyed form, less "id".
    EXPECT_EQ(post.json().object().keys(),
              QStringList({"character_count", "cost_cents", "created_at", "device_id", "event_type",
                           "feature", "platform", "provider", "voice_tier"}));
    // The event time is sent in the same second-precision UTC form as for the keyed form.
    EXPECT_EQ(post.json().object().value("created_at").toString(), "2026-11-28T09:30:15Z");
}

// A refused or failed upload says the gateway's code and message, cut
// short; never the details or hint (which may repeat the row), a password
// in an address, or the key.
TEST_F(GatewayTest, ARefusedUploadIsLoggedWithTheGatewaysCodeAndMessage) {
    // A key with a recognisable text, so any leak into a log line can be searched for.
    const QByteArray key = "sb-secret-0123456789";
    setEnv("SUPABASE_KEY", key);
    // Every error carries details and hint text, which must never reach a log line.
    auto error = [](int status, const QJsonValue& code, const QString& message) {
        return FakeResponse::json(status,
                                  QJsonDocument(QJsonObject{{"code", code},
                                                            {"message", message},
                                                            {"details", "Failing row contains (x)"},
                                                            {"hint", "Mind the row"}}));
    };
    // 400 characters, longer than the log keeps: the expected line has the first 293 and an
    // ellipsis.
    const QString longMessage = QString(400, QLatin1Char('m'));
    const struct {
        const char* name;
        FakeResponse answer;
        Form form;
        QString line;
    } cases[] = {
        {"the event's own", error(400, "23502", R"(null value in column "voice_tier")"),
         Form::plain,
         R"(⚠️ Failed to log usage event: 400 (23502: null value in column "voice_tier"))"},
        {"the keyed form's", error(400, "42P10", "no unique constraint"), Form::keyed,
         "ℹ️ The gateway takes no keyed usage event: 400 (42P10: no unique constraint)"},
        {"row-level security", error(401, "42501", "new row violates row-level security policy"),
         Form::plain,
         "⚠️ Failed to log usage event: 401 (42501: new row violates row-level security "
         "policy)"},
        {"a message alone", FakeResponse::json(401, QByteArray(R"({"message":"Invalid API key"})")),
         Form::keyed, "⚠️ Failed to log usage event: 401 (Invalid API key)"},
        {"a code alone", FakeResponse::json(400, QByteArray(R"({"code":"PGRST102"})")), Form::plain,
         "⚠️ Failed to log usage event: 400 (PGRST102)"},
        {"a page", FakeResponse::bytes(502, "<html>Bad gateway</html>", "text/html"), Form::plain,
         "⚠️ Failed to log usage event: 502"},
        {"a code that is no text", error(400, 42, "odd"), Form::plain,
         "⚠️ Failed to log usage event: 400 (odd)"},
        {"a password in an address",
         error(503, "PGRST000", "cannot reach http://admin:pw@db:5432/x"), Form::plain,
         "⚠️ Failed to log usage event: 503 (PGRST000: cannot reach http://db:5432/x)"},
        {"the key", error(401, "PGRST301", "Bad key " + QString::fromUtf8(key)), Form::plain,
         "⚠️ Failed to log usage event: 401 (PGRST301: Bad key …)"},
        {"a long message", error(400, "23514", longMessage), Form::plain,
         "⚠️ Failed to log usage event: 400 (23514: " + longMessage.left(293) + "…)"},
    };
    auto service = quickService();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway.failWith(c.answer);
        LogCapture log;
        // The result is ignored; only the logged lines matter here.
        valueWhenDone(service->logUsageEvent(newStamp(), c.form, "tts_generation", "OpenAI",
                                             "premium", 1, 0, std::nullopt));
        EXPECT_TRUE(log.hasConsoleLine(c.line)) << log.consoleLines().join('\n').toStdString();
        // Checked on every line, not just the expected one, so no other line leaks details, hint
        // or key.
        for (const QString& line : log.consoleLines()) {
            EXPECT_FALSE(line.contains("Failing row") || line.contains("Mind the row") ||
                         line.contains(QString::fromUtf8(key)))
                << line.toStdString();
        }
    }
}

// A preference is returned only from a first row that is an array element with non-null values;
// anything else logs exactly one line.
TEST_F(GatewayTest, TheVoicePreferenceIsReadOnlyFromAUsableFirstRow) {
    auto service = quickService();
    const struct {
        const char* name;
        FakeResponse answer;
        QString line;
    } cases[] = {
        {"null voice",
         FakeResponse::json(
             200, QByteArray(R"([{"preferred_provider":"openai","preferred_voice":null}])")),
         "ℹ️ No voice preference found for user"},
        {"empty", FakeResponse::json(200, QByteArray("[]")),
         "ℹ️ No voice preference found for user"},
        {"object",
         FakeResponse::json(
             200, QByteArray(R"({"preferred_provider":"openai","preferred_voice":"nova"})")),
         "ℹ️ No voice preference found for user"},
        {"500", FakeResponse::text(500, "oops"),
         "⚠️ Voice preference fetch failed with status: 500"},
        {"HTML", FakeResponse::bytes(200, "<html>Bad gateway</html>", "text/html"),
         "⚠️ Error fetching voice preference: "},
        {"dropped", FakeResponse::drop(), "⚠️ Error fetching voice preference: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gateway.failWith(c.answer);
        LogCapture log;
        EXPECT_FALSE(valueWhenDone(service->fetchVoicePreference("reader@example.com")));
        // Exactly one line per case, whether the answer means none, a bad status or an unreadable
        // body.
        ASSERT_EQ(log.consoleLines().size(), 1);
        EXPECT_TRUE(log.consoleLines().first().startsWith(c.line))
            << log.consoleLines().first().toStdString();
    }
}

// The key is read without the white space around it; a key that still
// holds what a header cannot carry, or an address that cannot take a path,
// sends nothing, and the log says why, naming where it is set.
TEST_F(GatewayTest, AKeyOrAnAddressThatCannotBeUsedSendsNothing) {
    // A trailing newline in the key is stripped, so both calls succeed.
    setEnv("SUPABASE_KEY", (gateway.key() + "\n").toUtf8());
    {
        auto service = quickService();
        gateway.addUser(FakeGateway::profileRow(service->deviceID()));
        EXPECT_TRUE(valueWhenDone(service->fetchUserProfile()).live);
        EXPECT_EQ(valueWhenDone(service->logUsageEvent(newStamp(), Form::keyed, "heartbeat",
                                                       "analytics", "n/a", 0, 0, "a:1"))
                      .delivery,
                  SupabaseService::Delivery::delivered);
    }
    // A key and base address that work, for building the broken variants below.
    const QByteArray key = gateway.key().toUtf8();
    const QByteArray base = gateway.baseUrl().toUtf8();
    const struct {
        const char* name;
        QByteArray key;
        QByteArray url;
        QString place;
    } cases[] = {
        {"a header in the key", key + "\r\nX-Injected: yes", base,
         "the SUPABASE_KEY environment variable"},
        {"a query", key, base + "?x=1", "the SUPABASE_URL environment variable"},
        {"a fragment", key, base + "/#frag", "the SUPABASE_URL environment variable"},
        {"another protocol", key, "ftp://127.0.0.1", "the SUPABASE_URL environment variable"},
        {"a user and password", key, QByteArray(base).replace("http://", "http://user:pw@"),
         "the SUPABASE_URL environment variable"},
    };
    // The request count before the cases; none of them may add a request.
    const qsizetype sent = gateway.requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setEnv("SUPABASE_KEY", c.key);
        setEnv("SUPABASE_URL", c.url);
        // Made afresh, as at a start: every call but the profile's reads the
        // environment once, as the client is made.
        Singletons::destroyAll();
        LogCapture log;
        auto service = quickService();
        // All four calls run, so the log names the bad setting whichever call reads it.
        valueWhenDone(service->fetchUserProfile());
        valueWhenDone(service->logUsageEvent(newStamp(), Form::keyed, "heartbeat", "analytics",
                                             "n/a", 0, 0, "a:1"));
        waitFor(service->updateVoicePreference("reader@example.com", "openai", "nova"));
        valueWhenDone(service->fetchVoicePreference("reader@example.com"));
        const QStringList lines = log.consoleLines();
        // At least one line must name where the bad value is set.
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
            return line.contains(c.place);
        })) << lines.join('\n').toStdString();
        for (const QString& line : lines) {
            // The injected header text never appears in a log line.
            EXPECT_FALSE(line.contains("X-Injected")) << line.toStdString();
        }
    }
    // The profile call also reads the settings file, and names it.
    unsetEnv("SUPABASE_KEY");
    unsetEnv("SUPABASE_URL");
    UserDefaults::standard().set("SUPABASE_URL", gateway.baseUrl());
    // A control character remains after trimming, so this key from user defaults is unusable too.
    UserDefaults::standard().set("SUPABASE_KEY", gateway.key() + "\x01");
    LogCapture log;
    valueWhenDone(quickService()->fetchUserProfile());
    // The message names the key and the settings file path as the user sees it.
    EXPECT_TRUE(log.consoleLines().join('\n').contains(QStringLiteral("\"SUPABASE_KEY\" in ") +
                                                       UserDefaults::shownFilePath()))
        << log.consoleLines().join('\n').toStdString();
    // No case and no final fetch sent anything.
    EXPECT_EQ(gateway.requests().size(), sent);
}

// The key stays out of every line from failed and dropped calls of all four kinds.
TEST_F(GatewayTest, TheKeyNeverReachesALogLine) {
    const QByteArray key = "sb-secret-0123456789";
    setEnv("SUPABASE_KEY", key);
    LogCapture log;
    {
        auto service = quickService();
        // A 401 is returned for every call, so each failure path logs.
        gateway.failWith(FakeResponse::json(401, QByteArray(R"({"message":"Invalid API key"})")));
        valueWhenDone(service->fetchUserProfile());
        valueWhenDone(service->logUsageEvent(newStamp(), Form::keyed, "heartbeat", "analytics",
                                             "n/a", 0, 0, "a:1"));
        waitFor(service->updateVoicePreference("reader@example.com", "openai", "nova"));
        valueWhenDone(service->fetchVoicePreference("reader@example.com"));
        // A dropped connection exercises the transport error lines as well.
        gateway.failWith(FakeResponse::drop());
        valueWhenDone(service->fetchUserProfile());
        valueWhenDone(service->logUsageEvent(newStamp(), Form::keyed, "heartbeat", "analytics",
                                             "n/a", 0, 0, "a:1"));
    }
    // More than five lines proves the calls logged, so the check below is not vacuous.
    EXPECT_GT(log.consoleLines().size(), 5);
    for (const QString& line : log.consoleLines()) {
        EXPECT_FALSE(line.contains(QString::fromUtf8(key))) << line.toStdString();
    }
}
