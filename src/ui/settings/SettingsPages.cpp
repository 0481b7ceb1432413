#include "ui/settings/SettingsPages.h"

#include "ui/settings/AccountSettingsView.h"
#include "ui/settings/DashboardView.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/settings/LibraryView.h"
#include "ui/settings/PodcastsView.h"
#include "ui/settings/ShortcutsSettingsView.h"
#include "ui/settings/UsageView.h"
#include "ui/settings/VoiceSettingsView.h"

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
    return nullptr;
}
