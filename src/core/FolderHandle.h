#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/stat.h>

// A folder opened as what it is: what is listed, made or removed through the
// handle happens in that folder, whatever its path is made to lead to
// meanwhile (a rename, a link put in its place).
class FolderHandle {
public:
    // One entry of the folder, as it is itself: a link is a link.
    struct Entry {
        QByteArray name;
        struct stat info {};
    };

    FolderHandle() = default;
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    // The folder at `path`, through links on the way to it and at its end.
    static FolderHandle open(const QString& path);
    // The folder `name` inside this one, never through a link there.
    FolderHandle openInside(const QByteArray& name) const;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // The errno of the open that failed; 0 when open.
    int error() const { return m_error; }

    // The entries but "." and "..", in no order; nothing is followed. Empty
    // when the folder cannot be listed.
    QList<Entry> entries() const;
    // The entry `name` as it is itself; false when there is none.
    bool entry(const QByteArray& name, struct stat* info) const;

private:
    explicit FolderHandle(int fd, int error)
        : m_fd(fd)
        , m_error(error) {}

    int m_fd = -1;
    int m_error = 0;
};
