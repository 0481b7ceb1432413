/*
 * Tests how BuildConfig chooses the API key and the web backend address, and how ResourceBundle
 * finds its bundle and resource folder. Most cases are rows in a table. For each row the test sets
 * or clears the environment variable and the user-defaults entry, then checks what was read. The
 * web address test goes further: it checks that the usage ping and account sync each send exactly
 * one request, or none, to a fake server. It also checks that a refused address names the place it
 * came from.
 */
#include "models/AppState.h"
#include "platform/UserDefaults.h"
#include "services/account/AccountSyncService.h"
#include "services/configuration/BuildConfig.h"
#include "services/configuration/ResourceBundle.h"
#include "services/usage/EmailNotificationService.h"
#include "support/FakeHttpServer.h"
#include "support/Futures.h"
#include "support/LogCapture.h"
#include "support/QStringPrinting.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QVariant>

#include <optional>

namespace {

class BuildConfigTest : public IsolatedTest {};

// One row per lookup. An unset optional means that source is removed, not set to an empty value.
// An unset expected means apiKey() returns nothing.
struct ApiKeyCase {
    const char* name;
    std::optional<QVariant> stored;        // user-defaults "APIKey"
    std::optional<QByteArray> environment; // API_KEY
    std::optional<QString> expected;
};

// Empty values are handled differently by the two sources. A stored "" gives way to "env-key", but
// an API_KEY of "" is returned as "". A stored value that is not a string is passed over like an
// empty one.
const ApiKeyCase apiKeyCases[] = {
    {"neither source", std::nullopt, std::nullopt, std::nullopt},
    {"stored key wins", QVariant("stored-key"), QByteArray("env-key"), QString("stored-key")},
    {"empty stored key falls back", QVariant(""), QByteArray("env-key"), QString("env-key")},
    {"stored data is not a string", QVariant(QByteArray("bytes")), QByteArray("env-key"),
     QString("env-key")},
    {"environment only", std::nullopt, QByteArray("env-key"), QString("env-key")},
    {"empty environment is returned", std::nullopt, QByteArray(""), QString("")},
    // White space around a key is no part of it.
    {"stored key trimmed", QVariant(" stored-key\n"), QByteArray("env-key"), QString("stored-key")},
    {"blank stored key falls back", QVariant(" \t"), QByteArray("env-key\r\n"), QString("env-key")},
};

// Where the web backend's address is read, and whether it is refused.
// "{server}" stands for the fake backend's address.
struct WebAddressCase {
    const char* name;
    std::optional<QString> variable; // LECTORIA_WEB_URL
    std::optional<QString> setting;  // "webBackendURL" in the settings
    // The value exactly as read, even when it is refused. Each use replaces "{server}" with the
    // fake server's base URL.
    std::optional<QString> address;  // as read; none when neither holds one
    // Chooses which place text the result and its refusal must name: the variable's description,
    // or the settings file path.
    bool fromVariable;
    // A refused address still counts as read, but refusal() returns a message and neither service
    // sends anything.
    bool refused;
};

// Order matters: the variable is used first. In "a query in the variable" the setting holds a
// valid address, yet the variable's refused one is what gets read.
const WebAddressCase webAddressCases[] = {
    {"the variable", "{server}", std::nullopt, "{server}", true, false},
    {"the variable before the setting", "{server}", "http://127.0.0.1:9", "{server}", true, false},
    {"the setting, its slash dropped", std::nullopt, "{server}/", "{server}", false, false},
    {"a blank variable leaves it to the setting", " \t", "{server}", "{server}", false, false},
    {"white space and slashes around", " {server}//\n", std::nullopt, "{server}", true, false},
    {"neither", std::nullopt, std::nullopt, std::nullopt, false, false},
    {"a blank setting", std::nullopt, "  ", std::nullopt, false, false},
    // A refused address is not made up for by the other place.
    {"a query in the variable", "{server}?x=1", "{server}", "{server}?x=1", true, true},
    {"a fragment in the setting", std::nullopt, "{server}/#frag", "{server}/#frag", false, true},
    {"another protocol", "ftp://127.0.0.1", std::nullopt, "ftp://127.0.0.1", true, true},
    {"no web address", "not a url", "{server}", "not a url", true, true},
};

} // namespace

TEST_F(BuildConfigTest, ApiKeyLookupOrder) {
    for (const ApiKeyCase& c : apiKeyCases) {
        SCOPED_TRACE(c.name);
        // All rows run in one test, so the previous row's stored key must be cleared before this
        // row sets its own.
        UserDefaults::standard().remove("APIKey");
        if (c.stored) {
            UserDefaults::standard().set("APIKey", *c.stored);
        }
        if (c.environment) {
            setEnv("API_KEY", *c.environment);
        } else {
            // Unset rather than emptied, because an empty API_KEY is itself a value that gets
            // returned.
            unsetEnv("API_KEY");
        }
        const std::optional<ConfiguredKey> key = BuildConfig::apiKey();
        // Only the value is compared. A missing key becomes nullopt so it can be compared directly
        // with the row.
        EXPECT_EQ(key ? std::optional(key->value) : std::nullopt, c.expected);
    }
}

TEST_F(BuildConfigTest, ResourceBundleFoundInTheFirstCandidateThatHoldsIt) {
    const QString resources = root() + "/resources";
    const QString program = root() + "/bin";
    ASSERT_TRUE(QDir().mkpath(resources));
    // Only the program folder holds the bundle for now, so the first candidate is passed over.
    ASSERT_TRUE(QDir().mkpath(program + "/" + ResourceBundle::bundleName));

    // Beside the program rather than in the resource folder: the second wins.
    auto found = ResourceBundle::locate({resources, program});
    ASSERT_TRUE(found);
    // The literal path also fixes the folder name that ResourceBundle::bundleName must have.
    EXPECT_EQ(found->path(), program + "/Lectoria_Lectoria.bundle");

    ASSERT_TRUE(QDir().mkpath(resources + "/" + ResourceBundle::bundleName));
    // Both candidates now hold the bundle, and the earlier one in the list wins.
    found = ResourceBundle::locate({resources, program});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), resources + "/Lectoria_Lectoria.bundle");

    // The first candidate does not exist, and root() holds only "resources" and "bin", so nothing
    // is found.
    EXPECT_FALSE(ResourceBundle::locate({root() + "/missing", root()}));
}

TEST_F(BuildConfigTest, ResourceFolderFromTheEnvironment) {
    setEnv("LECTORIA_RESOURCE_DIR", root().toUtf8());
    EXPECT_EQ(ResourceBundle::mainResourceDirectory(), QDir(root()).absolutePath());
    setEnv("LECTORIA_RESOURCE_DIR", (root() + "/missing").toUtf8());
    // A folder named in the variable that does not exist gives an empty path; no other folder is
    // used instead.
    EXPECT_TRUE(ResourceBundle::mainResourceDirectory().isEmpty());
}

// Account linking and the usage-activity ping both send to the address read
// here, and nothing when it is refused or missing; a refusal names where the
// address is set.
TEST_F(BuildConfigTest, TheWebBackendAddressIsReadHereForBothItsUsers) {
    FakeHttpServer server;
    ASSERT_TRUE(server.isListening());
    // Account fetches get an error reply. Only the number of requests is checked, not whether they
    // succeed.
    server.on("POST", "/api/account/fetch", FakeResponse::text(500, "not today"));
    const QString base = server.baseUrl().toString();
    const auto withServer = [&](QString value) { return value.replace("{server}", base); };
    // The text a refusal must contain when the address came from the settings.
    const QString settingPlace = "\"webBackendURL\" in " + UserDefaults::shownFilePath();
    const QString email = QStringLiteral("reader@example.com");

    for (const WebAddressCase& c : webAddressCases) {
        SCOPED_TRACE(c.name);
        if (c.variable) {
            setEnv("LECTORIA_WEB_URL", withServer(*c.variable).toUtf8());
        } else {
            unsetEnv("LECTORIA_WEB_URL");
        }
        if (c.setting) {
            UserDefaults::standard().set("webBackendURL", withServer(*c.setting));
        } else {
            UserDefaults::standard().remove("webBackendURL");
        }
        const QString place = c.fromVariable
                                  ? QStringLiteral("the LECTORIA_WEB_URL environment variable")
                                  : settingPlace;

        const std::optional<ConfiguredAddress> read = BuildConfig::webBackendAddress();
        // ASSERT rather than EXPECT, so a mismatch stops the row before c.address is dereferenced
        // below.
        ASSERT_EQ(read.has_value(), c.address.has_value());
        // hasBackend follows whether an address is present, not whether it is refused.
        EXPECT_EQ(AccountSyncService::hasBackend(), c.address.has_value());
        if (read) {
            EXPECT_EQ(read->value, withServer(*c.address));
            EXPECT_EQ(read->place, place);
            const std::optional<QString> refusal = read->refusal();
            EXPECT_EQ(refusal.has_value(), c.refused);
            if (refusal) {
                EXPECT_TRUE(refusal->contains(place)) << refusal->toStdString();
            }
        }

        const bool sends = c.address && !c.refused;
        LogCapture log;
        // The server lives across all rows, so each call is measured as a change in the request
        // count.
        qsizetype before = server.requestCount();
        // Both services are called in every row. In rows where nothing may be sent, this shows
        // that neither of them sends.
        ASSERT_TRUE(finish(EmailNotificationService::shared().notifyUsageActivity(email)));
        EXPECT_EQ(server.requestCount() - before, sends ? 1 : 0) << "the ping";
        before = server.requestCount();
        ASSERT_TRUE(finish(AccountSyncService::shared().syncAccountData(email)));
        EXPECT_EQ(server.requestCount() - before, sends ? 1 : 0) << "the account";
        if (c.refused) {
            EXPECT_TRUE(AppState::shared().accountSyncStatus().message().contains(place))
                << AppState::shared().accountSyncStatus().message().toStdString();
            // After the two calls, exactly two console lines name the place.
            EXPECT_EQ(log.consoleLines().filter(place).size(), 2)
                << log.consoleLines().join('\n').toStdString();
        }
    }
}
