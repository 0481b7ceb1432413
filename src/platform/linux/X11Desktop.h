#pragma once

#include <QStringList>
#include <QtGlobal>

#include <optional>

// The few X11 requests Lectoria makes itself, on Qt's own connection. Every
// function is a harmless no-op (false, empty) when not running on X11.
namespace X11Desktop {

// Keysyms used with fakeKey().
constexpr quint32 keysymControlL = 0xffe3;
constexpr quint32 keysymC = 0x0063;

bool isAvailable();
// The X server offers the XTEST extension, so key presses can be synthesised.
bool hasXTest();

// WM_CLASS (instance, class) of the top-level window that has the keyboard
// focus; empty when there is none or it has no class.
QStringList focusedWindowClass();
// The process of that window, from its _NET_WM_PID, only when its
// WM_CLIENT_MACHINE names this computer.
std::optional<qint64> focusedWindowProcess();

// Ends a keyboard grab of ours (a hot key still held) and releases every
// modifier the server reports down, so a synthetic key arrives unmodified.
void releaseHeldModifiers();

// Presses or releases the key that produces `keysym` through XTEST.
bool fakeKey(quint32 keysym, bool press);

} // namespace X11Desktop
