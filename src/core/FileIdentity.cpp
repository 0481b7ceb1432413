/*
 * Two paths count as one when stat, following links, succeeds on both and gives the same device
 * and inode numbers.
 */
#include "core/FileIdentity.h"

#include <QFile>

#include <sys/stat.h>

namespace FileIdentity {

bool same(const QString& a, const QString& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 &&
           ::stat(QFile::encodeName(b).constData(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

} // namespace FileIdentity
