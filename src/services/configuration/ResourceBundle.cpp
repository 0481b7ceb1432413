/*
 * Locates resource folders on disk. mainResourceDirectory picks a single folder, and
 * candidateFolders appends the executable's folder after it. module searches those folders once
 * for the bundle and caches the result for the rest of the process. installedDataDirectory and
 * installedReadme derive install paths from the executable's folder plus a relative path set at
 * build time.
 */
#include "services/configuration/ResourceBundle.h"

#include "core/Log.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <mutex>

QString ResourceBundle::mainResourceDirectory() {
    const QString configured = qEnvironmentVariable("LECTORIA_RESOURCE_DIR");
    if (!configured.isEmpty()) {
        // A set LECTORIA_RESOURCE_DIR is final: if it is not a directory the result is empty, with
        // no fallback to the other candidates. It is made absolute but not canonical, unlike the
        // fallbacks, so symbolic links in it are kept.
        return QFileInfo(configured).isDir() ? QDir(configured).absolutePath() : QString();
    }
    const QString appDir = QCoreApplication::applicationDirPath();
    for (const QString& candidate :
         {appDir + QStringLiteral("/resources"),
          installedDataDirectory() + QStringLiteral("/lectoria/resources")}) {
        if (QFileInfo(candidate).isDir()) {
            return QDir(candidate).canonicalPath();
        }
    }
    return {};
}

QString ResourceBundle::installedDataDirectory() {
    // The build knows where the data folder lies relative to the program's.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QStringLiteral(LECTORIA_DATA_DIR_FROM_APPLICATION_DIR));
}

QString ResourceBundle::installedReadme() {
    const QString readme = installedDataDirectory() + QStringLiteral("/lectoria/README.md");
    return QFileInfo(readme).isFile() ? readme : QString();
}

QStringList ResourceBundle::candidateFolders() {
    // The resource folder, then the folder that holds the program itself.
    QStringList folders;
    const QString resources = mainResourceDirectory();
    if (!resources.isEmpty()) {
        folders << resources;
    }
    folders << QCoreApplication::applicationDirPath();
    return folders;
}

std::optional<QDir> ResourceBundle::locate(const QStringList& candidateFolders) {
    for (const QString& folder : candidateFolders) {
        // Folders that are not directories are skipped. Among the rest, list order alone decides
        // which bundle wins.
        if (!QFileInfo(folder).isDir()) {
            continue;
        }
        const QString bundle = folder + QLatin1Char('/') + bundleName;
        if (QFileInfo(bundle).isDir()) {
            return QDir(bundle);
        }
    }
    return std::nullopt;
}

std::optional<QDir> ResourceBundle::module() {
    static std::once_flag once;
    static std::optional<QDir> bundle;
    // call_once runs the search and the error log a single time, even when several threads make
    // the first call. A bundle that appears later is never seen.
    std::call_once(once, [] {
        bundle = locate(candidateFolders());
        if (!bundle) {
            Log::error(Log::Area::app,
                       QStringLiteral("❌ unable to find bundle named Lectoria_Lectoria"));
        }
    });
    return bundle;
}
