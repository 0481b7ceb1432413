#include "platform/AppPaths.h"

#include <QDir>
#include <QStandardPaths>

namespace AppPaths {

QString applicationSupport() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString downloads() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QString temporary() {
    return QDir::tempPath();
}

} // namespace AppPaths
