#pragma once

#include <QObject>

#include <memory>

class FloatingPlayerWindowController;
class KeyboardShortcutManager;
class ServicesProvider;
class StatusBarController;

// Runs the start-up: repairs an inconsistent first-launch state, creates the
// long-lived controllers, chooses how present the application is, checks
// permissions, opens the onboarding on a first or unfinished launch and
// syncs the linked account. At the end it stops playback.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Delays {
        int settingsWindowMs = 500;
        int permissionRecheckMs = 1000;
        int accessibilityAlertMs = 500;
        // After the tray icon is up: the first read's preparations.
        int warmStartMs = 1000;
    };

    AppDelegate();
    explicit AppDelegate(Delays delays);
    ~AppDelegate() override;

    // The delegate of this process, while it exists.
    static AppDelegate* current();

    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    // Brings Lectoria forward when it is started again without a request.
    void activate();

    // Set once during launch; they live as long as the process.
    StatusBarController* statusBarController() const { return m_statusBarController.get(); }
    ServicesProvider* servicesProvider() const { return m_servicesProvider; }
    KeyboardShortcutManager* keyboardManager() const { return m_keyboardManager; }
    FloatingPlayerWindowController* floatingPlayerController() const {
        return m_floatingPlayerController;
    }

private:
    void clearCacheIfNeeded();
    void makeSettingsWindowResizable();
    void checkPermissions();
    void checkFirstLaunch();
    void syncAccountOnLaunch();
    void warmUpOnceShown();
    // Writes or removes the autostart entry as Preferences::autoStartOnLogin says.
    void matchLaunchAtLogin();

    Delays m_delays;
    std::unique_ptr<StatusBarController> m_statusBarController;
    ServicesProvider* m_servicesProvider = nullptr;
    KeyboardShortcutManager* m_keyboardManager = nullptr;
    FloatingPlayerWindowController* m_floatingPlayerController = nullptr;
};
