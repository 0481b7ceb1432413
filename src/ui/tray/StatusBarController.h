#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>

#include <memory>
#include <optional>

class MenuBarPopover;
class QSystemTrayIcon;

// Lectoria's icon in the system tray and the popover it opens. A click on
// the icon toggles the popover; a click elsewhere closes it. Created once at
// launch. GUI thread only.
class StatusBarController : public QObject {
    Q_OBJECT
public:
    // Every icon is shown at this size (in device-independent pixels).
    inline static constexpr int iconSize = 18;

    StatusBarController();
    ~StatusBarController() override;

    void setupStatusBar();
    void setupPopover();
    void togglePopover();
    // Shows the popover unless it is already shown.
    void showPopover();

    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    MenuBarPopover* popover() const { return m_popover.get(); }
    bool isPopoverShown() const;
    // The icon's rectangle on the screen; empty when the tray does not say.
    QRect iconGeometry() const;

    // The folder of the plain icon files: "icons" in the resource folder.
    static QString iconFolder();
    // Our own drawing of a waveform in a circle, for when no icon file loads.
    static QIcon fallbackSymbol();

private:
    std::optional<QIcon> loadCustomMenuBarIcon();
    void presentPopover();

    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    std::unique_ptr<MenuBarPopover> m_popover;
    QPoint m_cursorAtActivation;
};
