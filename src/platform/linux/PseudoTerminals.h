#pragma once

#include <QtGlobal>

#include <optional>

// What a process is, read from /proc: whether it is a terminal.
namespace PseudoTerminals {

// Whether the process, or one it started (at any depth), holds the master
// side of a pseudo-terminal: what a terminal emulator holds, whatever it is
// called, and also a terminal's helper (a server it started, an editor's
// terminal pane). Absent when the process cannot be looked into (gone, or
// another user's).
std::optional<bool> heldBy(qint64 pid);

} // namespace PseudoTerminals
