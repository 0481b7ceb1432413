#pragma once

#include <QFile>
#include <QString>

#include <functional>
#include <optional>

// Copies of audio files into folders the user looks at. Blocking: run these
// off the GUI thread.
namespace FileCopy {

// The longest file name Linux file systems take, in bytes.
inline constexpr qsizetype maxNameBytes = 255;

// A title made fit to be part of a file name: line breaks and tabs become
// spaces; other control characters (NUL excepted, which callers replace)
// and the bidirectional controls that reorder what a name shows (U+202A–
// U+202E, U+2066–U+2069, U+200E, U+200F, U+061C) are dropped.
QString withoutControls(const QString& title);

// stem + tail, with whole characters dropped from the end of stem until the
// name fits in maxNameBytes.
QString fitName(const QString& stem, const QString& tail);

struct NewFileResult {
    enum class Outcome { copied, exists, failed };
    Outcome outcome;
    QString reason; // why it failed
};

// Copies the rest of an open source into a file that does not exist yet: a
// file (or link) already of that name is never replaced. Nothing is left
// behind on failure.
NewFileResult toNewFile(QFile& source, const QString& destinationPath);

// Replaces the destination by a copy of the source; the old file stays until
// the copy is complete. The reason on failure.
std::optional<QString> replacing(const QString& sourcePath, const QString& destinationPath);

// Where a copy ended up, or why there is none, in the caller's words.
struct Copied {
    QString path;
    QString error; // empty on success
};

// replacing(), with a failure worded by describe(reason).
Copied replaceWithCopy(const QString& sourcePath, const QString& destinationPath,
                       const std::function<QString(const QString& reason)>& describe);

} // namespace FileCopy
