/*
 * Maps each settings tab to a new instance of that tab's view.
 */
#include "ui/settings/SettingsPages.h"

#include "ui/settings/account/AccountSettingsView.h"
#include "ui/settings/general/GeneralSettingsView.h"
#include "ui/settings/library/LibraryView.h"
#include "ui/settings/library/PodcastsView.h"
#include "ui/settings/shortcuts/ShortcutsSettingsView.h"
#include "ui/settings/usage/DashboardView.h"
#include "ui/settings/usage/UsageView.h"
#include "ui/settings/voices/VoiceSettingsView.h"

QWidget* makeSettingsPage(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return new GeneralSettingsView;
    case SettingsTab::voices:
        return new VoiceSettingsView;
    case SettingsTab::dashboard:
        return new DashboardView;
    case SettingsTab::usage:
        return new UsageView;
    case SettingsTab::library:
        return new LibraryView;
    case SettingsTab::podcasts:
        return new PodcastsView;
    case SettingsTab::shortcuts:
        return new ShortcutsSettingsView;
    case SettingsTab::account:
        return new AccountSettingsView;
    }
    // Reached only for a value outside the listed tabs; the caller then gets a null page.
    return nullptr;
}
