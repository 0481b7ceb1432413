#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

// A remembered folder. The bookmark is the folder's absolute path as UTF-8
// bytes; it is stale once that folder no longer exists.
namespace FolderBookmark {

struct Created {
    QByteArray data;
    QString error; // empty on success
};

struct Resolved {
    QUrl url;
    bool stale = false;
    QString error; // empty on success
};

Created create(const QUrl& folder);
Resolved resolve(const QByteArray& data);

} // namespace FolderBookmark
