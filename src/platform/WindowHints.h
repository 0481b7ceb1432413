#pragma once

#include <QRect>

class QWindow;

// What the window manager is told about, or asked of, one of our windows.
// Without a window system that answers, each does nothing (or knows nothing).
namespace WindowHints {

// Where the window really is on the screen. Windows that another client has
// reparented (a tray icon embedded in its tray) report positions relative to
// that parent; this asks the window system instead. Empty when unknown.
QRect screenGeometry(QWindow* window);

// Keeps the window off the taskbar and pager, or puts it back.
void setSkipTaskbar(QWindow* window, bool skip);

// Shows the window on every workspace, or not.
void setSticky(QWindow* window, bool sticky);

} // namespace WindowHints
