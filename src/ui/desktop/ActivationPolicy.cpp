/*
 * Keeps the desktop policy in a singleton. In accessory mode the singleton is an application-wide
 * event filter that marks each taskbar-eligible window to skip the taskbar as it is shown, and
 * set() also re-marks the windows already visible, in either direction.
 */
#include "ui/desktop/ActivationPolicy.h"

#include "core/Singletons.h"
#include "platform/WindowHints.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>
#include <QWindow>

namespace {

bool isTaskbarWindow(const QWidget* widget) {
    // Popups and tool windows never reach the taskbar anyway.
    const Qt::WindowType type = widget->windowType();
    return widget->isWindow() && type != Qt::Popup && type != Qt::ToolTip && type != Qt::Tool;
}

} // namespace

ActivationPolicy& ActivationPolicy::shared() {
    return Singletons::get<ActivationPolicy>();
}

void ActivationPolicy::set(Policy policy) {
    ActivationPolicy& self = shared();
    self.m_policy = policy;
    const bool accessory = policy == Policy::accessory;
    // m_filtering ensures the filter is installed at most once and removed only when it is
    // installed.
    if (accessory && !self.m_filtering) {
        qApp->installEventFilter(&self);
        self.m_filtering = true;
    } else if (!accessory && self.m_filtering) {
        qApp->removeEventFilter(&self);
        self.m_filtering = false;
    }
    // Windows shown later are marked by the filter. The visible ones are set here, which also
    // clears the hint on a return to regular.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && isTaskbarWindow(widget)) {
            WindowHints::setSkipTaskbar(widget->windowHandle(), accessory);
        }
    }
}

ActivationPolicy::Policy ActivationPolicy::current() {
    return shared().m_policy;
}

bool ActivationPolicy::eventFilter(QObject* watched, QEvent* event) {
    // The Show event comes after the native window exists and before it is
    // mapped: the moment to mark it.
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (isTaskbarWindow(widget)) {
            WindowHints::setSkipTaskbar(widget->windowHandle(), true);
        }
    }
    // Returning false passes every event on to its target; the filter only watches.
    return false;
}
