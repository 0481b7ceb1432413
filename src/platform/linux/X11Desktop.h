#pragma once

#include <QStringList>
#include <QtGlobal>

#include <initializer_list>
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

// The client window (the one with a class, a program's top level) that has
// the keyboard focus; none (0) when there is none.
quint32 focusedWindow();
// WM_CLASS (instance, class) of a window; empty when it has none or is gone.
QStringList windowClass(quint32 window);

// The process of the client a window belongs to, as the X server knows it
// (X-Resource: the server knows the process of every client connected from
// this computer, whatever its windows say of themselves). Absent for a
// client of another computer. Where the server cannot tell (no X-Resource,
// or process ids of another namespace than ours), the window's _NET_WM_PID
// where its WM_CLIENT_MACHINE names this computer.
std::optional<qint64> windowProcess(quint32 window);

// Ends a keyboard grab of ours (a hot key still held) and releases every
// modifier the server reports down, so a synthetic key arrives unmodified.
void releaseHeldModifiers();

// Presses or releases the key that produces `keysym` through XTEST.
bool fakeKey(quint32 keysym, bool press);

// What pressKeysInto() did.
enum class Pressed { yes, focusMoved, failed };
// Releases held modifiers, then presses the keys of `keysyms` in order, only
// while `window` (focusedWindow()) still has the focus: the look and the
// presses are one step of the server's, no other client's request between
// them, so no focus change can slip in.
Pressed pressKeysInto(quint32 window, std::initializer_list<quint32> keysyms);

} // namespace X11Desktop
