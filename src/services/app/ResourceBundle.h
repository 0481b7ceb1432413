#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

#include <optional>

// Finds the application's own resources. The main resource folder is
// LECTORIA_RESOURCE_DIR, else "resources" beside the executable, else the
// installed share folder. The resource bundle "Lectoria_Lectoria.bundle"
// lies in one of the candidate folders.
class ResourceBundle {
public:
    ResourceBundle() = delete;

    inline static const QString bundleName = QStringLiteral("Lectoria_Lectoria.bundle");

    // Empty when no resource folder exists.
    static QString mainResourceDirectory();

    // The resource bundle, found once. A missing bundle is logged once and
    // the application goes on without those resources.
    static std::optional<QDir> module();

    // The first candidate folder that holds the bundle.
    static std::optional<QDir> locate(const QStringList& candidateFolders);

    static QStringList candidateFolders();
};
