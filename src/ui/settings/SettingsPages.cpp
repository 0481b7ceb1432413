#include "ui/settings/SettingsPages.h"

#include "ui/settings/AccountSettingsView.h"
#include "ui/settings/GeneralSettingsView.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/ShortcutsSettingsView.h"
#include "ui/settings/VoiceSettingsView.h"

#include <QLabel>

namespace {

// A tab whose page is not built yet: its name, centred.
QWidget* placeholder(SettingsTab tab) {
    auto* page = new QLabel(SettingsView::title(tab));
    page->setAlignment(Qt::AlignCenter);
    return page;
}

} // namespace

QWidget* makeSettingsPage(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return new GeneralSettingsView;
    case SettingsTab::voices:
        return new VoiceSettingsView;
    case SettingsTab::dashboard:
    case SettingsTab::usage:
    case SettingsTab::library:
    case SettingsTab::podcasts:
        return placeholder(tab);
    case SettingsTab::shortcuts:
        return new ShortcutsSettingsView;
    case SettingsTab::account:
        return new AccountSettingsView;
    }
    return placeholder(tab);
}
