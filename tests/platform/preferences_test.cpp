/*
 * Checks that Preferences reads each key of a settings file written by hand, and that writing
 * every value back yields the same file. A table of Field entries pairs each key with a getter
 * and, where there is one, a setter. Values read from the earlier file go through the setter into
 * a second store; keys with no setter are copied into that store directly. Both files are then
 * parsed with IniText and compared as key/value maps. A second test covers an empty store and a
 * start time that is not a date.
 */
#include "platform/IniText.h"
#include "platform/Preferences.h"
#include "platform/UserDefaults.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <functional>

// Preferences over a settings file that an earlier version wrote: every
// value reads as it was stored, and what Preferences writes is the same file.
namespace {

class PreferencesTest : public IsolatedTest {
protected:
    // Joins the name onto the test's own root, so each test's files stay apart from other tests'.
    QString path(const QString& name) const { return root() + u'/' + name; }
};

// The 250 ms part checks that precision below a second survives being written in the store's date
// form and read back.
const QDateTime startedAt(QDate(2025, 5, 6), QTime(9, 30, 15, 250), Qt::UTC);

// Written by hand as the earlier versions' file is, with the start of
// onboarding in the store's own form for a date.
QByteArray earlierFile() {
    // The IniText output starts with the 10-byte "[General]\n" header. mid(10) drops it, so the
    // start-time line joins the one General section written by hand above.
    return QByteArrayLiteral("[General]\n"
                             "APIKey=backend-key\n"
                             "SUPABASE_KEY=anon-key\n"
                             "SUPABASE_URL=https://gateway.example\n"
                             "autoPlayOnGeneration=false\n"
                             "autoStartOnLogin=true\n"
                             "cachedUserProfile=@ByteArray(profile)\n"
                             "cartesia_api_key=cartesia-key\n"
                             "clearedKeyboardShortcuts=readAloud, speedUp\n"
                             "customKeyboardShortcuts=@ByteArray(shortcuts)\n"
                             "deepgram_api_key=deepgram-key\n"
                             "defaultSpeed=1.5\n"
                             "defaultVoice=openai:nova\n"
                             "deviceID=DEVICE-1\n"
                             "downloadLocationBookmark=@ByteArray(bookmark)\n"
                             "hasLaunchedBefore=true\n"
                             "hasViewedOnboarding=true\n"
                             "onboardingCompleted=true\n"
                             "onboardingShortcutTest=true\n"
                             "openai_api_key=openai-key\n"
                             "preferredProvider=Deepgram\n"
                             "showNotifications=false\n"
                             "userEmail=reader@example.com\n"
                             "webBackendURL=https://web.example\n") +
           IniText::write({{QStringLiteral("onboardingStartTime"), startedAt}}).mid(10);
}

// Each value as Preferences reads it, and how to write it back.
struct Field {
    const char* name;
    std::function<QVariant(const Preferences&)> read;
    std::function<void(Preferences&, const QVariant&)> write; // none: read only
};

// A function-local static, so the table is built once on first use. Order does not matter because
// the file's keys land in a QMap. Getters returning an optional map an absent value to an empty
// string, so an unset key would not match the stored value.
const QList<Field>& fields() {
    using P = Preferences;
    using Key = Preferences::SpeechKey;
    static const QList<Field> all = {
        {"defaultSpeed", [](const P& p) { return QVariant(p.defaultSpeed()); },
         [](P& p, const QVariant& v) { p.setDefaultSpeed(v.toDouble()); }},
        {"autoPlayOnGeneration", [](const P& p) { return QVariant(p.autoPlayOnGeneration()); },
         [](P& p, const QVariant& v) { p.setAutoPlayOnGeneration(v.toBool()); }},
        {"showNotifications", [](const P& p) { return QVariant(p.showNotifications()); },
         [](P& p, const QVariant& v) { p.setShowNotifications(v.toBool()); }},
        {"autoStartOnLogin", [](const P& p) { return QVariant(p.autoStartOnLogin()); },
         [](P& p, const QVariant& v) { p.setAutoStartOnLogin(v.toBool()); }},
        {"defaultVoice", [](const P& p) { return QVariant(p.defaultVoice().value_or("")); },
         [](P& p, const QVariant& v) { p.setDefaultVoice(v.toString()); }},
        {"preferredProvider", [](const P& p) { return QVariant(p.preferredProvider()); },
         [](P& p, const QVariant& v) { p.setPreferredProvider(v.toString()); }},
        {"openai_api_key", [](const P& p) { return QVariant(p.speechKey(Key::openAI)); }, {}},
        {"deepgram_api_key", [](const P& p) { return QVariant(p.speechKey(Key::deepgram)); }, {}},
        {"cartesia_api_key", [](const P& p) { return QVariant(p.speechKey(Key::cartesia)); }, {}},
        {"onboardingCompleted", [](const P& p) { return QVariant(p.onboardingCompleted()); },
         [](P& p, const QVariant& v) { p.setOnboardingCompleted(v.toBool()); }},
        {"hasLaunchedBefore", [](const P& p) { return QVariant(p.hasLaunchedBefore()); },
         [](P& p, const QVariant& v) { p.setHasLaunchedBefore(v.toBool()); }},
        {"hasViewedOnboarding", [](const P& p) { return QVariant(p.hasViewedOnboarding()); },
         [](P& p, const QVariant& v) { p.setHasViewedOnboarding(v.toBool()); }},
        {"onboardingShortcutTest", [](const P& p) { return QVariant(p.onboardingShortcutTest()); },
         [](P& p, const QVariant& v) { p.setOnboardingShortcutTest(v.toBool()); }},
        {"onboardingStartTime",
         [](const P& p) { return QVariant(p.onboardingStartTime().value_or(QDateTime())); },
         [](P& p, const QVariant& v) { p.setOnboardingStartTime(v.toDateTime()); }},
        {"userEmail", [](const P& p) { return QVariant(p.userEmail().value_or("")); },
         [](P& p, const QVariant& v) { p.setUserEmail(v.toString()); }},
        {"deviceID", [](const P& p) { return QVariant(p.deviceID().value_or("")); },
         [](P& p, const QVariant& v) { p.setDeviceID(v.toString()); }},
        {"cachedUserProfile",
         [](const P& p) { return QVariant(p.cachedUserProfile().value_or("")); },
         [](P& p, const QVariant& v) { p.setCachedUserProfile(v.toByteArray()); }},
        {"webBackendURL", [](const P& p) { return QVariant(p.webBackendURL()); }, {}},
        {"APIKey", [](const P& p) { return QVariant(p.backendAPIKey().value_or("")); }, {}},
        {"SUPABASE_URL", [](const P& p) { return QVariant(p.supabaseURL()); }, {}},
        {"SUPABASE_KEY", [](const P& p) { return QVariant(p.supabaseKey()); }, {}},
        {"customKeyboardShortcuts",
         [](const P& p) { return QVariant(p.customKeyboardShortcuts().value_or("")); },
         [](P& p, const QVariant& v) { p.setCustomKeyboardShortcuts(v.toByteArray()); }},
        {"clearedKeyboardShortcuts",
         [](const P& p) { return QVariant(p.clearedKeyboardShortcuts()); },
         [](P& p, const QVariant& v) { p.setClearedKeyboardShortcuts(v.toStringList()); }},
        {"downloadLocationBookmark",
         [](const P& p) { return QVariant(p.downloadLocationBookmark().value_or("")); },
         [](P& p, const QVariant& v) { p.setDownloadLocationBookmark(v.toByteArray()); }},
    };
    return all;
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A short write counts as failure, as does a file that cannot be opened.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QMap<QString, QVariant> stored(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // A file that cannot be opened and text that does not parse both give an empty map. The size
    // check and the final comparison then fail instead of the test crashing.
    return IniText::read(file.readAll()).value_or(IniText::Values{}).values;
}

TEST_F(PreferencesTest, AnEarlierVersionsFileReadsTheSameAndIsWrittenTheSame) {
    ASSERT_TRUE(writeFile(path("earlier.conf"), earlierFile()));
    const QMap<QString, QVariant> earlier = stored(path("earlier.conf"));
    // The file has 24 keys and the table has 24 fields. A key added to only one of them fails
    // here.
    ASSERT_EQ(earlier.size(), fields().size());

    UserDefaults earlierStore(path("earlier.conf"));
    const Preferences reading(earlierStore);
    UserDefaults rewrittenStore(path("rewritten.conf"));
    Preferences writing(rewrittenStore);
    // The same order of steps applies to every field: read through the getter, compare with the
    // parsed file, then write back.
    for (const Field& field : fields()) {
        SCOPED_TRACE(field.name);
        const QString key = QString::fromLatin1(field.name);
        ASSERT_TRUE(earlier.contains(key));
        const QVariant value = field.read(reading);
        // The getter's QVariant is compared with the value IniText parsed from the earlier file.
        EXPECT_EQ(value, earlier.value(key));
        if (field.write) {
            // The value written is the one the getter returned, not the raw stored one. This way
            // the getter and setter must round-trip together.
            field.write(writing, value);
        } else {
            // Read-only keys are set in the store directly, so the final comparison still includes
            // them.
            rewrittenStore.set(key, earlier.value(key));
        }
    }
    // Flushes the rewritten store before stored() reads its file from disk.
    ASSERT_TRUE(rewrittenStore.synchronize());
    // The comparison is between parsed maps, not raw bytes.
    EXPECT_EQ(stored(path("rewritten.conf")), earlier);
}

// Absent keys read as their defaults; a start time that is no date reads as
// none.
TEST_F(PreferencesTest, AbsentAndMalformedValuesReadAsTheirDefaults) {
    // This file is never written, so every key is absent.
    UserDefaults store(path("empty.conf"));
    Preferences preferences(store);
    EXPECT_EQ(preferences.defaultSpeed(), 1.0);
    EXPECT_TRUE(preferences.autoPlayOnGeneration());
    EXPECT_TRUE(preferences.showNotifications());
    EXPECT_FALSE(preferences.autoStartOnLogin());
    EXPECT_EQ(preferences.preferredProvider(), "Auto");
    EXPECT_FALSE(preferences.defaultVoice());
    EXPECT_FALSE(preferences.onboardingCompleted());
    // Nothing in the store counts as launch state yet.
    EXPECT_FALSE(preferences.holdsLaunchState());

    // Written through the store rather than the setter, which takes only a QDateTime. This plants
    // a value that cannot parse as a date.
    store.set("onboardingStartTime", "yesterday");
    EXPECT_FALSE(preferences.onboardingStartTime());
    // Holding launch state depends on the key being present, not on its value parsing: "yesterday"
    // still counts.
    EXPECT_TRUE(preferences.holdsLaunchState());
    preferences.setOnboardingStartTime(startedAt);
    EXPECT_EQ(preferences.onboardingStartTime(), startedAt);
    // Clearing removes the key from the store rather than storing an empty value, as the next
    // check shows.
    preferences.clearOnboardingStartTime();
    EXPECT_FALSE(store.contains("onboardingStartTime"));
}

} // namespace
