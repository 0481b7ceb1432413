#include "platform/AppPaths.h"

#include "core/AtomicFile.h"
#include "core/FileIdentity.h"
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
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why the entry at `path` is not a folder of ours (a real folder, owned by
// this user), or none.
std::optional<QString> notOurs(const QByteArray& path, struct stat* info) {
    if (::lstat(path.constData(), info) != 0) {
        return systemReason(errno);
    }
    if (S_ISLNK(info->st_mode)) {
        return QStringLiteral("it is a link");
    }
    if (!S_ISDIR(info->st_mode)) {
        return QStringLiteral("it is not a folder");
    }
    if (info->st_uid != ::getuid()) {
        return QStringLiteral("it is another user's");
    }
    return std::nullopt;
}

// Makes the place when it is missing (with its parents when they are ours
// to make) and says why it cannot be used, or none: it is then a folder of
// ours, 0700.
std::optional<QString> makePlace(const QString& place, bool makeParents) {
    if (makeParents) {
        QDir().mkpath(QFileInfo(place).absolutePath());
    }
    const QByteArray name = QFile::encodeName(place);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
        return systemReason(errno);
    }
    struct stat info {};
    if (const auto why = notOurs(name, &info)) {
        return why;
    }
    // Speech files hold what the user reads: nobody else may look in.
    if ((info.st_mode & 0777) != 0700 && ::chmod(name.constData(), 0700) != 0) {
        return systemReason(errno);
    }
    return std::nullopt;
}

// Whether the shared parent of the place is the user's to fill: the one
// in $TMPDIR and the runtime one are made only inside a folder that is
// there; Lectoria's cache and data folders are its own to make.
bool parentsAreOurs(const QStringList& places, qsizetype index) {
    return index >= places.size() - 2;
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
    const QStringList places = temporaryPlaces();
    QStringList reasons;
    for (qsizetype i = 0; i < places.size(); ++i) {
        if (const auto why = makePlace(places[i], parentsAreOurs(places, i))) {
            reasons << places[i] + QStringLiteral(" (") + *why + u')';
            continue;
        }
        sayWhere(places[i], reasons);
        return places[i];
    }
    sayWhere(QString(), reasons);
    return {};
}

QStringList temporaryFolders(bool make) {
    const QStringList places = temporaryPlaces();
    QStringList folders;
    for (qsizetype i = 0; i < places.size(); ++i) {
        struct stat info {};
        if ((make && makePlace(places[i], parentsAreOurs(places, i))) ||
            notOurs(QFile::encodeName(places[i]), &info) || sameFolderAmong(places[i], folders)) {
            continue;
        }
        folders << places[i];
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
    const QStringList places = temporaryPlaces();
    QStringList failures;
    for (qsizetype i = 0; i < places.size(); ++i) {
        if (const auto why = makePlace(places[i], parentsAreOurs(places, i))) {
            failures << places[i] + QStringLiteral(": ") + *why;
            continue;
        }
        const QString path = places[i] + u'/' + name;
        const QByteArray encoded = QFile::encodeName(path);
        const int fd =
            ::open(encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            failures << places[i] + QStringLiteral(": ") + systemReason(errno);
            continue;
        }
        int error = AtomicFile::writeAll(fd, bytes.constData(), bytes.size());
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error != 0) {
            ::unlink(encoded.constData());
            failures << places[i] + QStringLiteral(": ") + systemReason(error);
            continue;
        }
        if (!failures.isEmpty()) {
            Log::warning(Log::Area::app, QStringLiteral("⚠️ Written to ") + path +
                                             QStringLiteral(", as ") +
                                             failures.join(QStringLiteral("; ")));
        }
        return {path, {}};
    }
    return {{}, failures.join(QStringLiteral("; "))};
}

Room temporaryWithRoom(qint64 bytes) {
    const QStringList places = temporaryPlaces();
    QStringList failures;
    for (qsizetype i = 0; i < places.size(); ++i) {
        if (const auto why = makePlace(places[i], parentsAreOurs(places, i))) {
            failures << places[i] + QStringLiteral(" (") + *why + u')';
            continue;
        }
        struct statvfs disk {};
        if (::statvfs(QFile::encodeName(places[i]).constData(), &disk) != 0) {
            failures << places[i] + QStringLiteral(" (") + systemReason(errno) + u')';
            continue;
        }
        const auto available = static_cast<qint64>(std::min<unsigned long long>(
            static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize,
            std::numeric_limits<qint64>::max()));
        if (available >= bytes) {
            return {places[i], {}};
        }
        failures << places[i] + QStringLiteral(" (") +
                        QLocale::c().formattedDataSize(available, 1, QLocale::DataSizeSIFormat) +
                        QStringLiteral(" free)");
    }
    return {{}, failures.join(QStringLiteral(", "))};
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
    for (const QString& place : temporaryFolders(false)) {
        const QDir folder(place);
        for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
            if (!keep.contains(folder.filePath(name))) {
                QFile::remove(folder.filePath(name));
            }
        }
    }
}

} // namespace AppPaths
