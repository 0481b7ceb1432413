#pragma once

#include "models/ValueTypes.h"

#include <QPalette>

#include <functional>
#include <optional>

class QWidget;

// The colours of Lectoria's windows for AppState's appearance mode: Light
// and Dark draw with fixed palettes; System takes the desktop's preference
// (DesktopColorScheme) where it states one, else Qt's own palette. The
// popover, the floating player, the settings and onboarding windows all
// follow it.
namespace Appearance {

// The scheme drawn for `mode` now: light or dark, none for Qt's palette.
std::optional<AppearanceMode> scheme(AppearanceMode mode);
// The palette of a scheme; for none, Qt's own.
QPalette palette(std::optional<AppearanceMode> scheme);

// Gives `widget`, and the application with it (for menus, drop-downs and
// dialogs), the palette of AppState's mode now and whenever the mode or the
// desktop's preference changes; `changed` (if any) runs after each
// application, with the scheme applied.
void follow(QWidget* widget,
            std::function<void(std::optional<AppearanceMode> scheme)> changed = {});

} // namespace Appearance
