#include "platform/UserDefaults.h"
#include "services/configuration/BuildConfig.h"
#include "services/configuration/ResourceBundle.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QVariant>

#include <optional>

namespace {

class BuildConfigTest : public IsolatedTest {};

struct ApiKeyCase {
    const char* name;
    std::optional<QVariant> stored;        // user-defaults "APIKey"
    std::optional<QByteArray> environment; // API_KEY
    std::optional<QString> expected;
};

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

} // namespace

TEST_F(BuildConfigTest, ApiKeyLookupOrder) {
    for (const ApiKeyCase& c : apiKeyCases) {
        SCOPED_TRACE(c.name);
        UserDefaults::standard().remove("APIKey");
        if (c.stored) {
            UserDefaults::standard().set("APIKey", *c.stored);
        }
        if (c.environment) {
            setEnv("API_KEY", *c.environment);
        } else {
            unsetEnv("API_KEY");
        }
        const std::optional<ConfiguredKey> key = BuildConfig::apiKey();
        EXPECT_EQ(key ? std::optional(key->value) : std::nullopt, c.expected);
    }
}

TEST_F(BuildConfigTest, ResourceBundleFoundInTheFirstCandidateThatHoldsIt) {
    const QString resources = root() + "/resources";
    const QString program = root() + "/bin";
    ASSERT_TRUE(QDir().mkpath(resources));
    ASSERT_TRUE(QDir().mkpath(program + "/" + ResourceBundle::bundleName));

    // Beside the program rather than in the resource folder: the second wins.
    auto found = ResourceBundle::locate({resources, program});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), program + "/Lectoria_Lectoria.bundle");

    ASSERT_TRUE(QDir().mkpath(resources + "/" + ResourceBundle::bundleName));
    found = ResourceBundle::locate({resources, program});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), resources + "/Lectoria_Lectoria.bundle");

    EXPECT_FALSE(ResourceBundle::locate({root() + "/missing", root()}));
}

TEST_F(BuildConfigTest, ResourceFolderFromTheEnvironment) {
    setEnv("LECTORIA_RESOURCE_DIR", root().toUtf8());
    EXPECT_EQ(ResourceBundle::mainResourceDirectory(), QDir(root()).absolutePath());
    setEnv("LECTORIA_RESOURCE_DIR", (root() + "/missing").toUtf8());
    EXPECT_TRUE(ResourceBundle::mainResourceDirectory().isEmpty());
}
