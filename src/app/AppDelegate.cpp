/*
 * Drives the launch and the quit of the application. At launch it removes leftovers of a killed
 * run, repairs an inconsistent first-launch state, and creates the long-lived controllers. It then
 * chooses between the accessory and regular presence, checks permissions on later timers, shows
 * the onboarding when it is unfinished, and syncs the linked account. Delayed steps are posted to
 * the main thread with this object as context, with their lengths taken from Delays. At quit it
 * stops playback, ends runs and records all paid speech, in that order.
 */
#include "app/AppDelegate.h"

#include "core/Log.h"
#include "core/MainThread.h"
#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/Autostart.h"
#include "platform/Preferences.h"
#include "platform/UserDefaults.h"
#include "services/account/AccountSyncService.h"
#include "services/library/PodcastManager.h"
#include "services/library/PodcastStorageService.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/pipeline/PermissionManager.h"
#include "services/pipeline/ServicesProvider.h"
#include "services/pipeline/WarmStart.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/usage/UsageTrackingService.h"
#include "ui/desktop/ActivationPolicy.h"
#include "ui/onboarding/OnboardingWindow.h"
#include "ui/player/FloatingPlayerWindowController.h"
#include "ui/tray/StatusBarController.h"

#include <QApplication>
#include <QWidget>

namespace {

// Each constructor sets this, and a destructor clears it only if it still points to its own
// object. If a second delegate was made, destroying the first leaves the pointer on the second.
AppDelegate* currentDelegate = nullptr;

// Logs the two launch flags at debug level, after the state has been judged or repaired.
void logFlags() {
    const Preferences& preferences = Preferences::shared();
    Log::debug(Log::Area::app, QStringLiteral("   onboardingCompleted = ") +
                                   Log::flag(preferences.onboardingCompleted()));
    Log::debug(Log::Area::app, QStringLiteral("   hasLaunchedBefore = ") +
                                   Log::flag(preferences.hasLaunchedBefore()));
}

} // namespace

AppDelegate::AppDelegate()
    : AppDelegate(Delays()) {}

AppDelegate::AppDelegate(Delays delays)
    : m_delays(delays) {
    currentDelegate = this;
}

AppDelegate::~AppDelegate() {
    if (currentDelegate == this) {
        currentDelegate = nullptr;
    }
}

AppDelegate* AppDelegate::current() {
    return currentDelegate;
}

void AppDelegate::applicationDidFinishLaunching() {
    // Speech files of a run that was killed: nobody will remove them else.
    // Podcasts waiting there to be saved stay, and are picked up now.
    AppPaths::clearTemporary(PodcastStorageService::keptInTemporary());
    PodcastManager::shared();
    // What a killed process was paid for and did not record is recorded now.
    UsageTrackingService::recordLeftPaidSpeech();
    // Runs before onboardingCompleted is read below, so every later decision reads the repaired
    // preferences.
    clearCacheIfNeeded();
    makeSettingsWindowResizable();

    m_servicesProvider = &ServicesProvider::shared();
    // Activation requests from the provider end in activate(), which raises the onboarding or
    // opens the tray popover.
    connect(m_servicesProvider, &ServicesProvider::activationRequested, this,
            &AppDelegate::activate);
    Log::info(Log::Area::app, QStringLiteral("✅ Services initialized"));

    m_keyboardManager = &KeyboardShortcutManager::shared();
    Log::info(Log::Area::app,
              QStringLiteral("✅ Keyboard shortcuts registered (safe - no permission checks)"));

    m_floatingPlayerController = &FloatingPlayerWindowController::shared();
    Log::info(Log::Area::app, QStringLiteral("✅ Floating player initialized"));

    Log::system(QStringLiteral("🚀 LectoriaApp: About to initialize StatusBarController..."));
    // The status bar controller is owned here; the other controllers are shared instances held
    // only by pointer.
    m_statusBarController = std::make_unique<StatusBarController>();
    m_statusBarController->setupStatusBar();
    Log::system(QStringLiteral("✅ LectoriaApp: StatusBarController initialized"));

    const bool onboardingCompleted = Preferences::shared().onboardingCompleted();
    Log::system(QStringLiteral("🔍 onboardingCompleted = ") + Log::flag(onboardingCompleted) +
                QStringLiteral(", hasLaunchedBefore = ") +
                Log::flag(Preferences::shared().hasLaunchedBefore()));
    // After onboarding, the app is menu bar only, and permissions are checked and polled.
    // Otherwise the regular policy lets the onboarding window come forward, and permissions are
    // left to it.
    if (onboardingCompleted) {
        ActivationPolicy::set(ActivationPolicy::Policy::accessory);
        Log::system(QStringLiteral("✅ LectoriaApp: Activation policy set to accessory (menu bar "
                                   "only)"));
        checkPermissions();
        PermissionManager::shared().startPolling();
        Log::info(Log::Area::app, QStringLiteral("ℹ️ Keyboard shortcuts already active"));
    } else {
        ActivationPolicy::set(ActivationPolicy::Policy::regular);
        Log::system(QStringLiteral(
            "✅ LectoriaApp: Activation policy set to regular (onboarding not completed)"));
        Log::info(Log::Area::app,
                  QStringLiteral(
                      "ℹ️ Skipping permission checks - onboarding will handle permissions"));
    }

    // Runs on both paths. checkFirstLaunch returns at once when onboarding is completed, and
    // syncAccountOnLaunch returns at once when it is not.
    checkFirstLaunch();
    syncAccountOnLaunch();
    warmUpOnceShown();
    matchLaunchAtLogin();
}

void AppDelegate::matchLaunchAtLogin() {
    // The entry names the command of the running installation, which may
    // have moved since, or be an older one's.
    const bool wanted = Preferences::shared().autoStartOnLogin();
    // Nothing happens only when autostart is neither wanted nor present. When it is wanted, the
    // entry is written again even if it already exists.
    if (!wanted && !Autostart::isEnabled()) {
        return;
    }
    QString error;
    if (!Autostart::setEnabled(wanted, &error)) {
        // A failure is only logged; launch is not stopped by it.
        Log::error(Log::Area::app, QStringLiteral("❌ Failed to update launch at login: ") + error);
    }
}

void AppDelegate::applicationWillTerminate() {
    AudioPlayerManager::shared().stop(false);
    // Quitting ends every run; what the service answered is kept and
    // recorded now, whatever is still on its way.
    GenerationPipeline::shared().endRuns();
    // Called after endRuns, so what the ended runs had been answered is recorded as well.
    UsageTrackingService::shared().recordAllPaid();
}

void AppDelegate::activate() {
    // A visible onboarding window takes precedence over the popover. Before launch has made the
    // status bar, nothing is shown.
    if (QWidget* onboarding = OnboardingWindow::window(); onboarding && onboarding->isVisible()) {
        onboarding->raise();
        onboarding->activateWindow();
        return;
    }
    if (m_statusBarController) {
        m_statusBarController->showPopover();
    }
}

void AppDelegate::clearCacheIfNeeded() {
    Preferences& preferences = Preferences::shared();
    // With no launch state stored, this is treated as a fresh install and nothing is checked.
    if (!preferences.holdsLaunchState()) {
        Log::info(Log::Area::app, QStringLiteral("ℹ️ No Lectoria data found - fresh install"));
        return;
    }
    // The only combination repaired: onboardingCompleted true while hasLaunchedBefore is false. It
    // removes the launch-state keys that clearLaunchState returns and logs each one.
    if (preferences.onboardingCompleted() && !preferences.hasLaunchedBefore()) {
        Log::warning(Log::Area::app, QStringLiteral("⚠️ CORRUPTED STATE DETECTED:"));
        Log::debug(Log::Area::app, QStringLiteral("   onboardingCompleted = true"));
        Log::debug(Log::Area::app, QStringLiteral("   hasLaunchedBefore = false"));
        Log::info(Log::Area::app,
                  QStringLiteral("🧹 Clearing ALL UserDefaults to reset app state..."));
        // The device identifier and every other key stay.
        for (const QString& key : preferences.clearLaunchState()) {
            Log::debug(Log::Area::app, QStringLiteral("   🗑️ Removed: ") + key);
        }
        // Synchronized right after the removal, so the cleared state is stored before launch
        // continues.
        UserDefaults::standard().synchronize();
        Log::info(Log::Area::app,
                  QStringLiteral("✅ UserDefaults cleared successfully - fresh start"));
        Log::debug(Log::Area::app, QStringLiteral("🔍 Verification after clearing:"));
        logFlags();
        return;
    }
    Log::debug(Log::Area::app, QStringLiteral("✅ UserDefaults state is valid:"));
    logFlags();
}

void AppDelegate::makeSettingsWindowResizable() {
    // Waits settingsWindowMs (500 ms by default) so the window can exist. Only the first top-level
    // widget with "Settings" in its title or object name gets the 650×550 to 1200×900 limits. If
    // none exists by then, nothing changes and it is not retried.
    MainThread::postAfter(m_delays.settingsWindowMs, this, [] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->windowTitle().contains(QLatin1String("Settings")) ||
                window->objectName().contains(QLatin1String("Settings"))) {
                window->setMinimumSize(650, 550);
                window->setMaximumSize(1200, 900);
                Log::debug(Log::Area::app, QStringLiteral("✅ Settings window made resizable"));
                return;
            }
        }
    });
}

void AppDelegate::checkPermissions() {
    Log::debug(Log::Area::app, QStringLiteral("🔐 Checking permissions..."));
    PermissionManager& permissions = PermissionManager::shared();
    // The microphone is looked for by the question flow, when it is needed.
    permissions.checkAccessibilityPermission();
    permissions.checkSpeechRecognitionPermission();

    // Rechecks after permissionRecheckMs (1000 ms by default), and is skipped entirely before the
    // first launch has been recorded.
    MainThread::postAfter(m_delays.permissionRecheckMs, this, [this] {
        if (!Preferences::shared().hasLaunchedBefore()) {
            Log::info(Log::Area::app,
                      QStringLiteral("ℹ️ First launch - onboarding will handle permissions"));
            return;
        }
        PermissionManager& permissions = PermissionManager::shared();
        permissions.checkAccessibilityPermission();
        permissions.checkSpeechRecognitionPermission();
        // The checks above land later; this reads the earlier ones.
        if (permissions.accessibilityGranted()) {
            Log::info(Log::Area::app, QStringLiteral("✅ Accessibility permission granted"));
            // Microphone and speech recognition only choose the log line; without them the method
            // still returns here.
            Log::info(Log::Area::app,
                      permissions.microphoneGranted() && permissions.speechRecognitionGranted()
                          ? QStringLiteral("✅ Q&A permissions granted")
                          : QStringLiteral("ℹ️ Q&A permissions not granted (optional)"));
            return;
        }
        Log::warning(Log::Area::app,
                     QStringLiteral("⚠️ Accessibility permission missing - will show alert"));
        // With default delays the alert comes 1500 ms after checkPermissions, and only if
        // accessibility is still missing then. The empty callback ignores how the alert ends.
        MainThread::postAfter(m_delays.accessibilityAlertMs, this, [] {
            PermissionManager& permissions = PermissionManager::shared();
            if (!permissions.accessibilityGranted()) {
                permissions.showAccessibilityAlert([] {});
            }
        });
    });
}

void AppDelegate::checkFirstLaunch() {
    Preferences& preferences = Preferences::shared();
    const bool completed = preferences.onboardingCompleted();
    Log::system(QStringLiteral("🔍 Onboarding status: completed=") + Log::flag(completed) +
                QStringLiteral(", hasLaunchedBefore=") +
                Log::flag(preferences.hasLaunchedBefore()));
    if (completed) {
        Log::system(QStringLiteral("✅ Onboarding already completed - skipping"));
        return;
    }
    Log::system(QStringLiteral("📋 Showing onboarding (first launch or incomplete onboarding)"));
    Log::info(Log::Area::app, QStringLiteral("🧹 Clearing stale data from UserDefaults..."));
    // Cleared before the window opens, so an unfinished onboarding starts over from its first
    // step.
    preferences.clearOnboardingFlags();
    Log::info(Log::Area::app, QStringLiteral("✅ Stale data cleared - fresh start for onboarding"));
    OnboardingWindow::show();
}

void AppDelegate::warmUpOnceShown() {
    // Launch goes on at once; the work runs on other threads, except for
    // making the speech client, which belongs to this one.
    MainThread::postAfter(m_delays.warmStartMs, this, [] { (void)WarmStart::run(); });
}

void AppDelegate::syncAccountOnLaunch() {
    if (!Preferences::shared().onboardingCompleted()) {
        Log::info(Log::Area::app,
                  QStringLiteral("ℹ️ Skipping account sync - onboarding not completed yet"));
        return;
    }
    // Launch goes on at once; the sync reports through AppState.
    MainThread::post(this, [] {
        const std::optional<QString> email = AppState::shared().userEmail();
        // No sync is started when there is no email or an empty one.
        if (!email || email->isEmpty()) {
            Log::info(Log::Area::app,
                      QStringLiteral("ℹ️ No account linked - skipping sync on launch"));
            return;
        }
        Log::info(Log::Area::app, QStringLiteral("🔄 Syncing account data for ") + *email +
                                      QStringLiteral(" on app launch..."));
        AccountSyncService::shared().syncAccountData(*email);
    });
}
