#pragma once

#include "models/SettingsTab.h"

#include <QObject>

#include <memory>
#include <optional>

class QWidget;
class SettingsView;
class Singletons;

// Brings the settings window forward from the tray popover. The window is
// made hidden on first use and lives to the end. Opening it asks its view
// for a tab, makes Lectoria a regular application (on the taskbar) while the
// window is open, shows, centres, raises and activates it; closing it puts
// Lectoria back in the tray only (accessory) a moment later. GUI thread only.
class SettingsWindowController : public QObject {
    Q_OBJECT
public:
    // Between the window's closing and the return to the accessory policy.
    inline static constexpr int restoreDelayMs = 200;

    static SettingsWindowController& shared();
    ~SettingsWindowController() override;

    // The window; null until it is made.
    QWidget* window() const { return m_window.get(); }
    SettingsView* view() const { return m_view; }
    // The window, made (hidden) if it does not exist yet.
    QWidget* ensureWindow();

    // Shows the window in front, on `tab` when one is given. The window is
    // made before the tab is asked for, so a first request reaches it too.
    void open(std::optional<SettingsTab> tab);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class Singletons;
    SettingsWindowController();

    void bringToFront();

    std::unique_ptr<QWidget> m_window;
    SettingsView* m_view = nullptr;
    bool m_watchingClose = false;
};
