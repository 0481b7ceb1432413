#pragma once

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// File modes bind this thread, and the threads it starts from now on, even
// when the tests run as root: for as long as it lives, the capabilities that
// override them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) are set aside.
class ModesBind {
public:
    ModesBind() {
        ::syscall(SYS_capget, &m_header, m_saved);
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &m_header, lowered);
    }
    ~ModesBind() { ::syscall(SYS_capset, &m_header, m_saved); }
    ModesBind(const ModesBind&) = delete;
    ModesBind& operator=(const ModesBind&) = delete;

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
};

// Ways a store is there but cannot be read.
enum class StoreFault {
    noPermission, // mode 000
    pipe,         // a FIFO with no writer: opening it for reading waits for one
};

inline const char* nameOf(StoreFault fault) {
    return fault == StoreFault::pipe ? "a FIFO" : "mode 000";
}

// Puts the fault in place of the file at `path` (which may be missing for a
// FIFO).
inline bool makeUnreadable(const QString& path, StoreFault fault) {
    const QByteArray name = QFile::encodeName(path);
    if (fault == StoreFault::noPermission) {
        return ::chmod(name.constData(), 0) == 0;
    }
    ::unlink(name.constData());
    return ::mkfifo(name.constData(), 0600) == 0;
}

// Whether the fault is still in place, untouched: the same mode 000 file,
// or still a FIFO.
inline bool faultStays(const QString& path, StoreFault fault) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return false;
    }
    return fault == StoreFault::pipe ? S_ISFIFO(info.st_mode)
                                     : S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0;
}

// The permission bits of the entry at `path` itself (a link's own, not
// those of what it names); 0 when there is none.
inline mode_t modeOf(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The bytes of a file whatever its mode.
inline QByteArray bytesOf(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    ::chmod(name.constData(), 0600);
    QFile file(path);
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    ::chmod(name.constData(), info.st_mode & 07777);
    return bytes;
}

// A folder's entries, links as their text and files as their bytes, so that
// a test can tell that nothing changed.
inline QMap<QString, QByteArray> entriesUnder(const QString& folder) {
    QMap<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QFile file(path);
        entries.insert(path,
                       info.isSymLink() ? "link " + QFile::encodeName(info.symLinkTarget())
                       : info.isDir()   ? QByteArray("folder")
                       : info.isFile() && file.open(QIODevice::ReadOnly)
                           ? "file " + QByteArray::number(info.permissions()) + ' ' + file.readAll()
                           : QByteArray("other"));
    }
    return entries;
}
