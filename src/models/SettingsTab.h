/*
 * Declares the settings-window tabs and lists all eight in EnumCases<SettingsTab>::all, in the
 * enum's declared order, so code can step through every tab.
 */
#pragma once

#include "core/coding/EnumCases.h"

#include <QString>

#include <array>

// The tabs of the settings window, in their order there.
enum class SettingsTab { dashboard, usage, general, voices, library, podcasts, shortcuts, account };

template <> struct EnumCases<SettingsTab> {
    static constexpr std::array all{SettingsTab::dashboard, SettingsTab::usage,
                                    SettingsTab::general,   SettingsTab::voices,
                                    SettingsTab::library,   SettingsTab::podcasts,
                                    SettingsTab::shortcuts, SettingsTab::account};
};
