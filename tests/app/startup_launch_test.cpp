/*
 * Tests how the desktop app starts and ends, through AppDelegate and LectoriaApp, against fakes
 * for the desktop, the permission probe, HTTP services and audio. One parameterised test is driven
 * by a table of stored preference sets. It checks the start-up repair of the store, the console
 * and system log lines in their order, which keys remain, and which branch is taken: accessory
 * with permission polling and account sync, or regular with the onboarding window. The other tests
 * cover the temporary folder at launch, the accessibility alert, account sync, the settings
 * window, launch requests, activation, and termination stopping playback and runs. Each test sets
 * the store, the probe and the environment before it builds the delegate, then waits with
 * waitUntil for effects that land after the call returns.
 */
#include "app/AppDelegate.h"
#include "app/LectoriaApp.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/Preferences.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/pipeline/PermissionManager.h"
#include "services/pipeline/ServicesProvider.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/usage/UsageTrackingService.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeDesktopTest.h"
#include "support/FakeGateway.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/library_helpers.h"
#include "support/speech_test_support.h"
#include "support/startup_helpers.h"
#include "ui/desktop/ActivationPolicy.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/tray/StatusBarController.h"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// The linked account in several stores; it also appears in the expected sync log line and in the
// request body sent to the web fake.
const QString email = QStringLiteral("reader@example.com");

struct LaunchCase {
    const char* name;
    // Key and value pairs written to the store before launch, in this order; the test also indexes
    // them by key to compare kept values afterwards.
    QList<std::pair<QString, QVariant>> stored;
    // Console lines of the start-up repair, in order.
    QStringList repairLines;
    QStringList removed; // keys gone after launch
    QStringList kept;    // keys still there, with their values
    bool completed;      // takes the accessory branch
    bool launchedBefore; // "hasLaunchedBefore" after the repair
};

// Lets gtest print a case by its name when a check fails, rather than dumping the struct's bytes.
std::ostream& operator<<(std::ostream& out, const LaunchCase& c) {
    return out << c.name;
}

// Keys with no onboarding meaning, added to most stores so that the kept lists can show a repair
// leaves them alone.
const QList<std::pair<QString, QVariant>> otherKeys = {
    {QStringLiteral("deviceID"), QStringLiteral("4B3F0E55-0000-4000-8000-000000000001")},
    {QStringLiteral("defaultSpeed"), 1.5},
};

// Appends otherKeys after a case's own pairs, so the onboarding keys are written first.
QList<std::pair<QString, QVariant>> with(QList<std::pair<QString, QVariant>> values) {
    return values + otherKeys;
}

// Five stores, one per launch kind. FreshStore and OnlyViewedFlag hold no onboarding data;
// CorruptedState claims completion without a first launch and is cleared; Completed is valid and
// skips onboarding; UnfinishedOnboarding is valid but reopens the window.
const LaunchCase launchCases[] = {
    {"FreshStore",
     otherKeys,
     {QStringLiteral("ℹ️ No Lectoria data found - fresh install")},
     {QStringLiteral("onboardingCompleted"), QStringLiteral("hasLaunchedBefore")},
     {QStringLiteral("deviceID"), QStringLiteral("defaultSpeed")},
     false,
     false},
    // The substring test is case-sensitive: "hasViewedOnboarding" is no
    // onboarding data by itself.
    {"OnlyViewedFlag",
     with({{QStringLiteral("hasViewedOnboarding"), true}}),
     {QStringLiteral("ℹ️ No Lectoria data found - fresh install")},
     {QStringLiteral("onboardingCompleted"), QStringLiteral("hasLaunchedBefore")},
     {QStringLiteral("deviceID")},
     false,
     false},
    {"CorruptedState",
     with({{QStringLiteral("onboardingCompleted"), true},
           {QStringLiteral("hasLaunchedBefore"), false},
           {QStringLiteral("hasViewedOnboarding"), true},
           {QStringLiteral("userEmail"), email}}),
     {QStringLiteral("⚠️ CORRUPTED STATE DETECTED:"),
      QStringLiteral("   onboardingCompleted = true"),
      QStringLiteral("   hasLaunchedBefore = false"),
      QStringLiteral("🧹 Clearing ALL UserDefaults to reset app state..."),
      QStringLiteral("   🗑️ Removed: onboardingCompleted"),
      QStringLiteral("   🗑️ Removed: hasLaunchedBefore"),
      QStringLiteral("   🗑️ Removed: hasViewedOnboarding"),
      QStringLiteral("   🗑️ Removed: userEmail"),
      QStringLiteral("✅ UserDefaults cleared successfully - fresh start"),
      QStringLiteral("🔍 Verification after clearing:"),
      QStringLiteral("   onboardingCompleted = false"),
      QStringLiteral("   hasLaunchedBefore = false")},
     {QStringLiteral("onboardingCompleted"), QStringLiteral("hasLaunchedBefore"),
      QStringLiteral("userEmail")},
     {QStringLiteral("deviceID"), QStringLiteral("defaultSpeed")},
     false,
     false},
    {"Completed",
     with({{QStringLiteral("onboardingCompleted"), true},
           {QStringLiteral("hasLaunchedBefore"), true},
           {QStringLiteral("hasViewedOnboarding"), true},
           {QStringLiteral("userEmail"), email}}),
     {QStringLiteral("✅ UserDefaults state is valid:"),
      QStringLiteral("   onboardingCompleted = true"),
      QStringLiteral("   hasLaunchedBefore = true")},
     {},
     {QStringLiteral("onboardingCompleted"), QStringLiteral("hasLaunchedBefore"),
      QStringLiteral("hasViewedOnboarding"), QStringLiteral("userEmail"),
      QStringLiteral("deviceID")},
     true,
     true},
    // "onboardingStartTime" counts as onboarding data; the unfinished
    // onboarding's flags are cleared before the window opens again (which
    // then stores a start time of its own).
    {"UnfinishedOnboarding",
     with({{QStringLiteral("onboardingStartTime"), 12345},
           {QStringLiteral("hasLaunchedBefore"), true},
           {QStringLiteral("userEmail"), email}}),
     {QStringLiteral("✅ UserDefaults state is valid:"),
      QStringLiteral("   onboardingCompleted = false"),
      QStringLiteral("   hasLaunchedBefore = true")},
     {QStringLiteral("hasLaunchedBefore"), QStringLiteral("onboardingCompleted")},
     {QStringLiteral("userEmail"), QStringLiteral("deviceID")},
     false,
     true},
};

// Fixture for every launch test; FakeDesktopTest supplies the probe, the desktop fake and the
// store helpers used below.
class LaunchTest : public FakeDesktopTest {
protected:
    // Delays handed to every delegate here, kept short so the steps the delegate runs after a
    // delay, such as the accessibility alert, happen within a test's waits.
    AppDelegate::Delays shortDelays() const { return {20, 100, 50}; }
};

// The same fixture, parameterised by one LaunchCase per instance.
class LaunchKindTest : public LaunchTest, public ::testing::WithParamInterface<LaunchCase> {};

} // namespace

TEST_P(LaunchKindTest, RepairsTheStoreAndChoosesTheLaunch) {
    const LaunchCase& c = GetParam();
    store(c.stored);
    // A later pair with the same key replaces an earlier one here, so kept values are compared
    // with the last value written.
    QHash<QString, QVariant> before;
    for (const auto& [key, value] : c.stored) {
        before.insert(key, value);
    }
    // Accessibility is granted, so the completed branch runs with no alert in the way.
    probe->trusted = true;
    // Made before the delegate, so the capture holds every line the start logs.
    LogCapture log;
    AppDelegate delegate(shortDelays());
    delegate.applicationDidFinishLaunching();

    // The repair's lines must come before the services start, which in turn come before the
    // floating player; other lines may fall between them.
    EXPECT_TRUE(appearInOrder(log.consoleLines(),
                              c.repairLines + QStringList{
                                                  QStringLiteral("✅ Services initialized"),
                                                  QStringLiteral("✅ Keyboard shortcuts registered "
                                                                 "(safe - no permission checks)"),
                                                  QStringLiteral("✅ Floating player initialized"),
                                              }));
    // The flags as the app reads them after the repair; for example UnfinishedOnboarding gives "🔍
    // onboardingCompleted = false, hasLaunchedBefore = true".
    const QString flags = QStringLiteral("🔍 onboardingCompleted = ") +
                          (c.completed ? QStringLiteral("true") : QStringLiteral("false")) +
                          QStringLiteral(", hasLaunchedBefore = ") +
                          (c.launchedBefore ? QStringLiteral("true") : QStringLiteral("false"));
    QStringList systemLines = {
        QStringLiteral("🚀 LectoriaApp: About to initialize StatusBarController..."),
        QStringLiteral("✅ LectoriaApp: StatusBarController initialized"), flags};
    // Only a completed onboarding leads to the accessory policy and the skip line; every other
    // case expects the regular policy and the onboarding window.
    if (c.completed) {
        systemLines << QStringLiteral("✅ LectoriaApp: Activation policy set to accessory (menu "
                                      "bar only)")
                    << QStringLiteral("🔍 Onboarding status: completed=true, hasLaunchedBefore=true")
                    << QStringLiteral("✅ Onboarding already completed - skipping");
    } else {
        systemLines << QStringLiteral("✅ LectoriaApp: Activation policy set to regular (onboarding "
                                      "not completed)")
                    << QStringLiteral("📋 Showing onboarding (first launch or incomplete "
                                      "onboarding)");
    }
    // These lines go to the system log, which LogCapture keeps apart from the console lines.
    EXPECT_TRUE(appearInOrder(log.systemLines(), systemLines));

    ASSERT_NE(delegate.statusBarController(), nullptr);
    // The delegate holds the shared provider, not a provider of its own.
    EXPECT_EQ(delegate.servicesProvider(), &ServicesProvider::shared());
    EXPECT_NE(delegate.keyboardManager(), nullptr);
    EXPECT_NE(delegate.floatingPlayerController(), nullptr);

    UserDefaults& defaults = UserDefaults::standard();
    // Removed keys must be absent, not merely false or empty.
    for (const QString& key : c.removed) {
        EXPECT_FALSE(defaults.contains(key)) << key.toStdString();
    }
    // Compared as strings, so a stored 1.5 must come back as "1.5" and an id must come back
    // unchanged.
    for (const QString& key : c.kept) {
        EXPECT_EQ(defaults.value(key).toString(), before.value(key).toString())
            << key.toStdString();
    }

    // Completed start: menu bar only, permissions polled, no onboarding window, and a sync for the
    // stored email.
    if (c.completed) {
        EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::accessory);
        EXPECT_TRUE(PermissionManager::shared().isPolling());
        EXPECT_EQ(OnboardingWindow::window(), nullptr);
        EXPECT_TRUE(appearInOrder(
            log.consoleLines(), {QStringLiteral("🔐 Checking permissions..."),
                                 QStringLiteral("🔄 Starting permission polling (every 2 seconds)"),
                                 QStringLiteral("ℹ️ Keyboard shortcuts already active")}));
        // The sync starts after applicationDidFinishLaunching returns, so its line is waited for.
        EXPECT_TRUE(waitUntil([&] {
            return log.hasConsoleLine(QStringLiteral("🔄 Syncing account data for ") + email +
                                      QStringLiteral(" on app launch..."));
        }));
    } else {
        EXPECT_EQ(ActivationPolicy::current(), ActivationPolicy::Policy::regular);
        // With onboarding pending, the launch never creates the permission manager.
        EXPECT_FALSE(Singletons::exists<PermissionManager>());
        ASSERT_NE(OnboardingWindow::window(), nullptr);
        EXPECT_EQ(OnboardingWindow::window()->windowTitle(), QStringLiteral("Welcome to Lectoria"));
        EXPECT_TRUE(OnboardingWindow::window()->isVisible());
        // The window on screen is onboarding mode, started now.
        EXPECT_TRUE(AppState::shared().isOnboardingMode());
        // The start time is the window's own: within a minute of now, so neither missing nor the
        // 12345 stored in UnfinishedOnboarding.
        const std::optional<QDateTime> started = Preferences::shared().onboardingStartTime();
        ASSERT_TRUE(started.has_value());
        EXPECT_LE(std::abs(started->secsTo(QDateTime::currentDateTime())), 60);
        // Cleared before the window opened, then set again by it.
        EXPECT_TRUE(defaults.boolValue(QStringLiteral("hasViewedOnboarding")));
        EXPECT_TRUE(appearInOrder(
            log.consoleLines(),
            {QStringLiteral(
                 "ℹ️ Skipping permission checks - onboarding will handle permissions"),
             QStringLiteral("🧹 Clearing stale data from UserDefaults..."),
             QStringLiteral("✅ Stale data cleared - fresh start for onboarding"),
             QStringLiteral("📝 hasViewedOnboarding flag set - user has seen onboarding"),
             QStringLiteral("ℹ️ Skipping account sync - onboarding not completed yet")}));
    }
}

// The fourth argument names each instance after its case, e.g.
// Stores/LaunchKindTest.RepairsTheStoreAndChoosesTheLaunch/FreshStore.
INSTANTIATE_TEST_SUITE_P(Stores, LaunchKindTest, ::testing::ValuesIn(launchCases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Stores the flag pair of the valid Completed case, so a launch takes the accessory branch and
// opens no onboarding window.
void completeOnboarding() {
    store({{QStringLiteral("onboardingCompleted"), true},
           {QStringLiteral("hasLaunchedBefore"), true}});
}

} // namespace

// A podcast an earlier session kept waiting in the temporary folder (no
// room in the data folder) survives the start's clearing of that folder,
// which removes what a killed run left, and is saved at once: the start,
// not the Podcasts tab, picks it up.
TEST_F(LaunchTest, APodcastWaitingInTheTemporaryFolderIsSavedAtLaunch) {
    completeOnboarding();
    probe->trusted = true;
    // Files are placed in the folder the app itself reports as temporary.
    const QString temporary = AppPaths::temporary();
    Podcast waiting = library::podcast("Waiting", temporary + "/placeholder.mp3");
    // The encoded id names both the audio file and the waiting marker, and later the copy in the
    // podcast folder.
    const QString name = Coding::encodeUUID(waiting.id);
    waiting.audioURL = QUrl::fromLocalFile(library::audioFile(temporary, name + ".mp3"));
    // The podcast's JSON beside its audio, under the ".waiting.json" suffix.
    ASSERT_TRUE(library::writeBytes(temporary + '/' + name + ".waiting.json",
                                    QJsonDocument(*waiting.toJson()).toJson()));
    // A file the start must clear from the folder.
    ASSERT_TRUE(library::writeBytes(temporary + "/left-by-a-kill.mp3", "speech"));

    AppDelegate delegate(shortDelays());
    delegate.applicationDidFinishLaunching();
    // Checked without waiting: the clearing is done by the time applicationDidFinishLaunching
    // returns.
    EXPECT_FALSE(QFileInfo::exists(temporary + "/left-by-a-kill.mp3"));
    const QString list = library::podcastFolder(dataDir()) + "/podcasts.json";
    // Saving happens later: the list holds exactly one podcast, and its audio has left the
    // temporary folder.
    ASSERT_TRUE(waitUntil([&] {
        return QFileInfo::exists(list) && library::readArray(list).size() == 1 &&
               !QFileInfo::exists(temporary + '/' + name + ".mp3");
    }));
    const QJsonObject stored = library::readArray(list).first().toObject();
    EXPECT_EQ(stored.value("id").toString(), name);
    const QString copy = library::podcastFolder(dataDir()) + '/' + name + ".mp3";
    // The stored audioURL points at the copy in the podcast folder, not at the temporary file.
    EXPECT_EQ(stored.value("audioURL").toString(), QUrl::fromLocalFile(copy).toString());
    EXPECT_EQ(library::readBytes(copy), library::readBytes(library::speechFixture));
    // Hidden files count too, so the waiting marker must be gone as well.
    EXPECT_TRUE(QDir(temporary).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// A start on a full temporary file system, where Lectoria's own folder is
// not there yet (after a reboot) and cannot be made: the shared folder is
// not Lectoria's to empty. Every file of the user's there stays, hidden ones
// too, with its mode, and so does the folder's mode.
TEST_F(LaunchTest, AFullTemporaryFileSystemAtStartKeepsTheUsersFiles) {
    completeOnboarding();
    probe->trusted = true;
    // Four files with different modes, one hidden and one executable, so any change of mode or
    // content shows.
    const struct {
        QString name;
        mode_t mode;
    } files[] = {{"notes.txt", 0644}, {".hidden", 0600}, {"build.log", 0664}, {"run.sh", 0755}};
    for (const auto& file : files) {
        const QString path = tempDir() + '/' + file.name;
        ASSERT_TRUE(library::writeBytes(path, file.name.toUtf8()));
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), file.mode), 0);
    }
    // Nothing can be made there: a full file system as far as a new folder
    // goes.
    ASSERT_EQ(::chmod(QFile::encodeName(tempDir()).constData(), 01555), 0);
    {
        ModesBind modes;
        AppDelegate delegate(shortDelays());
        delegate.applicationDidFinishLaunching();
        // The waiting podcasts were looked for, in the temporary folder too.
        EXPECT_TRUE(waitUntil([] { return !AppPaths::temporary().isEmpty(); }));
        waitForPostedWork();
    }
    // Neither the folder's mode nor its sticky bit was touched.
    EXPECT_EQ(modeOf(tempDir()), 01555);
    for (const auto& file : files) {
        const QString path = tempDir() + '/' + file.name;
        EXPECT_EQ(bytesOf(path), file.name.toUtf8()) << file.name.toStdString();
        EXPECT_EQ(modeOf(path), file.mode) << file.name.toStdString();
    }
    // The same four entries and no others: nothing added, removed or renamed.
    EXPECT_EQ(
        QDir(tempDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(),
        std::size(files));
    ::chmod(QFile::encodeName(tempDir()).constData(), 0700);
}

TEST_F(LaunchTest, MissingAccessibilityShowsTheAlertOnceAfterTheRecheck) {
    completeOnboarding();
    probe->trusted = false;
    LogCapture log;
    AppDelegate delegate(shortDelays());
    delegate.applicationDidFinishLaunching();
    // Checked at once: the alert only comes after the delegate's delays.
    EXPECT_TRUE(desktop->alerts.isEmpty()); // not before the delays

    ASSERT_TRUE(waitUntil([&] { return !desktop->alerts.isEmpty(); }));
    // The alert is not repeated: no second one within 600 ms, so waitUntil must time out and
    // return false.
    ASSERT_TRUE(waitUntil([&] { return desktop->alerts.size() > 1; }, 600) == false);
    EXPECT_EQ(desktop->alerts.first().messageText,
              QStringLiteral("Accessibility Permission Required"));
    EXPECT_TRUE(
        appearInOrder(log.consoleLines(),
                      {QStringLiteral("⚠️ Accessibility permission missing - will show alert"),
                       QStringLiteral("⚠️ Showing accessibility permission alert")}));
    // No email is stored, so the launch skips the sync.
    EXPECT_TRUE(
        log.hasConsoleLine(QStringLiteral("ℹ️ No account linked - skipping sync on launch")));
}

TEST_F(LaunchTest, GrantedAccessibilityShowsNoAlert) {
    completeOnboarding();
    probe->trusted = true;
    // Audio input is granted, yet Q&A stays off because no speech model is present.
    probe->audioInput = true;
    LogCapture log;
    AppDelegate delegate(shortDelays());
    delegate.applicationDidFinishLaunching();

    ASSERT_TRUE(waitUntil(
        [&] { return log.hasConsoleLine(QStringLiteral("✅ Accessibility permission granted")); }));
    // No speech model yet: spoken questions stay off.
    EXPECT_TRUE(
        log.hasConsoleLine(QStringLiteral("ℹ️ Q&A permissions not granted (optional)")));
    // No alert within 400 ms when access is granted.
    EXPECT_FALSE(waitUntil([&] { return !desktop->alerts.isEmpty(); }, 400));
}

TEST_F(LaunchTest, LinkedEmailThatIsEmptyIsNotSynced) {
    completeOnboarding();
    // An email key holding an empty string counts as no linked account.
    store({{QStringLiteral("userEmail"), QString()}});
    probe->trusted = true;
    LogCapture log;
    AppDelegate delegate(shortDelays());
    delegate.applicationDidFinishLaunching();
    EXPECT_TRUE(waitUntil([&] {
        return log.hasConsoleLine(
            QStringLiteral("ℹ️ No account linked - skipping sync on launch"));
    }));
}

TEST_F(LaunchTest, ALinkedAccountIsSyncedAndTheServersVoiceApplied) {
    FakeGateway gateway;
    FakeHttpServer web;
    // The web account fetch answers 404; the sync must still end in synced and apply the gateway's
    // profile.
    web.on("POST", "/api/account/fetch", FakeResponse::json(404, QByteArray("{}")));
    // The environment points the app at the two fakes before the delegate is made.
    setEnv("LECTORIA_WEB_URL", web.baseUrl().toString().toUtf8());
    setEnv("SUPABASE_URL", gateway.baseUrl().toUtf8());
    setEnv("SUPABASE_KEY", gateway.key().toUtf8());
    QJsonObject row = FakeGateway::profileRow(QStringLiteral("DEVICE"), email);
    // The profile row prefers openai with shimmer, different from the echo stored below, so
    // applying it is visible.
    row.insert(QStringLiteral("preferred_provider"), QStringLiteral("openai"));
    row.insert(QStringLiteral("preferred_voice"), QStringLiteral("shimmer"));
    gateway.addUser(row);
    completeOnboarding();
    // The stored voice has the form provider:voice; after the sync it must read "openai:shimmer".
    store({{QStringLiteral("userEmail"), email},
           {QStringLiteral("defaultVoice"), QStringLiteral("openai:echo")}});
    probe->trusted = true;
    AppDelegate delegate(shortDelays());
    delegate.applicationDidFinishLaunching();

    ASSERT_TRUE(waitUntil([] { return AppState::shared().selectedVoice() == TTSVoice::shimmer; }));
    EXPECT_EQ(AppState::shared().accountSyncStatus(), AccountSyncStatus::synced());
    EXPECT_EQ(UserDefaults::standard().string(QStringLiteral("defaultVoice")),
              QStringLiteral("openai:shimmer"));
    // One fetch only, carrying the stored email as its JSON body.
    ASSERT_EQ(web.requests().size(), 1);
    EXPECT_EQ(web.requests().first().body, "{\"email\":\"reader@example.com\"}");
}

TEST_F(LaunchTest, SettingsWindowExistsHiddenAndBecomesResizable) {
    completeOnboarding();
    probe->trusted = true;
    LogCapture log;
    LectoriaApp app;
    ASSERT_NE(app.settingsWindow(), nullptr);
    EXPECT_TRUE(app.settingsWindow()->windowTitle().contains(QStringLiteral("Settings")));
    // An empty request is answered at once, with an empty string meaning no refusal.
    const QFuture<QString> refusal = app.launch({});
    ASSERT_TRUE(refusal.isFinished());
    EXPECT_TRUE(refusal.result().isEmpty());
    EXPECT_EQ(&app.appState(), &AppState::shared());

    // Resizing happens later, so the window's bounds are read only after its log line.
    ASSERT_TRUE(waitUntil(
        [&] { return log.hasConsoleLine(QStringLiteral("✅ Settings window made resizable")); }));
    EXPECT_FALSE(app.settingsWindow()->isVisible());
    // With a range of 650×550 to 1200×900, and the window left hidden at launch.
    EXPECT_EQ(app.settingsWindow()->minimumSize(), QSize(650, 550));
    EXPECT_EQ(app.settingsWindow()->maximumSize(), QSize(1200, 900));
}

TEST_F(LaunchTest, CommandLineTextIsHandedToTheEntryAfterLaunch) {
    completeOnboarding();
    probe->trusted = true;
    setEnv("OPENAI_API_KEY", "test-key");
    LectoriaApp app;
    QStringList started;
    LaunchRequest request;
    request.action = LaunchRequest::Action::readSummary;
    request.text = "Summarise me";
    // Gives "(no answer)" when the future never finishes, so a hang fails the comparison instead
    // of blocking.
    const auto refusalOf = [](QFuture<QString> refusal) {
        waitUntil([&] { return refusal.isFinished(); });
        return refusal.isFinished() ? refusal.result() : QStringLiteral("(no answer)");
    };
    // Records each pipeline start, to show the request's text reached the summary entry unchanged.
    QObject::connect(&ServicesProvider::shared(), &ServicesProvider::pipelineStarted,
                     [&](ServicesProvider::Pipeline pipeline, const QString& text) {
                         EXPECT_EQ(pipeline, ServicesProvider::Pipeline::readSummary);
                         started << text;
                     });
    EXPECT_EQ(refusalOf(app.launch(request)), QString());
    ASSERT_TRUE(waitUntil([&] { return !started.isEmpty(); }));
    EXPECT_EQ(started, QStringList{QStringLiteral("Summarise me")});

    // Empty text is refused with "No text selected", here by a second app object.
    request.text = "";
    EXPECT_EQ(refusalOf(LectoriaApp().launch(request)), QStringLiteral("No text selected"));
}

TEST_F(LaunchTest, ActivateShowsTheOnboardingOrThePopover) {
    probe->trusted = true;
    AppDelegate delegate(shortDelays());
    // No onboarding flags are stored, so the launch opens the onboarding window.
    delegate.applicationDidFinishLaunching(); // fresh: onboarding open
    ASSERT_NE(OnboardingWindow::window(), nullptr);
    // Activation leaves the popover shut while onboarding is open; once the window is closed it
    // shows the popover.
    delegate.activate();
    EXPECT_FALSE(delegate.statusBarController()->isPopoverShown());

    OnboardingWindow::window()->close();
    delegate.activate();
    EXPECT_TRUE(delegate.statusBarController()->isPopoverShown());
}

TEST_F(LaunchTest, TerminationStopsPlaybackWithoutClosingThePlayer) {
    AppState& state = AppState::shared();
    // Playback goes to a fake engine, whose load the test completes by hand.
    FakeAudioEngine& engine = FakeAudioEngine::installInSharedPlayer();
    AudioPlayerManager::shared().play(
        {QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3")});
    // Completes the load with a length of 3.0, which starts playing and shows the floating player.
    engine.completeLoad(3.0);
    ASSERT_TRUE(waitUntil([&] { return state.showFloatingPlayer(); }));
    ASSERT_TRUE(state.isPlaying());
    AppDelegate delegate(shortDelays());
    // Playback is stopped before applicationWillTerminate returns.
    delegate.applicationWillTerminate();
    EXPECT_FALSE(state.isPlaying());
    // Even after posted work has run, the floating player stays shown.
    ASSERT_TRUE(waitForPostedWork());
    EXPECT_TRUE(state.showFloatingPlayer());
}

// Quitting ends every run in progress, whatever it is waiting for, and
// what was paid for is still recorded. It waits for no answer: a request
// still on its way is dropped with the services at exit.
TEST_F(LaunchTest, QuittingEndsEveryRun) {
    FakeHttpServer server;
    setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
    setEnv("OPENAI_API_KEY", "test-key");
    FakeAudioEngine::installInSharedPlayer();
    // The first chunk of the long read is answered; everything else waits.
    const QByteArray mp3 = speech::readFile(speech::fixturePath("chunk1.mp3"));
    // Speech input that starts with 'A' (the first chunk) is answered at once; every other speech
    // request is held open.
    server.on("POST", "/v1/audio/speech", [mp3](const RecordedRequest& request) {
        FakeResponse answer = FakeResponse::bytes(200, mp3, "audio/mpeg");
        return request.json().object().value("input").toString().startsWith('A') ? answer
                                                                                 : answer.held();
    });
    // Chat requests, for the title and the summary, are held and never answered.
    server.on("POST", "/v1/chat/completions", FakeResponse::json(200, "{}").held());
    // 6001 characters: 2999 'A's and ". ", then 2999 'B's and ".". The first chunk is the 'A's and
    // their full stop, 3000 characters.
    const QString longText = QString(2999, 'A') + QStringLiteral(". ") + QString(2999, 'B') + u'.';
    LogCapture log;
    ServicesProvider& provider = ServicesProvider::shared();
    // One long read and one summary, both in progress when termination comes.
    const QFuture<void> runs[] = {
        provider.processReadAloud(longText).finished(),
        provider.processReadSummary(QStringLiteral("Summarise me.")).finished()};
    // The long read's second chunk and title, the summary; the first chunk
    // is in.
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 3; }));
    // The first chunk is paid for and cached, and the second chunk's request has been sent.
    ASSERT_TRUE(waitUntil([&] {
        return log.hasConsoleLine("💾 Cached chunk 1/2") &&
               speech::requestsSent(log, "/audio/speech") == 2;
    }));

    AppDelegate delegate(shortDelays());
    // A fresh delegate is enough: termination reaches runs started through the shared services.
    delegate.applicationWillTerminate();
    for (const QFuture<void>& run : runs) {
        EXPECT_TRUE(waitUntil([&] { return run.isFinished(); })) << "a run goes on";
    }
    EXPECT_EQ(GenerationPipeline::shared().runsInProgress(), 0);
    EXPECT_FALSE(AppState::shared().isProcessing());
    const QList<TTSUsageLog> usage = UsageTrackingService::shared().exportUsageData();
    // Only the answered chunk is recorded, with its 3000 characters; nothing is recorded for held
    // requests.
    ASSERT_EQ(usage.size(), 1) << "the paid chunk is not recorded";
    EXPECT_EQ(usage.first().characterCount, 3000);
    // Counts the held requests that are for speech, leaving out the chat ones.
    const auto speechHeld = [&] {
        const QList<RecordedRequest> held = server.heldRequests();
        return std::count_if(held.cbegin(), held.cend(), [](const RecordedRequest& request) {
            return request.path.endsWith("/audio/speech");
        });
    };
    // Termination has not closed the held second chunk; it is still open at this point.
    EXPECT_EQ(speechHeld(), 1) << "the chunk on its way was closed before the exit";
    // Destroying the services drops the open request, which the server then sees closed.
    Singletons::destroyAll();
    EXPECT_TRUE(waitUntil([&] { return speechHeld() == 0; })) << "still open after the exit";
}
