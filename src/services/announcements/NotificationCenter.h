#pragma once

#include "models/SettingsTab.h"

#include <QObject>

// In-process announcements that cross subsystems. Senders emit the signal
// through post…(); whoever cares connects to it. A request with no receiver
// connected is lost. GUI thread only.
class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter& defaultCenter();

    void postSwitchSettingsTab(SettingsTab tab) { emit switchSettingsTab(tab); }
    void postOpenSettings(SettingsTab tab) { emit openSettingsRequested(tab); }
    void postKeyboardShortcutsChanged() { emit keyboardShortcutsChanged(); }
    void postOnboardingShortcutTestCompleted() { emit onboardingShortcutTestCompleted(); }

signals:
    // Bring this tab of the settings window to the front.
    void switchSettingsTab(SettingsTab tab);
    // Open the settings window (made if need be) in front, on this tab.
    void openSettingsRequested(SettingsTab tab);
    // The stored shortcuts changed: register them again.
    void keyboardShortcutsChanged();
    // The user pressed the read-aloud shortcut while the onboarding waited for it.
    void onboardingShortcutTestCompleted();

private:
    friend class Singletons;
    NotificationCenter() = default;
};
