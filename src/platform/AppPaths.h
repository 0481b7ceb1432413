#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Where files live: the Application Support folder ($XDG_DATA_HOME), the
// cache, the user's Downloads folder and the temporary folders. Read afresh
// on each call.
namespace AppPaths {
QString applicationSupport();
// Lectoria's folder for what can be made again: $XDG_CACHE_HOME/Lectoria
// (not made here).
QString cache();
QString downloads();

// Lectoria's own places for temporary files, in the order they are used:
// "lectoria-<uid>" in $TMPDIR (or /tmp), "lectoria" in $XDG_RUNTIME_DIR
// when that is set, "Temporary" in cache() and "Lectoria/Temporary" in
// applicationSupport(). Fixed, so that a start finds what an earlier one
// left in them; the shared temporary folder itself is never one. Paths
// only: nothing is made or checked here.
QStringList temporaryPlaces();

// The first of temporaryPlaces() that is, or can be made, a folder of ours:
// a real folder (no link) of this user's, made 0700 when it is not, in a
// folder no other user may rename it in (not theirs, nor one they may write
// in without the sticky bit). None (empty) when none can be. The log says
// so when it is not the first, or none, once for each.
QString temporary();

// Those of temporaryPlaces() that are folders of ours, in order, each once
// (two places that are one folder count once); with `make`, those that are
// missing are made first, where they can be.
QStringList temporaryFolders(bool make);

// The one of `folders` that `folder` is, known by what it is (device and
// inode), not by how either is spelled; none when it is none of them.
std::optional<QString> sameFolderAmong(const QString& folder, const QStringList& folders);

// The place of temporaryFolders() that `folder` is (sameFolderAmong); none
// when it is none of them.
std::optional<QString> temporaryPlaceOf(const QString& folder);

// What may empty that temporary place before Lectoria starts again: "a
// restart of the computer" for the one in $TMPDIR, "logging out" for the
// runtime one; empty for those only Lectoria empties.
QString emptiedBy(const QString& place);

// What a write of new temporary bytes came to.
struct Written {
    QString path;    // the new file; empty when no place took the bytes
    QString failure; // why not, place by place
};

// Writes `bytes` as the new file `name` (0600) in the first of Lectoria's
// temporary places that takes them whole: a place's room is known by
// writing them there. What a place could not take is removed. The file is
// made and removed through a handle on the place checked as temporary()
// checks it, never through its path again. Blocking.
Written writeTemporary(const QByteArray& bytes, const QString& name);

// Where `files` new temporary files of `bytes` in all would go: the first of
// temporaryPlaces() that is, or can be made, a folder of ours (as
// temporary()) and whose file system has that many bytes and that many new
// files (inodes) left for this user, not counting what only root may use,
// as it says of itself (fstatvfs on the place's handle: nothing is written,
// so it costs what a look at the folder costs). A file system that counts
// no inodes is judged by its bytes alone. `path` is empty when none has;
// `failure` then names every place and why it cannot take them.
struct Room {
    QString path;
    QString failure;
    // What fell short in the places that had no room.
    bool lacksBytes = false;
    bool lacksFiles = false;
};
Room temporaryWithRoom(qint64 bytes, qint64 files);

// Whether `folder` has room for `bytes` more, known by writing them there
// (then removed): none when it has, else why not. `full` is set when the
// lack of room was why. Blocking.
std::optional<QString> checkRoom(const QString& folder, qint64 bytes, bool* full = nullptr);

// Removes what runs which ended abruptly left in Lectoria's temporary
// places (folders inside them too), all but the paths of `keep` (there
// that something waits for). Each place is emptied through a handle opened
// on it as temporary() checks it, never through its path or a link. Places
// that are not there are passed over; those that are not folders of ours
// are left alone, and the log says why.
void clearTemporary(const QStringList& keep = {});
} // namespace AppPaths
