#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace X11PrimarySelection {

// The text of the PRIMARY selection, asked of its owner on a connection of
// its own to `display`: it waits for the owner however late it answers, up
// to `answerMs` for each answer (and for each piece of a large one). Blocks:
// call it off the GUI thread. Absent when no program owns the selection, its
// owner refuses text or does not answer in time.
std::optional<QString> read(const QByteArray& display, int answerMs);

} // namespace X11PrimarySelection
