#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// Whole-file replacement that never leaves a cut-off file behind: the data
// goes to a temporary file beside the target, its written length is checked,
// it is flushed and fsync'ed, and only then renamed over the target. When any
// step fails the old file stays untouched and the reason is returned.
// Blocking: run it off the GUI thread.
//
// The temporary file is ".<name>.lectoria-save-XXXXXX": a kill between its
// making and its rename leaves it behind, and clearLeftovers() knows it by
// that name.
namespace AtomicFile {

enum class Access {
    keep,      // the old file's permissions; 0644 (less the umask) for a new one
    ownerOnly, // 0600: files that hold the user's text or audio
};

// What write() does with a link in the file's place.
enum class Links {
    replace, // the file takes the link's place
    follow,  // the file is written where the link (or a chain of them) leads,
             // whole there, and the link stays: a store the user keeps
             // elsewhere, such as in a folder of dotfiles
};

// Empty on success, else why the file could not be written. A file this
// process may not write (one made read-only) is not replaced.
std::optional<QString> write(const QString& path, const QByteArray& data,
                             Access access = Access::keep, Links links = Links::replace);

// Where a path leads: the end of its chain of links, which need not exist
// yet (a link to nothing there), or the path itself when it is no link.
// `refusal` says why there is none: the chain does not end (a loop), cannot
// be followed, or ends in something that is not a regular file (a folder, a
// pipe). What read() reads, write() with Links::follow writes, and the
// other way round.
struct Target {
    QString path;
    QString refusal;
};
Target target(const QString& path);

// The files one store writes with write(), as clearLeftovers() knows them:
// in `folder`, those of `names` (a name, or a pattern of names such as
// "*.waiting.json"), written as `links` says.
struct Store {
    QString folder;
    QStringList names;
    Links links = Links::replace;
};

// Removes what writes of the store cut short (a kill, a power cut) left:
// regular files of this process's user in its folder, named as write()
// names the temporary files of the store's files and of the copies
// keepDamaged() keeps of them, and nothing else. With Links::follow, also
// what they left beside the file a link at one of the store's names leads
// to, named after that file alone; no other link is followed. Only for a
// store no write is under way in. The paths removed.
QStringList clearLeftovers(const Store& store);

// Writes all `size` bytes of data to fd, again after an interruption: the
// errno of the failure, or 0.
int writeAll(int fd, const char* data, qint64 size);

// Makes the folder (and its parents) when it is missing; a folder it makes
// for Access::ownerOnly is 0700. A folder that is there keeps its mode: one
// the user made read-only stays so. The reason when the folder could not be
// made, or cannot be written into.
std::optional<QString> makeFolder(const QString& path, Access access = Access::keep);

// Makes the file `path` leads to (through links) the owner's alone, 0600,
// when it is a regular file this process may write: a store that may hold
// keys or records, as it is read in. Nothing else of it changes, and a file
// made read-only is left as it is.
void keepOwnerOnly(const QString& path);

// Whether this process may write the file, asked with the rights it writes
// with (its effective ids), not those of the user who started it.
bool isWritable(const QString& path);

// Whether a regular file is there under that name itself, not through a link.
bool isRegularFile(const QString& path);

// A store as read from disk.
struct Contents {
    enum class Status {
        read,       // `bytes` holds the whole file
        missing,    // no file there (or a link to none): a first start
        unreadable, // something is there that cannot be read: `reason` says why
    };
    Status status = Status::missing;
    QByteArray bytes;
    QString reason;
};

// Reads a whole store. Only a regular file is opened, and never waited for:
// a pipe, device or folder in its place is unreadable at once.
Contents read(const QString& path);

// Keeps a copy of a file that could not be read, before anything overwrites
// it: "<name>.damaged-<UTC timestamp>" beside it. The copy's path, or none
// when it could not be made.
std::optional<QString> keepDamaged(const QString& path);

} // namespace AtomicFile
