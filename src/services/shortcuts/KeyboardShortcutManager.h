#pragma once

#include "models/KeyboardShortcut.h"

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class Clock;
class HotKeyRegistry;
class Singletons;

// The process-wide hot-key manager. Creating it registers a desktop-wide hot
// key for every action (the stored shortcut, else the default), registers
// them again whenever keyboardShortcutsChanged is posted, and turns each
// press into its action. The actions report to the user through desktop
// notifications (a spoken question asks for its microphone as the player's
// button does). GUI thread only.
//
// The operations that start work of their own return its future, which
// completes once that work is over (tests wait on it; hot keys do not).
class KeyboardShortcutManager : public QObject {
    Q_OBJECT
public:
    using HotKeyID = ::HotKeyID;
    // Asks where to save; the chosen path, or an empty one when cancelled.
    using SaveDialog = std::function<QFuture<QString>(const QString& suggestedFilename)>;
    // The onboarding's spoken welcome message: its file, none when it cannot
    // be had; and the end of the onboarding's shortcut test. WelcomeAudioService
    // unless replaced.
    struct WelcomeAudio {
        std::function<QFuture<std::optional<QUrl>>()> getWelcomeAudio;
        std::function<void()> completeOnboardingTest;
    };

    static KeyboardShortcutManager& shared();
    ~KeyboardShortcutManager() override;

    // The registered actions, in the order they are registered.
    static const QList<HotKeyID>& registrationOrder();
    // The save dialog's suggestion: "<title>.mp3" ("Lectoria Audio.mp3"
    // without a title), the title cleaned as an export's
    // (AudioExportService::cleanFilename), within 255 bytes. The download key
    // names its copy as the export does (AudioExportService::smartFilename).
    static QString audioFilename(const QString& title);

    // Replacements for tests: the clock of the onboarding rule and of the
    // download's name, the save dialog (default:
    // AudioExportService::showSaveDialog), the welcome message, and the bus
    // that silent notifications go to.
    void setClock(Clock& clock);
    void setSaveDialog(SaveDialog dialog);
    void setWelcomeAudio(WelcomeAudio welcomeAudio);

    // The actions whose hot key is registered now.
    QList<HotKeyID> hotKeys() const { return m_hotKeys; }
    // Why the action's hot key could not be registered at the last
    // registration (a HotKeyRegistry status); none when it was, or was not
    // tried (cleared, suspended).
    std::optional<int> registrationFailure(HotKeyID id) const;

    // Registers every action's hot key: the stored shortcut, else the
    // default; none for a cleared action, none while suspended.
    void registerCustomHotKeys();
    // While suspended (a shortcut is being recorded) no hot key is grabbed,
    // so every combination reaches the recording field.
    void setSuspended(bool suspended);
    bool isSuspended() const { return m_suspended; }
    void unregisterAllHotKeys();
    void registerHotKey(HotKeyID id, quint32 keyCode, quint32 modifiers);
    void handleHotKey(HotKeyID id);
    void shortcutsChanged();

    // The actions.
    QFuture<void> handleReadAloud();
    QFuture<void> performReadAloud();
    void handleOnboardingAudioReplay();
    QFuture<void> handleReadSummary();
    QFuture<void> handleGeneratePodcast();
    QFuture<void> handleDownloadAudio();
    QFuture<void> handleSaveAudio();
    QFuture<void> handleSummarizeText();
    // The spoken question about what plays, as the player's question button
    // asks it; with nothing to ask about, says so.
    void handleAskQuestion();
    void handleOpenLibrary();
    void adjustSpeed(bool increase);
    void adjustSpeedFaster(bool increase);
    // A silent notification, and one with the default sound titled
    // "Lectoria"; both are sent after the current GUI work.
    void showNotification(const QString& title, const QString& message);
    void showError(const QString& message);

private:
    friend class Singletons;
    KeyboardShortcutManager();

    // Runs `work` after the current GUI work, like a task of its own.
    QFuture<void> startTask(std::function<QFuture<void>()> work);
    QFuture<void> runOnboardingTest();
    // Captures the selection, then hands it to `pipeline`.
    QFuture<void> captureThen(const QString& purpose,
                              std::function<QFuture<void>(const QString&)> pipeline);
    void stepSpeed(int steps);
    void notify(const QString& title, const QString& message, bool withSound);
    // Audio is loaded and has a length; otherwise shows `missing`.
    std::optional<QUrl> currentAudio(const QString& missing);

    QPointer<HotKeyRegistry> m_registry;
    QList<HotKeyID> m_hotKeys;
    QHash<HotKeyID, int> m_failures;
    Clock* m_clock;
    SaveDialog m_saveDialog;
    WelcomeAudio m_welcomeAudio;
    bool m_suspended = false;
};
