/*
 * Tests AppState. A table-driven test covers what it loads from UserDefaults when it is made,
 * checking the resulting state and the exact console lines. Further tests cover initial values,
 * change signals emitted only for real changes, and the setters for the account address and
 * download folder. Singletons::destroyAll lets the next AppState::shared() call build a fresh
 * state, which is how the tests simulate a later launch. Each test first sets UserDefaults, then
 * gets the state, so loading sees the stored values.
 */
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/Preferences.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QSignalSpy>

#include <functional>

namespace {

class AppStateTest : public IsolatedTest {};

// store writes into the emptied defaults before the state is made, and check inspects the state
// afterwards. expectedLines is the complete console output in order.
struct LoaderCase {
    const char* name;
    std::function<void(UserDefaults&, const QString& root)> store;
    std::function<void(const AppState&, const QString& root)> check;
    QStringList expectedLines; // "%ROOT%" stands for the test's root folder
};

// Replaces every %ROOT% marker with the test's root folder, so paths in the expected lines match
// the real ones.
QStringList withRoot(QStringList lines, const QString& root) {
    for (QString& line : lines) {
        line.replace(QStringLiteral("%ROOT%"), root);
    }
    return lines;
}

const QString noAccount = QStringLiteral("ℹ️ No account linked yet");
// Without a stored folder, the default is Downloads under the isolated home, which is the root
// plus /home.
const QString defaultDownloads =
    QStringLiteral("ℹ️ Using default download location: %ROOT%/home/Downloads");

// The defaults checked here are normal speed, the alloy voice and no linked account.
void expectDefaults(const AppState& state) {
    EXPECT_EQ(state.currentSpeed(), PlaybackSpeed::normal);
    EXPECT_EQ(state.selectedVoice(), TTSVoice::alloy);
    EXPECT_FALSE(state.userEmail());
    EXPECT_FALSE(state.isAccountLinked());
}

void storeVoice(UserDefaults& defaults, const char* voice) {
    defaults.set("defaultVoice", QString::fromUtf8(voice));
}

// Check builders that ignore the root folder; each compares one loaded value.
std::function<void(const AppState&, const QString&)> voiceIs(TTSVoice voice) {
    return
        [voice](const AppState& state, const QString&) { EXPECT_EQ(state.selectedVoice(), voice); };
}

std::function<void(const AppState&, const QString&)> speedIs(PlaybackSpeed speed) {
    return
        [speed](const AppState& state, const QString&) { EXPECT_EQ(state.currentSpeed(), speed); };
}

// Speeds outside the enum's rates fall back to normal with no load line. A voice needs exactly two
// non-empty pieces split by a colon; the provider is compared case-insensitively and the voice
// name exactly. A download bookmark holds the folder path as UTF-8 bytes.
const LoaderCase loaderCases[] = {
    {"nothing stored",
     [](UserDefaults&, const QString&) {},
     [](const AppState& state, const QString& root) {
         expectDefaults(state);
         // The default folder is reported even though nothing created it.
         EXPECT_EQ(state.downloadLocation(), QUrl::fromLocalFile(root + "/home/Downloads"));
     },
     {defaultDownloads, noAccount}},
    {"speed 1.5",
     [](UserDefaults& d, const QString&) { d.set("defaultSpeed", 1.5); },
     speedIs(PlaybackSpeed::onePointFive),
     {"✅ Loaded default playback speed: 1.5x", defaultDownloads, noAccount}},
    {"speed 3",
     [](UserDefaults& d, const QString&) { d.set("defaultSpeed", 3.0); },
     speedIs(PlaybackSpeed::triple),
     {"✅ Loaded default playback speed: 3x", defaultDownloads, noAccount}},
    {"speed 1.6 is no rate",
     [](UserDefaults& d, const QString&) { d.set("defaultSpeed", 1.6); },
     speedIs(PlaybackSpeed::normal),
     {defaultDownloads, noAccount}},
    {"speed -1",
     [](UserDefaults& d, const QString&) { d.set("defaultSpeed", -1.0); },
     speedIs(PlaybackSpeed::normal),
     {defaultDownloads, noAccount}},
    {"speed not a number",
     [](UserDefaults& d, const QString&) { d.set("defaultSpeed", QStringLiteral("fast")); },
     speedIs(PlaybackSpeed::normal),
     {defaultDownloads, noAccount}},
    {"voice openai:nova",
     [](UserDefaults& d, const QString&) { storeVoice(d, "openai:nova"); },
     voiceIs(TTSVoice::nova),
     {defaultDownloads, "✅ Loaded default voice from UserDefaults: openai:nova",
      "✅ Set selectedVoice to: nova", noAccount}},
    {"provider compared in lower case",
     [](UserDefaults& d, const QString&) { storeVoice(d, "OpenAI:nova"); },
     voiceIs(TTSVoice::nova),
     {defaultDownloads, "✅ Loaded default voice from UserDefaults: OpenAI:nova",
      "✅ Set selectedVoice to: nova", noAccount}},
    {"voice compared exactly",
     [](UserDefaults& d, const QString&) { storeVoice(d, "openai:Nova"); },
     voiceIs(TTSVoice::alloy),
     {defaultDownloads, "✅ Loaded default voice from UserDefaults: openai:Nova",
      "⚠️ Unknown OpenAI voice: Nova, defaulting to alloy", noAccount}},
    {"other provider",
     [](UserDefaults& d, const QString&) { storeVoice(d, "google:en-US-Neural2-F"); },
     voiceIs(TTSVoice::alloy),
     {defaultDownloads, "✅ Loaded default voice from UserDefaults: google:en-US-Neural2-F",
      "⚠️ Non-OpenAI provider (google) selected, but only OpenAI is currently supported for "
      "TTS",
      "   Defaulting to OpenAI Alloy voice", noAccount}},
    {"voice without colon",
     [](UserDefaults& d, const QString&) { storeVoice(d, "nova"); },
     voiceIs(TTSVoice::alloy),
     {defaultDownloads, "✅ Loaded default voice from UserDefaults: nova",
      "⚠️ Invalid voice format in UserDefaults: nova", noAccount}},
    {"voice with an empty piece",
     [](UserDefaults& d, const QString&) { storeVoice(d, "openai:"); },
     voiceIs(TTSVoice::alloy),
     {defaultDownloads, "✅ Loaded default voice from UserDefaults: openai:",
      "⚠️ Invalid voice format in UserDefaults: openai:", noAccount}},
    {"voice with three pieces",
     [](UserDefaults& d, const QString&) { storeVoice(d, "openai:nova:hd"); },
     voiceIs(TTSVoice::alloy),
     {defaultDownloads, "✅ Loaded default voice from UserDefaults: openai:nova:hd",
      "⚠️ Invalid voice format in UserDefaults: openai:nova:hd", noAccount}},
    {"empty voice",
     [](UserDefaults& d, const QString&) { storeVoice(d, ""); },
     voiceIs(TTSVoice::alloy),
     {defaultDownloads, noAccount}},
    {"e-mail stored",
     [](UserDefaults& d, const QString&) { d.set("userEmail", "ada@example.org"); },
     [](const AppState& state, const QString&) {
         // The stored address alone links the account.
         EXPECT_EQ(state.userEmail(), QStringLiteral("ada@example.org"));
         EXPECT_TRUE(state.isAccountLinked());
     },
     {defaultDownloads, "✅ Account state loaded: ada@example.org"}},
    {"empty e-mail is no account",
     [](UserDefaults& d, const QString&) { d.set("userEmail", ""); },
     [](const AppState& state, const QString&) { expectDefaults(state); },
     {defaultDownloads, noAccount}},
    {"download folder stored",
     [](UserDefaults& d, const QString& root) {
         // The folder is created first, so the stored path resolves.
         QDir(root).mkpath("audio out");
         d.set("downloadLocationBookmark", (root + "/audio out").toUtf8());
     },
     [](const AppState& state, const QString& root) {
         EXPECT_EQ(state.downloadLocation(), QUrl::fromLocalFile(root + "/audio out"));
     },
     {"✅ Loaded download location: %ROOT%/audio out", noAccount}},
    {"download folder gone",
     [](UserDefaults& d, const QString& root) {
         // The folder never exists, so the bookmark is stale and the location empty. No
         // default-folder line appears, because a stored bookmark replaces the default even when
         // it is stale.
         d.set("downloadLocationBookmark", (root + "/removed").toUtf8());
     },
     [](const AppState& state, const QString&) { EXPECT_TRUE(state.downloadLocation().isEmpty()); },
     {"⚠️ Download location bookmark is stale", noAccount}},
    {"download bookmark unreadable",
     [](UserDefaults& d, const QString&) {
         // Bytes that cannot be resolved to a folder give the format error and an empty location.
         d.set("downloadLocationBookmark", QByteArray("\xff\xfe relative"));
     },
     [](const AppState& state, const QString&) { EXPECT_TRUE(state.downloadLocation().isEmpty()); },
     {"❌ Failed to resolve download location bookmark: The bookmark data isn’t in the correct "
      "format",
      noAccount}},
};

} // namespace

TEST_F(AppStateTest, LoadersTable) {
    for (const LoaderCase& c : loaderCases) {
        SCOPED_TRACE(c.name);
        // A fresh store for each case, and a fresh player: it loads the
        // stored speed when it is made, first thing in the state's making.
        Singletons::destroyAll();
        // Every key is removed from the standard store, so no value set by an earlier case reaches
        // the next one.
        for (const QString& key : UserDefaults::standard().allKeys()) {
            UserDefaults::standard().remove(key);
        }
        c.store(UserDefaults::standard(), root());
        // Capture starts before shared() makes the state, so its loading lines are caught.
        LogCapture log;
        AppState& state = AppState::shared();
        c.check(state, root());
        // The whole list must match, in order.
        EXPECT_EQ(log.consoleLines(), withRoot(c.expectedLines, root()));
    }
}

TEST_F(AppStateTest, InitialValues) {
    AppState& state = AppState::shared();
    EXPECT_FALSE(state.isPlaying());
    // The floating player starts at 280 by 380.
    EXPECT_EQ(state.floatingPlayerSize(), QSizeF(280, 380));
    EXPECT_EQ(state.usageSyncStatus(), QStringLiteral("Idle"));
    EXPECT_EQ(state.selectedPodcastType(), PodcastType::educational);
    EXPECT_EQ(state.appearanceMode(), AppearanceMode::system);
    EXPECT_EQ(state.accountSyncStatus(), AccountSyncStatus::notSynced());
    EXPECT_EQ(state.currentMonthCharacters(), 0);
    EXPECT_TRUE(state.conversationHistory().isEmpty());
    EXPECT_TRUE(state.pendingOnboardingAudioURL().isEmpty());
}

TEST_F(AppStateTest, ChangeSignalsOnlyForRealChanges) {
    AppState& state = AppState::shared();
    QSignalSpy downloading(&state, &AppState::isDownloadingChanged);
    QSignalSpy will(&state, &AppState::objectWillChange);
    // The second true changes nothing, so each signal fires twice: once for true, once for false.
    state.setIsDownloading(true);
    state.setIsDownloading(true);
    state.setIsDownloading(false);
    EXPECT_EQ(downloading.count(), 2);
    EXPECT_EQ(will.count(), 2);

    QSignalSpy history(&state, &AppState::conversationHistoryChanged);
    const AIMessage message = AIMessage::make(MessageRole::user, "Why?");
    // An equal history set again emits nothing.
    state.setConversationHistory({message});
    state.setConversationHistory({message});
    EXPECT_EQ(history.count(), 1);

    QSignalSpy status(&state, &AppState::accountSyncStatusChanged);
    // Equal errors count as no change, while a different message does, giving two signals.
    state.setAccountSyncStatus(AccountSyncStatus::error("a"));
    state.setAccountSyncStatus(AccountSyncStatus::error("a"));
    state.setAccountSyncStatus(AccountSyncStatus::error("b"));
    EXPECT_EQ(status.count(), 2);
}

TEST_F(AppStateTest, SetUserEmailLinksAndStores) {
    AppState& state = AppState::shared();
    QSignalSpy linked(&state, &AppState::isAccountLinkedChanged);
    LogCapture log;
    // Setting the address both links the account and stores it, emitting the linked signal once.
    state.setUserEmail("grace@example.org");
    EXPECT_EQ(state.userEmail(), QStringLiteral("grace@example.org"));
    EXPECT_TRUE(state.isAccountLinked());
    EXPECT_EQ(linked.count(), 1);
    EXPECT_EQ(UserDefaults::standard().string("userEmail"), QStringLiteral("grace@example.org"));
    EXPECT_EQ(log.consoleLines(), (QStringList{"✅ User email set: grace@example.org",
                                               "ℹ️ Account will sync on next app launch"}));
    // Made afresh, as at the next launch, it finds the account.
    Singletons::destroyAll();
    // The fresh state reads the address stored by the setter.
    EXPECT_EQ(AppState::shared().userEmail(), QStringLiteral("grace@example.org"));
}

// Whoever changes the stored address, the state shows it at once.
TEST_F(AppStateTest, TheAddressIsReadWhereItIsStored) {
    // Stored before the state is made, so the state starts with this address.
    UserDefaults::standard().set("userEmail", "a@example.org");
    AppState& state = AppState::shared();
    QSignalSpy changed(&state, &AppState::userEmailChanged);
    Preferences::shared().clearLaunchState(); // as for a stored state that contradicts itself
    // The state was not called, yet it shows the cleared address and signals once, because it
    // reads the address from the store.
    EXPECT_FALSE(state.userEmail());
    EXPECT_EQ(changed.count(), 1);
    Preferences::shared().setUserEmail("b@example.org");
    EXPECT_EQ(state.userEmail(), QStringLiteral("b@example.org"));
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(AppStateTest, EmptyEmailIsRefused) {
    UserDefaults::standard().set("userEmail", "kept@example.org");
    AppState& state = AppState::shared();
    LogCapture log;
    // An empty address changes nothing stored or shown; only the warning is logged.
    state.setUserEmail("");
    EXPECT_EQ(state.userEmail(), QStringLiteral("kept@example.org"));
    EXPECT_TRUE(state.isAccountLinked());
    EXPECT_EQ(UserDefaults::standard().string("userEmail"), QStringLiteral("kept@example.org"));
    EXPECT_EQ(log.consoleLines(), QStringList{"⚠️ Cannot set empty email"});
}

TEST_F(AppStateTest, ClearAccountResetsAFailedSync) {
    UserDefaults::standard().set("userEmail", "a@example.org");
    UserDefaults::standard().set("deviceID", "keep-me");
    AppState& state = AppState::shared();
    // A failed sync is set first, so clearing must reset the status to notSynced.
    state.setAccountSyncStatus(AccountSyncStatus::error("Network"));
    LogCapture log;
    state.clearAccount();
    EXPECT_FALSE(state.userEmail());
    EXPECT_FALSE(state.isAccountLinked());
    EXPECT_EQ(state.accountSyncStatus(), AccountSyncStatus::notSynced());
    EXPECT_FALSE(UserDefaults::standard().contains("userEmail"));
    // Of the checked keys, clearing removes userEmail and keeps deviceID.
    EXPECT_TRUE(UserDefaults::standard().contains("deviceID"));
    EXPECT_EQ(log.consoleLines(), QStringList{"🔓 Account cleared"});
}

TEST_F(AppStateTest, SetDownloadLocationStoresTheFolder) {
    // A non-ASCII folder name checks that the path survives the UTF-8 round trip.
    const QString folder = root() + "/Mes téléchargements";
    ASSERT_TRUE(QDir().mkpath(folder));
    AppState& state = AppState::shared();
    LogCapture log;
    state.setDownloadLocation(QUrl::fromLocalFile(folder));
    EXPECT_EQ(state.downloadLocation(), QUrl::fromLocalFile(folder));
    // The stored bookmark is the folder path's UTF-8 bytes.
    EXPECT_EQ(UserDefaults::standard().data("downloadLocationBookmark"), folder.toUtf8());
    EXPECT_EQ(log.consoleLines(), QStringList{"✅ Set download location: " + folder});

    // Made afresh, as at the next launch, it finds the folder.
    Singletons::destroyAll();
    EXPECT_EQ(AppState::shared().downloadLocation(), QUrl::fromLocalFile(folder));
}

TEST_F(AppStateTest, SetDownloadLocationRefusesAMissingFolder) {
    const QString missing = root() + "/nowhere";
    AppState& state = AppState::shared();
    // Whatever location the state loaded must stay unchanged after the refusal.
    const QUrl before = state.downloadLocation();
    LogCapture log;
    state.setDownloadLocation(QUrl::fromLocalFile(missing));
    EXPECT_EQ(state.downloadLocation(), before);
    // A refused folder stores nothing.
    EXPECT_FALSE(UserDefaults::standard().contains("downloadLocationBookmark"));
    EXPECT_EQ(log.consoleLines(),
              QStringList{"❌ Failed to create bookmark for download location: The folder “" +
                          missing + "” doesn’t exist"});
}

TEST_F(AppStateTest, SharedInstanceIsOneObject) {
    // Both calls must return the very same object.
    EXPECT_EQ(&AppState::shared(), &AppState::shared());
}
