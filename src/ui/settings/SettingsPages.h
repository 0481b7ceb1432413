#pragma once

#include "models/SettingsTab.h"

class QWidget;

// The page each tab of the settings window shows, made once when the
// window's view is built. The view owns what this returns.
QWidget* makeSettingsPage(SettingsTab tab);
