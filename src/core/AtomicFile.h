#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Whole-file replacement that never leaves a cut-off file behind: the data
// goes to a temporary file beside the target, its written length is checked,
// it is flushed and fsync'ed, and only then renamed over the target. When any
// step fails the old file stays untouched and the reason is returned.
// Blocking: run it off the GUI thread.
namespace AtomicFile {

enum class Access {
    keep,      // the old file's permissions; 0644 (less the umask) for a new one
    ownerOnly, // 0600: files that hold the user's text or audio
};

// Empty on success, else why the file could not be written.
std::optional<QString> write(const QString& path, const QByteArray& data,
                             Access access = Access::keep);

// Writes all `size` bytes of data to fd, again after an interruption: the
// errno of the failure, or 0.
int writeAll(int fd, const char* data, qint64 size);

// Makes the folder (and its parents) when it is missing; a folder it makes
// for Access::ownerOnly is 0700. A folder that is there keeps its mode: one
// the user made read-only stays so. The reason when the folder could not be
// made, or cannot be written into.
std::optional<QString> makeFolder(const QString& path, Access access = Access::keep);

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
