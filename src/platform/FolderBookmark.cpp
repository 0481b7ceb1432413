/*
 * Turns a local folder URL into bookmark bytes and back, giving the reason in the error text, with
 * empty data, when a URL or byte string is refused.
 */
#include "platform/FolderBookmark.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

namespace FolderBookmark {

Created create(const QUrl& folder) {
    if (!folder.isLocalFile()) {
        return {{}, QStringLiteral("“%1” is not a local folder").arg(folder.toString())};
    }
    const QFileInfo info(folder.toLocalFile());
    if (!info.exists()) {
        return {{}, QStringLiteral("The folder “%1” doesn’t exist").arg(info.absoluteFilePath())};
    }
    if (!info.isDir()) {
        return {{}, QStringLiteral("“%1” is not a folder").arg(info.absoluteFilePath())};
    }
    // cleanPath drops "." and ".." parts and a trailing slash, so "/home/a/../b/" is stored as
    // "/home/b".
    return {QDir::cleanPath(info.absoluteFilePath()).toUtf8(), {}};
}

Resolved resolve(const QByteArray& data) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString path = decoder.decode(data);
    if (decoder.hasError() || path.isEmpty() || !QDir::isAbsolutePath(path) ||
        path.contains(QChar(0))) {
        return {{}, false, QStringLiteral("The bookmark data isn’t in the correct format")};
    }
    const QFileInfo info(path);
    // A missing path, or one that is now a file, is stale, yet its URL is still returned.
    const bool stale = !info.isDir();
    return {QUrl::fromLocalFile(path), stale, {}};
}

} // namespace FolderBookmark
