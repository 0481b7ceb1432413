#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

#include <optional>

// Finds the application's own resources. The main resource folder is
// LECTORIA_RESOURCE_DIR, else "resources" beside the executable (a build
// folder), else "lectoria/resources" in the data folder of the prefix the
// executable is installed in. The resource bundle "Lectoria_Lectoria.bundle"
// lies in one of the candidate folders.
class ResourceBundle {
public:
    ResourceBundle() = delete;

    inline static const QString bundleName = QStringLiteral("Lectoria_Lectoria.bundle");

    // Empty when no resource folder exists.
    static QString mainResourceDirectory();

    // The data folder ("share") of the prefix the executable is installed
    // in, whether or not it exists: <prefix>/bin/lectoria gives
    // <prefix>/share.
    static QString installedDataDirectory();

    // The installed README, empty when there is none.
    static QString installedReadme();

    // The resource bundle, found once. A missing bundle is logged once and
    // the application goes on without those resources.
    static std::optional<QDir> module();

    // The first candidate folder that holds the bundle.
    static std::optional<QDir> locate(const QStringList& candidateFolders);

    static QStringList candidateFolders();
};
