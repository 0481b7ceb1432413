#include "platform/AppPaths.h"

#include "core/AtomicFile.h"
#include "core/FileIdentity.h"
#include "core/FolderHandle.h"
#include "core/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace {

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why another user may rename or replace what the folder holds, or none:
// it is theirs, or they may write in it and it has no sticky bit. A folder
// of the user's own group alone (their private group) counts as theirs.
std::optional<QString> othersMayWrite(const QString& folder, const struct stat& info) {
    if (info.st_uid != ::getuid() && info.st_uid != 0) {
        return folder + QStringLiteral(" is another user's");
    }
    const bool groupWrites = (info.st_mode & S_IWGRP) != 0 && info.st_gid != ::getgid();
    if ((groupWrites || (info.st_mode & S_IWOTH) != 0) && (info.st_mode & S_ISVTX) == 0) {
        return QStringLiteral("other users may write in %1, which has no sticky bit").arg(folder);
    }
    return std::nullopt;
}

// A temporary place as opened: a handle on the folder itself, or why it
// cannot be used (`missing` when nothing is there).
struct OpenedPlace {
    FolderHandle folder;
    std::optional<QString> refusal;
    bool missing = false;
};

// Opens the place, making it when it is missing and `make` (with its parents
// when they are ours to make), as a folder of ours: a real folder (no link)
// of this user's, in a folder no other user may rename it in, made the
// owner's alone when it is not. Whatever is done in it afterwards goes
// through the handle, never through its path again.
OpenedPlace openPlace(const QString& place, bool make, bool makeParents) {
    const QFileInfo path(place);
    if (make && makeParents) {
        QDir().mkpath(path.absolutePath());
    }
    OpenedPlace opened;
    const FolderHandle parent = FolderHandle::open(path.absolutePath());
    struct stat info {};
    if (!parent.isOpen() || ::fstat(parent.fd(), &info) != 0) {
        opened.missing = parent.error() == ENOENT;
        opened.refusal = systemReason(parent.isOpen() ? errno : parent.error());
        return opened;
    }
    if ((opened.refusal = othersMayWrite(path.absolutePath(), info))) {
        return opened;
    }
    const QByteArray name = QFile::encodeName(path.fileName());
    if (make && ::mkdirat(parent.fd(), name.constData(), 0700) != 0 && errno != EEXIST) {
        opened.refusal = systemReason(errno);
        return opened;
    }
    opened.folder = parent.openInside(name);
    const int error = opened.folder.error();
    const bool found = parent.entry(name, &info);
    if (!opened.folder.isOpen() || ::fstat(opened.folder.fd(), &info) != 0) {
        opened.missing = !found;
        opened.refusal = !found                      ? systemReason(error)
                         : S_ISLNK(info.st_mode)     ? QStringLiteral("it is a link")
                         : !S_ISDIR(info.st_mode)    ? QStringLiteral("it is not a folder")
                         : info.st_uid != ::getuid() ? QStringLiteral("it is another user's")
                                                     : systemReason(error);
        opened.folder = FolderHandle();
        return opened;
    }
    if (info.st_uid != ::getuid()) {
        opened.refusal = QStringLiteral("it is another user's");
    } else if ((info.st_mode & 07777) != 0700 && ::fchmod(opened.folder.fd(), 0700) != 0) {
        // Speech files hold what the user reads: nobody else may look in.
        opened.refusal = systemReason(errno);
    }
    if (opened.refusal) {
        opened.folder = FolderHandle();
    }
    return opened;
}

// Removes all that the folder holds but the paths of `keep`, through its
// handle: a folder inside is opened as itself (never through a link) and
// emptied the same way.
void empty(const FolderHandle& folder, const QString& path, const QStringList& keep) {
    for (const FolderHandle::Entry& entry : folder.entries()) {
        const QString entryPath = path + u'/' + QFile::decodeName(entry.name);
        if (keep.contains(entryPath)) {
            continue;
        }
        int flags = 0;
        if (S_ISDIR(entry.info.st_mode)) {
            const FolderHandle inside = folder.openInside(entry.name);
            struct stat info {};
            if (!inside.isOpen() || ::fstat(inside.fd(), &info) != 0 ||
                info.st_dev != entry.info.st_dev || info.st_ino != entry.info.st_ino) {
                continue;
            }
            empty(inside, entryPath, keep);
            flags = AT_REMOVEDIR;
        }
        ::unlinkat(folder.fd(), entry.name.constData(), flags);
    }
}

// Whether the shared parent of the place is the user's to fill: the one
// in $TMPDIR and the runtime one are made only inside a folder that is
// there; Lectoria's cache and data folders are its own to make.
bool parentsAreOurs(const QStringList& places, qsizetype index) {
    return index >= places.size() - 2;
}

// The place a use took among Lectoria's places (empty when none), and each
// place passed over before it, and why.
struct Chosen {
    QString place;
    QList<std::pair<QString, QString>> passed;

    // The places passed over, each as "<place><before><why><after>".
    QStringList described(QStringView before, QStringView after) const {
        QStringList lines;
        for (const auto& [place, why] : passed) {
            lines << place + before.toString() + why + after.toString();
        }
        return lines;
    }
};

// Lectoria's places in order, each opened as a folder of ours (made where it
// is missing) and offered to `use`, which takes it by answering no reason.
Chosen choosePlace(const std::function<std::optional<QString>(const FolderHandle&)>& use) {
    const QStringList places = AppPaths::temporaryPlaces();
    Chosen chosen;
    for (qsizetype i = 0; i < places.size(); ++i) {
        const OpenedPlace opened = openPlace(places[i], true, parentsAreOurs(places, i));
        const std::optional<QString> why = opened.refusal ? opened.refusal : use(opened.folder);
        if (!why) {
            chosen.place = places[i];
            return chosen;
        }
        chosen.passed.append({places[i], *why});
    }
    return chosen;
}

bool isLackOfRoom(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// What the log last said of where temporary files go, and why: each
// change is said once.
std::mutex saidMutex;
std::optional<QString> said;

void sayWhere(const QString& chosen, const QStringList& reasons) {
    const QString why = reasons.join(QStringLiteral("; "));
    const QString line =
        reasons.isEmpty() ? QString()
        : chosen.isEmpty()
            ? QStringLiteral("❌ None of Lectoria's places for temporary files can be used: ") + why
            : QStringLiteral("⚠️ Temporary files go to %1, as %2 cannot be used")
                  .arg(chosen, why);
    std::lock_guard lock(saidMutex);
    if (said == line) {
        return;
    }
    said = line;
    if (chosen.isEmpty()) {
        Log::error(Log::Area::app, line);
    } else if (!line.isEmpty()) {
        Log::warning(Log::Area::app, line);
    }
}

} // namespace

namespace AppPaths {

QString applicationSupport() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString cache() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) +
           QStringLiteral("/Lectoria");
}

QString downloads() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QStringList temporaryPlaces() {
    // A folder of ours inside the shared one, never beside other users'
    // files, and never the shared one itself.
    QStringList places{QDir::tempPath() + QStringLiteral("/lectoria-") +
                       QString::number(::getuid())};
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime)) {
        places << QDir::cleanPath(runtime) + QStringLiteral("/lectoria");
    }
    places << cache() + QStringLiteral("/Temporary")
           << applicationSupport() + QStringLiteral("/Lectoria/Temporary");
    return places;
}

QString temporary() {
    const Chosen chosen = choosePlace([](const FolderHandle&) { return std::nullopt; });
    sayWhere(chosen.place, chosen.described(u" (", u")"));
    return chosen.place;
}

QStringList temporaryFolders(bool make) {
    const QStringList places = temporaryPlaces();
    QStringList folders;
    for (qsizetype i = 0; i < places.size(); ++i) {
        if (!openPlace(places[i], make, parentsAreOurs(places, i)).refusal &&
            !sameFolderAmong(places[i], folders)) {
            folders << places[i];
        }
    }
    return folders;
}

std::optional<QString> sameFolderAmong(const QString& folder, const QStringList& folders) {
    const auto found =
        std::find_if(folders.cbegin(), folders.cend(), [&](const QString& candidate) {
            return FileIdentity::same(folder, candidate);
        });
    return found == folders.cend() ? std::nullopt : std::optional(*found);
}

std::optional<QString> temporaryPlaceOf(const QString& folder) {
    return sameFolderAmong(folder, temporaryFolders(false));
}

QString emptiedBy(const QString& place) {
    const QStringList places = temporaryPlaces();
    if (place == places.first()) {
        return QStringLiteral("a restart of the computer");
    }
    if (places.size() > 3 && place == places[1]) {
        return QStringLiteral("logging out");
    }
    return {};
}

Written writeTemporary(const QByteArray& bytes, const QString& name) {
    const QByteArray encoded = QFile::encodeName(name);
    const Chosen chosen = choosePlace([&](const FolderHandle& folder) -> std::optional<QString> {
        const int fd = ::openat(folder.fd(), encoded.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            return systemReason(errno);
        }
        int error = AtomicFile::writeAll(fd, bytes.constData(), bytes.size());
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error != 0) {
            ::unlinkat(folder.fd(), encoded.constData(), 0);
            return systemReason(error);
        }
        return std::nullopt;
    });
    const QString failures = chosen.described(u": ", {}).join(QStringLiteral("; "));
    if (chosen.place.isEmpty()) {
        return {{}, failures};
    }
    const QString path = chosen.place + u'/' + name;
    if (!failures.isEmpty()) {
        Log::warning(Log::Area::app, QStringLiteral("⚠️ Written to ") + path +
                                         QStringLiteral(", as ") + failures);
    }
    return {path, {}};
}

Room temporaryWithRoom(qint64 bytes, qint64 files) {
    Room room;
    const auto clamped = [](unsigned long long count) {
        return static_cast<qint64>(
            std::min<unsigned long long>(count, std::numeric_limits<qint64>::max()));
    };
    const Chosen chosen = choosePlace([&](const FolderHandle& folder) -> std::optional<QString> {
        struct statvfs disk {};
        if (::fstatvfs(folder.fd(), &disk) != 0) {
            return systemReason(errno);
        }
        // What this user may use: root's reserve is not theirs.
        const qint64 available =
            clamped(static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize);
        // No inodes at all: a file system that does not count them
        // (btrfs, many FUSE and network ones), not one without any left.
        const qint64 newFiles =
            disk.f_files == 0 ? std::numeric_limits<qint64>::max() : clamped(disk.f_favail);
        QStringList why;
        if (available < bytes) {
            room.lacksBytes = true;
            why << QLocale::c().formattedDataSize(available, 1, QLocale::DataSizeSIFormat) +
                       QStringLiteral(" free");
        }
        if (newFiles < files) {
            room.lacksFiles = true;
            why << (newFiles == 0 ? QStringLiteral("no new file can be made: 0 free inodes")
                                  : QStringLiteral("only %1 new files can be made: %1 free "
                                                   "inodes, %2 needed")
                                        .arg(newFiles)
                                        .arg(files));
        }
        if (why.isEmpty()) {
            return std::nullopt;
        }
        return why.join(QStringLiteral(", and "));
    });
    if (!chosen.place.isEmpty()) {
        return {chosen.place, {}};
    }
    room.failure = chosen.described(u" (", u")").join(QStringLiteral(", "));
    return room;
}

std::optional<QString> checkRoom(const QString& folder, qint64 bytes, bool* full) {
    if (full) {
        *full = false;
    }
    QByteArray probe = QFile::encodeName(folder) + "/.room-check-XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (full) {
            *full = isLackOfRoom(error);
        }
        return systemReason(error);
    }
    // Blocks as large as the disk takes at once, so that a large need costs
    // no more memory than one.
    const QByteArray zeros(static_cast<qsizetype>(std::min<qint64>(bytes, 1 << 20)), '\0');
    int error = 0;
    for (qint64 left = bytes; left > 0 && error == 0; left -= zeros.size()) {
        error = AtomicFile::writeAll(fd, zeros.constData(), std::min<qint64>(left, zeros.size()));
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    ::unlink(probe.constData());
    if (error == 0) {
        return std::nullopt;
    }
    if (full) {
        *full = isLackOfRoom(error);
    }
    return systemReason(error);
}

void clearTemporary(const QStringList& keep) {
    // Each folder once, by the name `keep` knows it by.
    QList<std::pair<dev_t, ino_t>> emptied;
    for (const QString& place : temporaryPlaces()) {
        const OpenedPlace opened = openPlace(place, false, false);
        if (opened.missing) {
            continue;
        }
        if (opened.refusal) {
            Log::warning(Log::Area::app,
                         QStringLiteral("⚠️ Left %1 as it is: %2").arg(place, *opened.refusal));
            continue;
        }
        struct stat info {};
        if (::fstat(opened.folder.fd(), &info) != 0 ||
            emptied.contains(std::pair(info.st_dev, info.st_ino))) {
            continue;
        }
        emptied.append({info.st_dev, info.st_ino});
        empty(opened.folder, place, keep);
    }
}

} // namespace AppPaths
