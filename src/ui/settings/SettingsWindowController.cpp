/*
 * Makes the settings window on first use and brings it forward on request. The constructor routes
 * each open request from the notification centre to open. open makes the window, installs a close
 * filter on the first call, posts the wanted tab, switches the activation policy to regular, then
 * centres and shows the window. Each close schedules a return to the accessory policy after
 * restoreDelayMs, unless the window is visible again by then.
 */
#include "ui/settings/SettingsWindowController.h"

#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "services/announcements/NotificationCenter.h"
#include "ui/desktop/ActivationPolicy.h"
#include "ui/settings/SettingsView.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

// Singletons may call the private constructor because it is a friend.
SettingsWindowController& SettingsWindowController::shared() {
    return Singletons::get<SettingsWindowController>();
}

SettingsWindowController::SettingsWindowController() {
    // Requests from outside the window (the "Open Library" shortcut).
    connect(&NotificationCenter::defaultCenter(), &NotificationCenter::openSettingsRequested, this,
            [this](SettingsTab tab) { open(tab); });
}

SettingsWindowController::~SettingsWindowController() = default;

// Only the first call makes the window. m_view is looked up among its children, so it stays null
// if makeWindow puts no SettingsView inside.
QWidget* SettingsWindowController::ensureWindow() {
    if (!m_window) {
        m_window = SettingsView::makeWindow();
        m_view = m_window->findChild<SettingsView*>();
    }
    return m_window.get();
}

void SettingsWindowController::open(std::optional<SettingsTab> tab) {
    Log::info(Log::Area::settings, QStringLiteral("🔍 Triggering Settings window..."));
    ensureWindow();
    // The filter is installed on the first open only.
    if (!m_watchingClose) {
        m_window->installEventFilter(this);
        m_watchingClose = true;
    }
    // The tab is posted as a notification, not set on m_view. With no tab, the view keeps the tab
    // it showed last.
    if (tab) {
        NotificationCenter::defaultCenter().postSwitchSettingsTab(*tab);
    }
    // The policy is set before showing, so the window appears while the application is already
    // regular.
    ActivationPolicy::set(ActivationPolicy::Policy::regular);
    Log::info(Log::Area::settings, QStringLiteral("✅ App activated as regular"));
    bringToFront();
    Log::info(Log::Area::settings,
              QStringLiteral("✅ Found Settings window: ") + m_window->windowTitle());
    Log::info(Log::Area::settings, QStringLiteral("✅ Settings window brought to front"));
}

void SettingsWindowController::bringToFront() {
    QWidget* window = m_window.get();
    // screenAt gives null when the cursor is on no screen. The primary screen is the fallback; if
    // that is null too, the window keeps its position.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    // A window never shown still has the default size; it takes its
    // minimum when shown, so centre it at that size.
    window->resize(window->size().expandedTo(window->minimumSize()));
    if (screen) {
        // The frame includes the title bar. For example, a 750 × 650 frame on a 1920 × 1040
        // available area gets its top-left at (585, 195).
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    // Only the minimised bit is cleared, so a maximised or full-screen state survives.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

bool SettingsWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window.get() && event->type() == QEvent::Close) {
        MainThread::postAfter(restoreDelayMs, this, [this] {
            // Opened again meanwhile: it stays a regular application.
            if (m_window && m_window->isVisible()) {
                return;
            }
            ActivationPolicy::set(ActivationPolicy::Policy::accessory);
            Log::info(Log::Area::settings, QStringLiteral("✅ Restored accessory mode"));
        });
    }
    // The event is never swallowed: the base result is returned, so the window still closes.
    return QObject::eventFilter(watched, event);
}
