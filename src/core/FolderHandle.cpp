/*
 * Wraps a folder's file descriptor, opened read-only as a directory and closed on exec, so later
 * lookups go through that descriptor and not a path. Handles move but never copy, and a moved-from
 * handle is left at -1, so its destructor closes nothing. openInside adds O_NOFOLLOW, and entries
 * and entry stat with AT_SYMLINK_NOFOLLOW, so a link is refused or reported as itself.
 */
#include "core/FolderHandle.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

} // namespace

FolderHandle::~FolderHandle() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_error(other.m_error) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    // Without this guard, moving a handle into itself would close the descriptor it then keeps.
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
        m_error = other.m_error;
    }
    return *this;
}

FolderHandle FolderHandle::open(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), folderFlags);
    // errno is read at once, before another call can overwrite it; 0 stands for success.
    return FolderHandle(fd, fd < 0 ? errno : 0);
}

FolderHandle FolderHandle::openInside(const QByteArray& name) const {
    const int fd = ::openat(m_fd, name.constData(), folderFlags | O_NOFOLLOW);
    return FolderHandle(fd, fd < 0 ? errno : 0);
}

QList<FolderHandle::Entry> FolderHandle::entries() const {
    QList<Entry> list;
    // The listing takes a handle of its own; this one stays open.
    const int listed = ::openat(m_fd, ".", folderFlags);
    // fdopendir takes ownership of the new descriptor only when it succeeds, so on failure it is
    // closed here.
    DIR* folder = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!folder) {
        if (listed >= 0) {
            ::close(listed);
        }
        return list;
    }
    while (const dirent* item = ::readdir(folder)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) {
            continue;
        }
        Entry found{QByteArray(item->d_name), {}};
        // An entry whose fstatat fails, such as one removed after readdir saw it, is left out of
        // the list.
        if (::fstatat(m_fd, item->d_name, &found.info, AT_SYMLINK_NOFOLLOW) == 0) {
            list.append(found);
        }
    }
    ::closedir(folder);
    return list;
}

bool FolderHandle::entry(const QByteArray& name, struct stat* info) const {
    return ::fstatat(m_fd, name.constData(), info, AT_SYMLINK_NOFOLLOW) == 0;
}
