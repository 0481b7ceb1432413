#include "platform/AppPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether the folder is ours alone: a real directory, owned by us, 0700.
bool isPrivateFolder(const QByteArray& path) {
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid()) {
        return false;
    }
    return (info.st_mode & 0777) == 0700 || ::chmod(path.constData(), 0700) == 0;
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

QString temporary() {
    // Speech files hold what the user reads: they go to a folder of ours
    // inside the shared one, never beside other users' files.
    const QString shared = QDir::tempPath();
    const QString folder = shared + QStringLiteral("/lectoria-") + QString::number(::getuid());
    const QByteArray encoded = QFile::encodeName(folder);
    ::mkdir(encoded.constData(), 0700);
    if (isPrivateFolder(encoded)) {
        return folder;
    }
    // Someone else's, or not a folder: one of our own under another name,
    // kept for the rest of the run.
    static std::mutex mutex;
    static QHash<QString, QString> fallbacks;
    std::lock_guard lock(mutex);
    QString& fallback = fallbacks[shared];
    if (fallback.isEmpty() || !isPrivateFolder(QFile::encodeName(fallback))) {
        QByteArray pattern = QFile::encodeName(folder) + "-XXXXXX";
        fallback = ::mkdtemp(pattern.data()) ? QFile::decodeName(pattern) : shared;
    }
    return fallback;
}

void clearTemporary(const QStringList& keep) {
    const QDir folder(temporary());
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!keep.contains(folder.filePath(name))) {
            QFile::remove(folder.filePath(name));
        }
    }
}

} // namespace AppPaths
