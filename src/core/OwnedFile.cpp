#include "core/OwnedFile.h"

#include <QCoreApplication>
#include <QFile>
#include <QtConcurrent>

std::shared_ptr<const OwnedFile> OwnedFile::adopt(const QUrl& file) {
    return std::shared_ptr<const OwnedFile>(new OwnedFile(file));
}

OwnedFile::~OwnedFile() {
    const QString path = m_url.toLocalFile();
    if (path.isEmpty()) {
        return;
    }
    // Without the application (its very end) there are no workers left.
    if (!QCoreApplication::instance()) {
        QFile::remove(path);
        return;
    }
    (void)QtConcurrent::run([path] { QFile::remove(path); });
}
