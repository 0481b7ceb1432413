/*
 * Reads, resolves and replaces files so that each file on disk holds either its old or its new
 * content in full. write() puts the data in a hidden temporary file beside the target, syncs it,
 * renames it over the target and then syncs the folder. target() follows symbolic links by hand,
 * so that a write with Links::follow replaces the file a link leads to and keeps the link.
 * clearLeftovers() removes the temporaries an interrupted write() left behind, whether beside the
 * store's files or beside the files their links lead to. Failures come back as the C library's
 * error text, not as exceptions.
 */
#include "core/AtomicFile.h"

#include "core/FolderHandle.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What ends the name of a temporary file, before mkstemp's six characters.
constexpr char leftoverMark[] = ".lectoria-save-";
// The count of X's that mkstemp replaces; isLeftoverName expects exactly this many letters or
// digits at the end of the name.
constexpr qsizetype randomLength = 6;
// As many links as the kernel follows in one path.
constexpr int maxLinks = 40;

QString reasonFor(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QString notRegular() {
    return QStringLiteral("it is not a regular file");
}

// The rights given with fchmod to the temporary file. With ownerOnly they are 0600. Otherwise an
// existing target passes on its permission bits, and a new file gets 0666 less the umask: for a
// umask of 022 that is 0644.
mode_t newFileMode(const QByteArray& target, AtomicFile::Access access) {
    if (access == AtomicFile::Access::ownerOnly) {
        return 0600;
    }
    struct stat existing {};
    if (::stat(target.constData(), &existing) == 0) {
        return existing.st_mode & 07777;
    }
    // umask() can only be read by setting it, so the old mask is put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The folder part of a path as it is spelt: ".." after a link to a folder
// must go where the kernel takes it, so nothing is tidied away.
QByteArray folderOf(const QByteArray& path) {
    // For example, "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0) {
        return ".";
    }
    return slash == 0 ? QByteArray("/") : path.left(slash);
}

// lastIndexOf gives -1 when there is no slash, so the whole path is the name.
QByteArray nameOf(const QByteArray& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}

// Records the rename itself on disk. A folder that cannot be opened or synced is passed over, and
// write() still succeeds.
void syncFolder(const QByteArray& target) {
    const int fd = ::open(folderOf(target).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Whether a file's name is that of a temporary file write() made for a file
// whose name `of` accepts.
bool isLeftoverName(const QByteArray& name, const std::function<bool(const QString&)>& of) {
    // For ".notes.json.lectoria-save-Ab12Cd" (32 bytes), mark is 32 - 6 - 15 = 11, and mid(1, 10)
    // gives "notes.json" for `of` to check. A mark below 2 would leave an empty original name.
    const qsizetype mark = name.size() - randomLength - qsizetype(sizeof leftoverMark - 1);
    if (mark < 2 || !name.startsWith('.') ||
        name.mid(mark, sizeof leftoverMark - 1) != leftoverMark ||
        !of(QFile::decodeName(name.mid(1, mark - 1)))) {
        return false;
    }
    const QByteArray random = name.right(randomLength);
    return std::all_of(random.cbegin(), random.cend(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

// Removes the leftovers in `folder` of the files whose names `of` accepts,
// through a handle on the folder: a link of such a name is none of
// write()'s (mkstemp makes files), and nothing in the folder is followed.
void removeLeftovers(const QByteArray& folder, const std::function<bool(const QString&)>& of,
                     QStringList* removed) {
    const FolderHandle handle = FolderHandle::open(QFile::decodeName(folder));
    for (const FolderHandle::Entry& entry : handle.entries()) {
        // Only regular files owned by the effective user are taken. unlinkat works relative to the
        // open folder, so the removal stays in the folder that was listed. A failed unlink is
        // neither reported nor retried.
        if (S_ISREG(entry.info.st_mode) && entry.info.st_uid == ::geteuid() &&
            isLeftoverName(entry.name, of) &&
            ::unlinkat(handle.fd(), entry.name.constData(), 0) == 0) {
            removed->append(QFile::decodeName(folder + '/' + entry.name));
        }
    }
}

} // namespace

namespace AtomicFile {

// Loops over short writes and retries on EINTR. It returns 0 on success or the errno value. A
// write that takes zero bytes while data is left counts as ENOSPC, so the loop cannot spin.
int writeAll(int fd, const char* data, qint64 size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (written == 0) {
            return ENOSPC;
        }
        data += written;
        size -= written;
    }
    return 0;
}

Contents read(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    const auto unreadable = [](const QString& reason) {
        return Contents{Contents::Status::unreadable, {}, reason};
    };
    struct stat info {};
    if (::stat(name.constData(), &info) != 0) {
        // A missing file is not an error: it gives a default Contents, not an unreadable one.
        return errno == ENOENT ? Contents{} : unreadable(reasonFor(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return unreadable(notRegular());
    }
    // Non-blocking, and checked again once open: what the name stands for may
    // have changed since.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? Contents{} : unreadable(reasonFor(errno));
    }
    Contents contents{Contents::Status::read, {}, {}};
    if (::fstat(fd, &info) != 0) {
        contents = unreadable(reasonFor(errno));
    } else if (!S_ISREG(info.st_mode)) {
        contents = unreadable(notRegular());
    } else {
        // The size is only a hint: reading goes on to end of file, so a file that grows meanwhile
        // is still read whole.
        contents.bytes.reserve(static_cast<qsizetype>(info.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count > 0) {
                contents.bytes.append(buffer, count);
            } else if (count == 0) {
                break;
            } else if (errno != EINTR) {
                contents = unreadable(reasonFor(errno));
                break;
            }
        }
    }
    ::close(fd);
    return contents;
}

// Follows the last path component one link at a time, as the kernel would, for at most maxLinks +
// 1 rounds. A missing file is accepted as one still to be made, unless the path ends in '/'. A
// relative link is joined to the link's folder as spelt: "a/cfg" pointing to "real/cfg" gives
// "a/real/cfg".
Target target(const QString& path) {
    QByteArray current = QFile::encodeName(path);
    for (int links = 0; links <= maxLinks; ++links) {
        struct stat info {};
        if (::lstat(current.constData(), &info) != 0) {
            if (errno != ENOENT) {
                return {{}, reasonFor(errno)};
            }
            if (current.endsWith('/')) {
                return {{}, notRegular()};
            }
            return {QFile::decodeName(current), {}}; // not made yet
        }
        if (S_ISLNK(info.st_mode)) {
            char buffer[PATH_MAX];
            const ssize_t length = ::readlink(current.constData(), buffer, sizeof buffer);
            // readlink does not terminate the text and truncates silently, so a result that fills
            // the buffer may be cut and is refused as ENAMETOOLONG.
            if (length < 0 || length == static_cast<ssize_t>(sizeof buffer)) {
                return {{}, reasonFor(length < 0 ? errno : ENAMETOOLONG)};
            }
            const QByteArray next(buffer, length);
            current = next.startsWith('/') ? next : folderOf(current) + '/' + next;
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            return {{}, notRegular()};
        }
        return {QFile::decodeName(current), {}};
    }
    // More links than maxLinks: taken as a loop.
    return {{}, reasonFor(ELOOP)};
}

QStringList clearLeftovers(const Store& store) {
    // The store's files and the copies keepDamaged() made of them.
    QList<QRegularExpression> names;
    // fromWildcard patterns match the whole name, so "library.json" covers its own temporaries and
    // those of "library.json.damaged-…" copies, but not those of "library.json.bak".
    for (const QString& name : store.names) {
        for (const QString& pattern : {name, name + QStringLiteral(".damaged-*")}) {
            names.append(QRegularExpression::fromWildcard(pattern, Qt::CaseSensitive));
        }
    }
    QStringList removed;
    const QByteArray folder = QFile::encodeName(store.folder);
    removeLeftovers(
        folder,
        [&names](const QString& name) {
            return std::any_of(names.cbegin(), names.cend(), [&name](const QRegularExpression& of) {
                return of.match(name).hasMatch();
            });
        },
        &removed);
    // write() with Links::follow puts its temporary beside the resolved file, so each linked store
    // file is also cleaned in its target's folder, for that exact name only.
    if (store.links == Links::follow) {
        for (const QString& name : store.names) {
            const QString path = store.folder + u'/' + name;
            struct stat info {};
            if (::lstat(QFile::encodeName(path).constData(), &info) != 0 ||
                !S_ISLNK(info.st_mode)) {
                continue;
            }
            const Target file = target(path);
            if (file.refusal.isEmpty()) {
                const QByteArray at = QFile::encodeName(file.path);
                const QString of = QFile::decodeName(nameOf(at));
                removeLeftovers(
                    folderOf(at), [&of](const QString& name) { return name == of; }, &removed);
            }
        }
    }
    return removed;
}

std::optional<QString> write(const QString& path, const QByteArray& data, Access access,
                             Links links) {
    QByteArray target = QFile::encodeName(path);
    // Without follow, the rename replaces a link itself rather than the file it leads to.
    if (links == Links::follow) {
        const Target resolved = AtomicFile::target(path);
        if (!resolved.refusal.isEmpty()) {
            return resolved.refusal;
        }
        target = QFile::encodeName(resolved.path);
    }
    // A file the user made read-only is left as it is: the rename would
    // replace it all the same. A link the file takes the place of is no file.
    struct stat existing {};
    if (::lstat(target.constData(), &existing) == 0 && !S_ISLNK(existing.st_mode) &&
        ::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0) {
        return reasonFor(errno);
    }
    // Beside the file it replaces: a rename is whole only within a folder.
    QByteArray temporary = folderOf(target) + "/." + nameOf(target) + leftoverMark + "XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return reasonFor(errno);
    }
    // Each failure after mkstemp closes and removes the temporary, so no leftover remains.
    auto fail = [&](int error) -> std::optional<QString> {
        ::close(fd);
        ::unlink(temporary.constData());
        return reasonFor(error);
    };
    // The final rights are set while the file is still hidden, so the target never appears with
    // mkstemp's 0600 in place of them.
    if (::fchmod(fd, newFileMode(target, access)) != 0) {
        return fail(errno);
    }
    if (const int error = writeAll(fd, data.constData(), data.size())) {
        return fail(error);
    }
    struct stat written {};
    if (::fstat(fd, &written) != 0) {
        return fail(errno);
    }
    if (written.st_size != data.size()) {
        return fail(ENOSPC);
    }
    // Without this sync, a crash could leave the rename on disk but not the data, which would put
    // an empty or partial file under the target's name.
    if (::fsync(fd) != 0) {
        return fail(errno);
    }
    // close can still report a failed write, so its error counts too. The descriptor is not closed
    // a second time here.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return reasonFor(error);
    }
    // Within one folder, rename swaps the target for the new file in one step; readers see the old
    // or the new file, never a mix.
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        return reasonFor(error);
    }
    syncFolder(target);
    return std::nullopt;
}

// Parents are made with mkpath's default rights; only the last folder gets 0700 under ownerOnly.
// An EEXIST from a folder made meanwhile counts as success.
std::optional<QString> makeFolder(const QString& path, Access access) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0) {
        if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
            return QStringLiteral("Could not create the folder");
        }
        const bool ownerOnly = access == Access::ownerOnly;
        if (::mkdir(name.constData(), ownerOnly ? 0700 : 0777) == 0) {
            // The umask may take more away than an owner needs.
            if (ownerOnly && ::chmod(name.constData(), 0700) != 0) {
                return reasonFor(errno);
            }
        } else if (errno != EEXIST) {
            return reasonFor(errno);
        }
    } else if (!S_ISDIR(info.st_mode)) {
        return QStringLiteral("it is not a folder");
    }
    // With the rights this process writes with.
    if (::faccessat(AT_FDCWD, name.constData(), W_OK | X_OK, AT_EACCESS) != 0) {
        return reasonFor(errno);
    }
    return std::nullopt;
}

// Narrows an existing regular file to 0600 only when this process may write it. A chmod failure is
// passed over.
void keepOwnerOnly(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & 07777) != 0600 && isWritable(path)) {
        ::chmod(name.constData(), 0600);
    }
}

bool isWritable(const QString& path) {
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK, AT_EACCESS) == 0;
}

bool isRegularFile(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

// Returns the path of a copy holding the file's current bytes, or none when the file is missing,
// unreadable, or the copy cannot be written.
std::optional<QString> keepDamaged(const QString& path) {
    const Contents source = read(path);
    if (source.status != Contents::Status::read) {
        return std::nullopt;
    }
    const QByteArray& bytes = source.bytes;
    // The same damage seen again (at each start, until a save replaces the
    // file) is kept once.
    const QFileInfo info(path);
    const QFileInfoList copies = info.absoluteDir().entryInfoList(
        {info.fileName() + QStringLiteral(".damaged-*")}, QDir::Files);
    for (const QFileInfo& existing : copies) {
        // Sizes are compared first, so only a copy of the same length is read in full.
        if (existing.size() == bytes.size() && read(existing.filePath()).bytes == bytes) {
            return existing.filePath();
        }
    }
    const QString stem =
        path + QStringLiteral(".damaged-") +
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString copy = stem;
    // exists() follows links and reports a dangling link as absent, so links are checked on their
    // own; clashes get suffixes -2, -3, and so on.
    for (int n = 2; QFileInfo::exists(copy) || QFileInfo(copy).isSymLink(); ++n) {
        copy = stem + u'-' + QString::number(n);
    }
    // write() returns text only on failure.
    if (write(copy, bytes, Access::ownerOnly)) {
        return std::nullopt;
    }
    return copy;
}

} // namespace AtomicFile
