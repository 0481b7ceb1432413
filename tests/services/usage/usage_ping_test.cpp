/*
 * Tests the shared EmailNotificationService by pointing it at a FakeHttpServer, whose base URL
 * each test gets through LECTORIA_WEB_URL. Throttled calls gather into one POST with the last
 * address, sent only once the quiet time has passed with no further call. notifyUsageActivity
 * sends at once and returns a QFuture that the tests wait on. The tests cover which answers get
 * logged, a server that never answers, calls made while a send is under way, and how the backend
 * address is chosen, checked and refused. pinger applies the given timing each time it fetches the
 * service.
 */
#include "platform/UserDefaults.h"
#include "services/configuration/BuildConfig.h"
#include "services/usage/EmailNotificationService.h"
#include "support/FakeHttpServer.h"
#include "support/Futures.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <QElapsedTimer>
#include <QJsonObject>

namespace {

// The endpoint the service posts to: pings() filters recorded requests by it, and the invalid-URL
// log line ends with it.
const QString path = QStringLiteral("/api/email/usage-tracked");
// The log line expected for a 500 answer; it is also the proof, in
// ACallDuringASendStillLeadsToAPing, that a slow first send was not cancelled.
const QString status500 = QStringLiteral("⚠️ Usage tracking returned status 500");

class UsagePingTest : public IsolatedTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so the variable below lands in this test's isolated
        // environment; tests that unset it then see no backend at all.
        IsolatedTest::SetUp();
        ASSERT_TRUE(server.isListening());
        setEnv("LECTORIA_WEB_URL", server.baseUrl().toString().toUtf8());
    }

    // A quiet "minute" of a few milliseconds.
    static constexpr EmailNotificationService::Timing fast{30, 2000, 5000};

    // The shared service, with this timing.
    static EmailNotificationService& pinger(EmailNotificationService::Timing timing = fast) {
        EmailNotificationService& service = EmailNotificationService::shared();
        service.setTiming(timing);
        return service;
    }

    QList<RecordedRequest> pings() const { return server.requests("POST", path); }

    // Long enough for a ping that should not come to have come.
    static void settle() {
        // The predicate never holds, so this waits the full 250 ms, giving a ping that should not
        // come time to arrive.
        waitUntil([] { return false; }, 250);
    }

    FakeHttpServer server;
};

TEST_F(UsagePingTest, TenCallsGiveOnePingWithTheLastAddress) {
    EmailNotificationService& service = pinger();
    for (int i = 0; i < 10; ++i) {
        // Ten calls inside one quiet time leave only the last address pending, reader9.
        service.notifyUsageActivityThrottled(QStringLiteral("reader%1@example.com").arg(i));
    }
    EXPECT_EQ(service.pendingActivityEmail(), "reader9@example.com");
    ASSERT_TRUE(server.waitForRequests(1));
    // The first request is awaited, then the wait goes on, so the size check below also catches a
    // second ping.
    settle();

    ASSERT_EQ(pings().size(), 1);
    const RecordedRequest ping = pings().first();
    EXPECT_EQ(ping.header("Content-Type"), "application/json");
    EXPECT_EQ(ping.body, R"({"email":"reader9@example.com"})");
    EXPECT_FALSE(ping.hasHeader("apikey"));
    // Once the ping has gone out, nothing is left pending.
    EXPECT_FALSE(service.pendingActivityEmail());

    // A call after the ping has returned makes another one.
    ASSERT_TRUE(waitUntil([&] { return !service.isSending(); }));
    service.notifyUsageActivityThrottled("later@example.com");
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_EQ(pings().last().json().object().value("email").toString(), "later@example.com");
}

// Each call restarts the quiet time: a steady stream of calls gives one ping,
// after the last of them. The calls come every 20 ms, fifty times closer
// than the quiet time, so a slow machine still keeps the stream steady.
TEST_F(UsagePingTest, TheQuietTimeStartsAgainAtEveryCall) {
    // The quiet time here is 1000 ms; calls come every 20 ms for 500 ms, so about 25 calls are
    // made, and each one pushes the ping further back.
    EmailNotificationService& service = pinger({1000, 2000, 5000});
    QElapsedTimer clock;
    clock.start();
    qint64 lastCall = 0;
    qint64 pingAt = -1;
    // Notes when the server received the ping, measured on the same clock as the calls.
    QObject::connect(&server, &FakeHttpServer::requestReceived, &server,
                     [&](const RecordedRequest&) { pingAt = clock.elapsed(); });
    while (clock.elapsed() < 500) {
        service.notifyUsageActivityThrottled("reader@example.com");
        lastCall = clock.elapsed();
        waitUntil([] { return false; }, 20);
    }
    ASSERT_TRUE(server.waitForRequests(1));
    settle();
    EXPECT_EQ(pings().size(), 1);
    // The one ping must come after the last call, not during the stream.
    EXPECT_GE(pingAt, lastCall) << "a ping went out while calls were still coming";
}

TEST_F(UsagePingTest, AnEmptyAddressChangesNothing) {
    EmailNotificationService& service = pinger();
    service.notifyUsageActivityThrottled("");
    // An empty address sets nothing pending and, after the settle, has sent nothing.
    EXPECT_FALSE(service.pendingActivityEmail());
    settle();
    EXPECT_TRUE(pings().isEmpty());

    service.notifyUsageActivityThrottled("reader@example.com");
    service.notifyUsageActivityThrottled("");
    // An empty call after a real one leaves the real address pending rather than clearing it.
    EXPECT_EQ(service.pendingActivityEmail(), "reader@example.com");
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(pings().first().body, R"({"email":"reader@example.com"})");

    // The immediate ping ignores an empty address as well.
    const QFuture<void> done = service.notifyUsageActivity("");
    // The future is already finished when it is returned, since no request is made.
    EXPECT_TRUE(done.isFinished());
}

TEST_F(UsagePingTest, OnlyAnUnexpectedStatusIsLogged) {
    const struct {
        const char* name;
        FakeResponse answer;
        QStringList lines;
    } cases[] = {
        {"200", FakeResponse::json(200, QByteArray("{}")), {}},
        {"404", FakeResponse::json(404, QByteArray(R"({"error":"unknown"})")), {}},
        {"500", FakeResponse::text(500, "boom"), {status500}},
        {"dropped connection", FakeResponse::drop(), {}},
    };
    EmailNotificationService& service = pinger();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.on("POST", path, c.answer);
        LogCapture log;
        const qsizetype before = pings().size();
        const QFuture<void> done = service.notifyUsageActivity("reader@example.com");
        ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
        // Every case did reach the server, so an empty log does not come from nothing having been
        // sent.
        EXPECT_GT(pings().size(), before);
        EXPECT_EQ(log.consoleLines(), c.lines);
    }
}

TEST_F(UsagePingTest, AServerThatNeverAnswersIsGivenUpSilently) {
    // The server takes the request and never replies.
    server.on("POST", path, FakeResponse::hang());
    // Shorter values than fast, so that the hanging send is given up within waitUntil's wait.
    EmailNotificationService& service = pinger({30, 100, 300});
    LogCapture log;
    const QFuture<void> done = service.notifyUsageActivity("reader@example.com");
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
    EXPECT_FALSE(service.isSending());
    // Giving up ends the send and writes no log line.
    EXPECT_TRUE(log.consoleLines().isEmpty());
}

TEST_F(UsagePingTest, ACallDuringASendStillLeadsToAPing) {
    // The first answer is slow and unexpected: its log line shows it was not
    // cancelled by the call that came while it was on its way.
    server.onSequence("POST", path,
                      {FakeResponse::text(500, "slow").after(400), FakeResponse::json(200, "{}")});
    LogCapture log;
    EmailNotificationService& service = pinger();
    service.notifyUsageActivityThrottled("first@example.com");
    ASSERT_TRUE(server.waitForRequests(1));
    // The second call comes while the first request is still waiting for its slow answer.
    ASSERT_TRUE(service.isSending());

    service.notifyUsageActivityThrottled("second@example.com");
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_TRUE(log.hasConsoleLine(status500));
    ASSERT_EQ(pings().size(), 2);
    EXPECT_EQ(pings()[0].body, R"({"email":"first@example.com"})");
    EXPECT_EQ(pings()[1].body, R"({"email":"second@example.com"})");
    ASSERT_TRUE(waitUntil([&] { return !service.isSending(); }));
    // Both addresses were sent, so nothing is left pending.
    EXPECT_FALSE(service.pendingActivityEmail());
}

TEST_F(UsagePingTest, TheBackendAddressComesFromTheEnvironmentThenTheDefaults) {
    // The defaults' value ends with a slash, unlike the environment's value, so the two sources
    // can be told apart.
    const QString fromDefaults = server.baseUrl().toString() + "/";
    UserDefaults::standard().set("webBackendURL", fromDefaults);
    const auto address = [] {
        const std::optional<ConfiguredAddress> read = BuildConfig::webBackendAddress();
        return read ? read->value : QString();
    };
    // The variable set in SetUp wins over the defaults.
    EXPECT_EQ(address(), server.baseUrl().toString());
    setEnv("LECTORIA_WEB_URL", "https://web.example.org");
    EXPECT_EQ(address(), "https://web.example.org");

    // With the variable gone, only the defaults' address (slash and all) is left, and the ping
    // still reaches the server.
    unsetEnv("LECTORIA_WEB_URL");
    EmailNotificationService& service = pinger();
    service.notifyUsageActivityThrottled("reader@example.com");
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(pings().size(), 1);
}

// An address that would take the ping's path into its query or fragment, or
// to another protocol, sends nothing; the log says why, naming where it is set.
TEST_F(UsagePingTest, AnAddressThatCannotTakeAPathSendsNothing) {
    const QString base = server.baseUrl().toString();
    LogCapture log;
    // A query, a fragment and an ftp scheme: each would break or misdirect the appended path.
    for (const QString& address : {base + "?x=1", base + "/#frag", QString("ftp://127.0.0.1")}) {
        SCOPED_TRACE(address.toStdString());
        setEnv("LECTORIA_WEB_URL", address.toUtf8());
        EmailNotificationService& service = pinger();
        EXPECT_TRUE(finish(service.notifyUsageActivity("reader@example.com")));
        EXPECT_TRUE(
            log.consoleLines().join('\n').contains("the LECTORIA_WEB_URL environment variable"));
        log.clear();
    }
    settle();
    // None of the three addresses produced any request.
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(UsagePingTest, WithoutABackendNothingIsSentAndThatIsSaidOnce) {
    unsetEnv("LECTORIA_WEB_URL");
    LogCapture log;
    EmailNotificationService& service = pinger();
    for (int i = 0; i < 2; ++i) {
        const QFuture<void> done = service.notifyUsageActivity("reader@example.com");
        EXPECT_TRUE(done.isFinished());
    }
    service.notifyUsageActivityThrottled("reader@example.com");
    ASSERT_TRUE(waitUntil([&] { return !service.pendingActivityEmail(); }));
    // Three calls give exactly these two lines: the missing backend is reported once, not once per
    // call.
    EXPECT_EQ(log.consoleLines(),
              QStringList({"📧 EmailNotificationService initialized with base URL: (none)",
                           "⚠️ No web backend configured (LECTORIA_WEB_URL or webBackendURL): "
                           "usage activity is not reported"}));
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(UsagePingTest, AnAddressThatIsNoWebURLIsRefused) {
    // Each address is refused before sending; the log shows it joined with path, exactly as built.
    for (const char* base : {"not a url", "file:///etc", "ftp://example.org"}) {
        SCOPED_TRACE(base);
        setEnv("LECTORIA_WEB_URL", base);
        LogCapture log;
        EmailNotificationService& service = pinger();
        const QFuture<void> done = service.notifyUsageActivity("reader@example.com");
        EXPECT_TRUE(done.isFinished());
        EXPECT_TRUE(log.hasConsoleLine(
            "❌ Invalid URL for usage tracking endpoint: " + QString::fromUtf8(base) + path));
    }
}

} // namespace
