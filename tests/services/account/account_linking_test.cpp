/*
 * Drives the account sync and link service against fake HTTP servers, then checks the status the
 * app state ends in, the errors a link throws, what is stored in user defaults and what reaches
 * the console log. The fixture exports its own fake server as the web backend address and sets a
 * key before each test. answerAccount decides how the fetch endpoint replies, and accountRequests
 * reads back what was sent there. The gateway fake inherited from GatewayTest stands for the
 * profile service; its app_users requests show whether the voice preference step ran. Tests change
 * environment variables and settings part way through, so the order of steps inside each test
 * matters.
 */
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "services/account/AccountSyncService.h"
#include "services/usage/EmailNotificationService.h"
#include "support/GatewayTest.h"
#include "support/LogCapture.h"
#include "support/advice_checks.h"

#include <QJsonObject>

namespace {

const QString fetchPath = QStringLiteral("/api/account/fetch");

class AccountLinkingTest : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // Asserted before the address is exported, since every later request in these tests is
        // aimed at that base URL.
        ASSERT_TRUE(web.isListening());
        setEnv("LECTORIA_WEB_URL", web.baseUrl().toString().toUtf8());
        setEnv("API_KEY", "web-secret-key");
    }

    // Sets the reply for POST on the fetch path; each case sets its own before it syncs.
    void answerAccount(const FakeResponse& response) { web.on("POST", fetchPath, response); }
    QList<RecordedRequest> accountRequests() const { return web.requests("POST", fetchPath); }

    // The launch sync, waited for.
    void syncAccount(const QString& email) {
        waitFor(AccountSyncService::shared().syncAccountData(email));
    }

    FakeHttpServer web;
};

// Why a link failed, as its error describes it.
QString whyNot(const QFuture<QString>& linked) {
    try {
        linked.result();
    } catch (const AccountError& error) {
        return error.description();
    }
    return "no failure";
}

} // namespace

// Each case expects exactly two status changes, syncing and then its final status. A 200 with a
// JSON object and a 404 both count as synced, and only these two go on to the voice step, seen as
// a new GET on app_users. An array or HTML body under 200 gives "Invalid response format". 401,
// 403 and 500 each add advice on a second line.
TEST_F(AccountLinkingTest, EveryAnswerSetsItsStatus) {
    using S = AccountSyncStatus;
    LogCapture log;
    const struct {
        const char* name;
        FakeResponse answer;
        S status;
        bool voiceSync;
    } cases[] = {
        {"200 object", FakeResponse::json(200, QByteArray(R"({"customer":{"id":1}})")), S::synced(),
         true},
        {"200 array", FakeResponse::json(200, QByteArray("[]")),
         S::error("Invalid response format"), false},
        {"200 HTML", FakeResponse::bytes(200, "<html></html>", "text/html"),
         S::error("Invalid response format"), false},
        {"404", FakeResponse::json(404, QByteArray(R"({"error":"not found"})")), S::synced(), true},
        {"401", FakeResponse::text(401, "no key"),
         S::error("Authentication failed.\nThe web backend API key was refused. Check the key in "
                  "the API_KEY environment variable or \"APIKey\" in " +
                  configDir() + "/Lectoria/Lectoria.conf."),
         false},
        {"403", FakeResponse::text(403, "bad key"),
         S::error("Sync failed with status 403: bad key\nThe service refused the request; its "
                  "message above says why."),
         false},
        {"500", FakeResponse::text(500, "oops"),
         S::error("Sync failed with status 500: oops\nThe service failed. Try again in a few "
                  "minutes."),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerAccount(c.answer);
        AppState::shared().setUserEmail("reader@example.com");
        // Counted before the sync, so each case compares only the gateway requests it caused
        // itself.
        const qsizetype fetchesBefore = gateway.requests("GET", "/rest/v1/app_users").size();
        QList<S> seen;
        // The lambda captures this iteration's seen list; making context the receiver cuts the
        // connection when context dies at the end of the iteration, so a later case's status
        // changes never reach a destroyed list.
        QObject context;
        QObject::connect(&AppState::shared(), &AppState::accountSyncStatusChanged, &context,
                         [&] { seen.append(AppState::shared().accountSyncStatus()); });
        syncAccount("reader@example.com");
        EXPECT_EQ(seen, QList<S>({S::syncing(), c.status}));
        EXPECT_EQ(gateway.requests("GET", "/rest/v1/app_users").size() > fetchesBefore,
                  c.voiceSync);
    }
    // The first recorded request comes from the "200 object" case; it carries the key as a header
    // and the email as compact JSON.
    const RecordedRequest request = accountRequests().first();
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-API-Key"), "web-secret-key");
    EXPECT_EQ(request.body, R"({"email":"reader@example.com"})");
    // The 401 refused the key that was sent: it was not missing.
    EXPECT_FALSE(log.hasConsoleLine("   API key missing or not provided in request"));
}

TEST_F(AccountLinkingTest, EveryFailureGetsTrueAdvice) {
    // Target of the redirect case; it must end the test with no requests.
    FakeHttpServer elsewhere;
    const struct {
        const char* name;
        FakeResponse answer;
        const char* says;   // what went wrong
        const char* advice; // on the next line; none: no advice
    } cases[] = {
        {"refused request", FakeResponse::json(403, R"({"message":"Not in your region"})"),
         "Sync failed with status 403: Not in your region", "its message above says why"},
        {"refused without a message", FakeResponse::json(403, "{}"), "Sync failed with status 403",
         "refused the request without saying why"},
        {"408", FakeResponse::json(408, "{}"), "Sync failed with status 408",
         "did not answer in time"},
        {"413", FakeResponse::json(413, "{}"), "Sync failed with status 413", "too large"},
        {"quota", FakeResponse::json(429, "{}"), "Sync failed with status 429",
         "The web backend account has reached its rate limit"},
        {"redirect", FakeResponse::redirect(307, elsewhere.url(fetchPath)),
         "which Lectoria does not follow", "LECTORIA_WEB_URL"},
        {"service error", FakeResponse::json(503, R"({"error":"maintenance"})"),
         "Sync failed with status 503: maintenance", "The service failed"},
        {"huge error body", FakeResponse::json(500, hugeJsonError()),
         "Sync failed with status 500: Upstream overloaded", "The service failed"},
        {"other 4xx", FakeResponse::json(400, "{}"), "Sync failed with status 400", nullptr},
        {"local service down", FakeResponse::json(200, "{}"), nullptr,
         "Check that the service at the address in LECTORIA_WEB_URL or webBackendURL is running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerAccount(c.answer);
        // The one case that needs another backend address is picked by its name; the answer set
        // for it is never served, since the request goes to an address the test expects nothing to
        // answer on.
        if (QString::fromLatin1(c.name) == "local service down") {
            setEnv("LECTORIA_WEB_URL", "http://127.0.0.1:9");
        }
        const QFuture<QString> linked =
            AccountSyncService::shared().linkAccount("reader@example.com");
        ASSERT_TRUE(waitUntil([&] { return linked.isFinished(); }));
        // The link also writes the app state's status, so the message is read there and split into
        // its first line and the advice after it.
        const QString message = AppState::shared().accountSyncStatus().message();
        expectTrueAdvice({message.section('\n', 0, 0), message.section('\n', 1)}, c.says, c.advice,
                         false);
        // What the Account tab shows on a failed link.
        EXPECT_EQ(whyNot(linked), "Account sync failed: " + message);
        // Restored after every case, so a changed address never carries into the next case.
        setEnv("LECTORIA_WEB_URL", web.baseUrl().toString().toUtf8());
    }
    EXPECT_EQ(elsewhere.requestCount(), 0);
}

TEST_F(AccountLinkingTest, TransportFailuresAndMissingPieces) {
    using S = AccountSyncStatus;
    LogCapture log;
    // An empty address goes straight to its error, with no request.
    syncAccount("");
    EXPECT_EQ(AppState::shared().accountSyncStatus(), S::error("Email is required"));
    EXPECT_TRUE(log.hasConsoleLine("⚠️ Cannot sync account: email is empty"));

    // A dropped connection fixes only the error kind and a non-empty message, not its wording.
    answerAccount(FakeResponse::drop());
    syncAccount("reader@example.com");
    EXPECT_EQ(AppState::shared().accountSyncStatus().kind(), S::Kind::error);
    EXPECT_FALSE(AppState::shared().accountSyncStatus().message().isEmpty());

    // With these short limits the hanging answer ends in the timeout status, whose text and advice
    // are checked word for word.
    AccountSyncService::shared().setTiming({200, 400});
    answerAccount(FakeResponse::hang());
    syncAccount("reader@example.com");
    EXPECT_EQ(AppState::shared().accountSyncStatus(),
              S::error("The server did not answer in time\nTry again in a few minutes."));
    // Short limits only where nothing answers: a busy machine may take
    // longer than them to answer the others.
    AccountSyncService::shared().setTiming(AccountSyncService::defaultTiming);
    // On a busy machine the request given up may be read only now: it is
    // in before the next one goes out.
    ASSERT_TRUE(web.waitForRequests(2));

    // No key: the request goes out without the header.
    unsetEnv("API_KEY");
    // A 404 ends the sync as synced, so only the missing header is under test here.
    answerAccount(FakeResponse::json(404, QByteArray("{}")));
    syncAccount("reader@example.com");
    EXPECT_FALSE(accountRequests().last().hasHeader("X-API-Key"));
    EXPECT_TRUE(
        log.hasConsoleLine("⚠️ No API key configured - account sync may fail with 401 error"));
    // Refused for the want of a key: no key was refused, one is to be set.
    EXPECT_FALSE(log.hasConsoleLine("   API key missing or not provided in request"));
    // Unlike the 401 in the first test, this one has no key behind it, so the advice says to set a
    // key rather than that one was refused.
    answerAccount(FakeResponse::text(401, "no key"));
    syncAccount("reader@example.com");
    EXPECT_EQ(AppState::shared().accountSyncStatus(),
              S::error("Authentication failed.\nNo web backend API key is set. Set one in the "
                       "API_KEY environment variable or \"APIKey\" in " +
                       configDir() + "/Lectoria/Lectoria.conf."));
    EXPECT_TRUE(log.hasConsoleLine("   API key missing or not provided in request"));

    // No web backend at all.
    unsetEnv("LECTORIA_WEB_URL");
    // Counted first: with no address the sync stops at "Invalid endpoint" and the fake server's
    // count must not change.
    const qsizetype sent = web.requestCount();
    syncAccount("reader@example.com");
    EXPECT_EQ(AppState::shared().accountSyncStatus(), S::error("Invalid endpoint"));
    EXPECT_EQ(web.requestCount(), sent);

    // The key must appear in no console line, in any of the outcomes above.
    for (const QString& line : log.consoleLines()) {
        EXPECT_FALSE(line.contains("web-secret-key")) << line.toStdString();
    }
}

// The key is read without the white space around it; a key that still
// holds what a header cannot carry, or an address that cannot take a path,
// sends nothing, and the account says why, naming where it is set.
TEST_F(AccountLinkingTest, AKeyOrAnAddressThatCannotBeUsedSendsNothing) {
    // The trailing newline is trimmed: exactly one request went out, and its header holds the key
    // without it.
    setEnv("API_KEY", "web-secret-key\n");
    answerAccount(FakeResponse::json(404, QByteArray("{}")));
    syncAccount("reader@example.com");
    ASSERT_EQ(accountRequests().size(), 1);
    EXPECT_EQ(accountRequests().last().header("X-API-Key"), "web-secret-key");

    const QByteArray base = web.baseUrl().toString().toUtf8();
    const struct {
        const char* name;
        std::optional<QByteArray> keyVariable; // else "APIKey" in the settings
        std::optional<QByteArray> urlVariable; // else webBackendURL in the settings
        QString place;
    } cases[] = {
        {"a header in the key", "web-secret-key\r\nX-Injected: yes", base,
         "the API_KEY environment variable"},
        {"a control character in the stored key", std::nullopt, base,
         QStringLiteral("\"APIKey\" in ") + UserDefaults::shownFilePath()},
        {"a query", "web-secret-key", base + "?x=1", "the LECTORIA_WEB_URL environment variable"},
        {"another protocol", "web-secret-key", QByteArray("ftp://127.0.0.1"),
         "the LECTORIA_WEB_URL environment variable"},
        {"a fragment in the stored address", "web-secret-key", std::nullopt,
         QStringLiteral("\"webBackendURL\" in ") + UserDefaults::shownFilePath()},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each iteration resets both settings to unusable values, a stored key ending in a control
        // character and a stored address with a fragment; a case can then override either one with
        // an environment variable.
        UserDefaults::standard().set("APIKey", QStringLiteral("web-secret-key\x01"));
        UserDefaults::standard().set("webBackendURL", QString::fromUtf8(base + "/#frag"));
        // A key variable comes with the stored key removed, so the variable is the only key
        // source. The second case keeps the stored key while API_KEY still holds the first case's
        // value, and expects the settings file to be named.
        if (c.keyVariable) {
            UserDefaults::standard().remove("APIKey");
            setEnv("API_KEY", *c.keyVariable);
        }
        if (c.urlVariable) {
            setEnv("LECTORIA_WEB_URL", *c.urlVariable);
        } else {
            // Without the variable, the stored address with the fragment is the one in use.
            unsetEnv("LECTORIA_WEB_URL");
        }
        syncAccount("reader@example.com");
        const AccountSyncStatus status = AppState::shared().accountSyncStatus();
        EXPECT_EQ(status.kind(), AccountSyncStatus::Kind::error);
        EXPECT_TRUE(status.message().contains(c.place)) << status.message().toStdString();
    }
    // Still the single request from the start of the test: no case sent anything.
    EXPECT_EQ(web.requestCount(), 1);
    for (const QString& line : log.consoleLines()) {
        EXPECT_FALSE(line.contains("web-secret-key")) << line.toStdString();
    }
}

TEST_F(AccountLinkingTest, KeysNeverFollowARedirectToAnotherOrigin) {
    FakeHttpServer elsewhere;
    // Builds a 307 whose Location points at the other server, so that any followed redirect would
    // show up as a request there.
    auto movedTo = [&](const QString& path) {
        FakeResponse moved = FakeResponse::text(307, "moved");
        moved.headers.append({"Location", elsewhere.url(path).toString().toUtf8()});
        return moved;
    };
    answerAccount(movedTo(fetchPath));
    syncAccount("reader@example.com");
    EXPECT_EQ(AppState::shared().accountSyncStatus(),
              AccountSyncStatus::error(
                  "The server sent the request elsewhere, which Lectoria does not follow\n"
                  "Lectoria sends requests only to the address it was given. If the service has "
                  "moved, set its new address in LECTORIA_WEB_URL or webBackendURL."));

    // The same redirect on the gateway path used for usage events, so the key-bearing usage
    // request is tested too.
    gateway.failWith(movedTo(QStringLiteral("/rest/v1/usage_events")));
    auto service = quickService();
    const auto result = valueWhenDone(service->logUsageEvent(
        newStamp(), Form::keyed, "tts_generation", "OpenAI", "premium", 120, 1, "read_aloud"));
    EXPECT_NE(result.delivery, SupabaseService::Delivery::delivered);
    EXPECT_EQ(elsewhere.requestCount(), 0);
}

TEST_F(AccountLinkingTest, TheBackendAddressIsLoggedWithoutItsPassword) {
    LogCapture log;
    QUrl base = web.baseUrl();
    // The password holds an '@', and the second address below has user info but no host at all.
    base.setUserInfo(QStringLiteral("reader:pa@ss-word"));
    for (const QString& address : {base.toString(), QStringLiteral("http://reader:pa@ss-word@")}) {
        setEnv("LECTORIA_WEB_URL", address.toUtf8());
        answerAccount(FakeResponse::json(404, QByteArray("{}")));
        // Made afresh, as at a start: each says its address as it is made.
        Singletons::destroyAll();
        waitFor(AccountSyncService::shared().syncAccountData("reader@example.com"));
        waitFor(EmailNotificationService::shared().notifyUsageActivity("reader@example.com"));
    }
    // The logged base address is the server's URL without the user info set on it.
    EXPECT_TRUE(log.hasConsoleLine("   Base URL: " + web.baseUrl().toString()));
    EXPECT_TRUE(
        log.hasConsoleLine("❌ Invalid URL for account sync endpoint: http:///api/account/fetch"));
    for (const QString& line : log.consoleLines()) {
        EXPECT_FALSE(line.contains("ss-word")) << line.toStdString();
    }
}

// The pattern refuses surrounding or inner white space, a missing local part, a domain with no
// dot, a last label of one character or with a digit, and non-ASCII letters; upper case, dots,
// plus, underscore, percent and hyphen are allowed in the local part.
TEST_F(AccountLinkingTest, TheAddressPattern) {
    const struct {
        const char* email;
        bool valid;
    } cases[] = {
        {"reader@example.com", true},
        {"READER.Name+tag_1%x-y@Mail.Example.ORG", true},
        {"a@b.co", true},
        {"a@b.c", false},
        {"a@b.c0", false},
        {" a@b.co", false},
        {"a@b.co ", false},
        {"a@b.co\n", false},
        {"a b@c.co", false},
        {"a@b", false},
        {"@b.co", false},
        {"zoë@x.com", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AccountSyncService::isValidEmail(QString::fromUtf8(c.email)), c.valid) << c.email;
    }
    // The last label may be 64 characters long: "a@b." plus 64 x's passes, and one more x fails.
    const QString label = "a@b." + QString(64, 'x');
    EXPECT_TRUE(AccountSyncService::isValidEmail(label));
    EXPECT_FALSE(AccountSyncService::isValidEmail(label + "x"));
}

TEST_F(AccountLinkingTest, LinkingStoresTheAddressAndReportsTheSync) {
    // Refused before anything is stored or asked.
    const QFuture<QString> refused = AccountSyncService::shared().linkAccount("not an address");
    ASSERT_TRUE(waitUntil([&] { return refused.isFinished(); }));
    try {
        refused.result();
        ADD_FAILURE() << "an invalid address was accepted";
    } catch (const AccountError& error) {
        // The invalid address is refused before anything else: nothing is stored, the status stays
        // not synced, and no request goes out.
        EXPECT_EQ(error, AccountError::invalidEmail());
        EXPECT_EQ(error.description(), "Invalid email format");
    }
    EXPECT_FALSE(UserDefaults::standard().contains("userEmail"));
    EXPECT_EQ(AppState::shared().accountSyncStatus(), AccountSyncStatus::notSynced());
    EXPECT_TRUE(accountRequests().isEmpty());

    // A 404 counts as a successful sync, so the link succeeds, stores the address and marks the
    // account linked.
    answerAccount(FakeResponse::json(404, QByteArray("{}")));
    EXPECT_EQ(valueWhenDone(AccountSyncService::shared().linkAccount("reader@example.com")),
              "Account linked successfully");
    EXPECT_EQ(UserDefaults::standard().string("userEmail"), "reader@example.com");
    EXPECT_TRUE(AppState::shared().isAccountLinked());

    // An array under 200 fails the sync, and the link's error prefixes the status message with
    // "Account sync failed: ".
    answerAccount(FakeResponse::json(200, QByteArray("[]")));
    const QFuture<QString> failed = AccountSyncService::shared().linkAccount("other@example.com");
    ASSERT_TRUE(waitUntil([&] { return failed.isFinished(); }));
    try {
        failed.result();
        ADD_FAILURE() << "a failed sync linked the account";
    } catch (const AccountError& error) {
        EXPECT_EQ(error.description(), "Account sync failed: Invalid response format");
    }
    // The address stays linked; the Account tab offers to unlink it.
    EXPECT_EQ(UserDefaults::standard().string("userEmail"), "other@example.com");
}

TEST_F(AccountLinkingTest, WithoutABackendNothingIsLinked) {
    unsetEnv("LECTORIA_WEB_URL");
    // Without the variable and without a stored address there is no backend.
    EXPECT_FALSE(AccountSyncService::hasBackend());
    const QFuture<QString> refused = AccountSyncService::shared().linkAccount("reader@example.com");
    ASSERT_TRUE(waitUntil([&] { return refused.isFinished(); }));
    try {
        refused.result();
        ADD_FAILURE() << "an account was linked without a backend";
    } catch (const AccountError& error) {
        // The error names both places where an address can be set; nothing is stored and the
        // status stays not synced.
        EXPECT_EQ(error, AccountError::noBackend());
        EXPECT_TRUE(error.description().contains("webBackendURL"));
        EXPECT_TRUE(error.description().contains("LECTORIA_WEB_URL"));
    }
    EXPECT_FALSE(UserDefaults::standard().contains("userEmail"));
    EXPECT_FALSE(AppState::shared().isAccountLinked());
    EXPECT_EQ(AppState::shared().accountSyncStatus(), AccountSyncStatus::notSynced());

    // The setting counts as well as the variable.
    UserDefaults::standard().set("webBackendURL", web.baseUrl().toString());
    EXPECT_TRUE(AccountSyncService::hasBackend());
    // A 404 from the fetch endpoint is enough for the link to succeed.
    answerAccount(FakeResponse::json(404, QByteArray("{}")));
    EXPECT_EQ(valueWhenDone(AccountSyncService::shared().linkAccount("reader@example.com")),
              "Account linked successfully");
}

TEST_F(AccountLinkingTest, TheLaunchSyncAppliesTheServersVoice) {
    // The server row holds a provider and voice different from the locally stored default.
    QJsonObject row = FakeGateway::profileRow("DEVICE", "reader@example.com");
    row.insert("preferred_provider", "openai");
    row.insert("preferred_voice", "shimmer");
    gateway.addUser(row);
    UserDefaults::standard().set("defaultVoice", "openai:echo");
    AppState::shared().setUserEmail("reader@example.com");
    answerAccount(FakeResponse::json(200, QByteArray(R"({"customer":{}})")));
    LogCapture log;
    syncAccount("reader@example.com");
    // The server's preference wins: it becomes the selected voice and is stored as
    // "provider:voice", and no PATCH uploads the local value.
    EXPECT_EQ(AppState::shared().selectedVoice(), TTSVoice::shimmer);
    EXPECT_EQ(UserDefaults::standard().string("defaultVoice"), "openai:shimmer");
    EXPECT_TRUE(log.hasConsoleLine("✅ Applying voice preference from Supabase: openai:shimmer"));
    EXPECT_TRUE(gateway.requests("PATCH", "/rest/v1/app_users").isEmpty());
}

// The stored default has the form "provider:voice". A server value is always stored as written,
// with the provider's case kept, as in "OpenAI:onyx". It becomes the selected voice only when the
// provider matches without regard to case and the voice name matches exactly, so "Nova" leaves
// fable. With no server value, a well-formed local value is uploaded by PATCH, and a value with no
// colon is not.
TEST_F(AccountLinkingTest, TheVoicePreferenceIsReconciled) {
    const struct {
        const char* name;
        std::optional<VoicePreference> server;
        std::optional<QString> local;
        TTSVoice voice;                     // selectedVoice afterwards (starts at fable)
        std::optional<QString> storedAfter; // "defaultVoice" afterwards
        std::optional<VoicePreference> upload;
    } cases[] = {
        {"server openai", VoicePreference{"openai", "nova"}, "openai:echo", TTSVoice::nova,
         "openai:nova", std::nullopt},
        {"server OpenAI written otherwise", VoicePreference{"OpenAI", "onyx"}, std::nullopt,
         TTSVoice::onyx, "OpenAI:onyx", std::nullopt},
        {"server unknown voice", VoicePreference{"openai", "Nova"}, std::nullopt, TTSVoice::fable,
         "openai:Nova", std::nullopt},
        {"server other provider", VoicePreference{"ElevenLabs", "rachel"}, std::nullopt,
         TTSVoice::fable, "ElevenLabs:rachel", std::nullopt},
        {"upload local", std::nullopt, "openai:echo", TTSVoice::fable, "openai:echo",
         VoicePreference{"openai", "echo"}},
        {"local malformed", std::nullopt, "openai", TTSVoice::fable, "openai", std::nullopt},
        {"nothing anywhere", std::nullopt, std::nullopt, TTSVoice::fable, std::nullopt,
         std::nullopt},
    };
    // One service serves every case; the fresh address per case keeps each case on its own gateway
    // row.
    auto service = quickService();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("reader%1@example.com").arg(n++);
        QJsonObject row = FakeGateway::profileRow("DEVICE", email);
        if (c.server) {
            row.insert("preferred_provider", c.server->provider);
            row.insert("preferred_voice", c.server->voice);
        }
        gateway.addUser(row);
        if (c.local) {
            // The local default is set or removed per case, so no earlier case's value is left
            // behind.
            UserDefaults::standard().set("defaultVoice", *c.local);
        } else {
            UserDefaults::standard().remove("defaultVoice");
        }
        AppState& state = AppState::shared();
        // Starting at fable means a voice that is not applied shows as fable afterwards.
        state.setSelectedVoice(TTSVoice::fable);
        state.setUserEmail(email);
        // Counted before the sync, so the assertion below sees only the PATCH this case caused.
        const qsizetype patches = gateway.requests("PATCH", "/rest/v1/app_users").size();
        waitFor(state.syncVoicePreferenceFromSupabase(*service));
        EXPECT_EQ(state.selectedVoice(), c.voice);
        EXPECT_EQ(UserDefaults::standard().string("defaultVoice"), c.storedAfter);
        const auto sent = gateway.requests("PATCH", "/rest/v1/app_users");
        ASSERT_EQ(sent.size() - patches, c.upload ? 1 : 0);
        if (c.upload) {
            EXPECT_EQ(sent.last().json().object().value("preferred_provider").toString(),
                      c.upload->provider);
            EXPECT_EQ(sent.last().json().object().value("preferred_voice").toString(),
                      c.upload->voice);
        }
    }
}
