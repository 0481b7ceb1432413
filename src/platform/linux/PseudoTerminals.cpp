#include "platform/linux/PseudoTerminals.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QSet>

#include <dirent.h>
#include <unistd.h>

namespace PseudoTerminals {
namespace {

// No desktop has more; a bound all the same.
constexpr int mostProcesses = 65536;

QByteArray procPath(qint64 pid, const char* entry) {
    return "/proc/" + QByteArray::number(pid) + '/' + entry;
}

// The multiplexer every pseudo-terminal's master side is opened through.
bool isMultiplexer(const QByteArray& target) {
    return target == "/dev/ptmx" || target == "/dev/pts/ptmx";
}

// Absent when the process's descriptors cannot be read.
std::optional<bool> holdsMaster(qint64 pid) {
    const QByteArray folder = procPath(pid, "fd");
    DIR* fds = ::opendir(folder.constData());
    if (!fds) {
        return std::nullopt;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64] = {};
        const QByteArray link = folder + '/' + entry->d_name;
        const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
        if (length > 0 && isMultiplexer(QByteArray(target, static_cast<int>(length)))) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// Every process's parent, read once.
QHash<qint64, QList<qint64>> childrenByParent() {
    QHash<qint64, QList<qint64>> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    int count = 0;
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number || ++count > mostProcesses) {
            continue;
        }
        QFile stat(QString::fromLatin1(procPath(pid, "stat")));
        if (!stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        // "pid (name) state ppid …": the name may hold anything, even ')'.
        const QByteArray line = stat.readLine(4096);
        const int end = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(end + 2).split(' ');
        if (end > 0 && fields.size() > 1) {
            children[fields.at(1).toLongLong()] << pid;
        }
    }
    return children;
}

} // namespace

std::optional<bool> heldBy(qint64 pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::optional<bool> own = holdsMaster(pid);
    if (!own || *own) {
        return own;
    }
    // The ones it started: those it may not read (another user's) say nothing.
    const QHash<qint64, QList<qint64>> children = childrenByParent();
    QList<qint64> waiting = children.value(pid);
    QSet<qint64> seen{pid};
    while (!waiting.isEmpty() && seen.size() < mostProcesses) {
        const qint64 next = waiting.takeFirst();
        if (seen.contains(next)) {
            continue;
        }
        seen.insert(next);
        if (holdsMaster(next).value_or(false)) {
            return true;
        }
        waiting << children.value(next);
    }
    return false;
}

} // namespace PseudoTerminals
