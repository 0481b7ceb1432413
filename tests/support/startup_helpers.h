#pragma once

#include "models/AppState.h"
#include "support/test_helpers.h"
#include "ui/desktop/Appearance.h"
#include "ui/settings/SettingsView.h"

#include <QWidget>

#include <memory>

// The settings window on screen, in an appearance (palette included).
inline std::unique_ptr<QWidget> showSettingsWindow(AppearanceMode mode) {
    // As the application does: the appearance sets the palettes, the test
    // does not.
    AppState::shared().setAppearanceMode(mode);
    std::unique_ptr<QWidget> window = SettingsView::makeWindow();
    window->resize(750, 650);
    window->show();
    waitUntil([&] { return window->isVisible(); });
    return window;
}
