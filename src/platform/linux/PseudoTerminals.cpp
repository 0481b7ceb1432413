#include "platform/linux/PseudoTerminals.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace PseudoTerminals {
namespace {

// No desktop has more; a bound all the same.
constexpr int mostProcesses = 65536;

QByteArray procPath(qint64 pid, const char* entry) {
    return "/proc/" + QByteArray::number(pid) + '/' + entry;
}

bool isNumber(const char* name) {
    return std::isdigit(static_cast<unsigned char>(name[0])) != 0;
}

// The multiplexer every pseudo-terminal's master side is opened through;
// the second is the same device, where /dev/ptmx links to it (containers).
bool isMultiplexer(const QByteArray& target) {
    return target == "/dev/ptmx" || target == "/dev/pts/ptmx";
}

// What a small file of /proc holds (its first `most` bytes); none when it
// cannot be read.
std::optional<QByteArray> readSmall(const QByteArray& path, int most) {
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    QByteArray contents(most, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < most) {
        const ssize_t got = ::read(fd, contents.data() + done, static_cast<size_t>(most - done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += got;
    }
    ::close(fd);
    contents.truncate(done);
    return contents;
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
        const ssize_t length = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
        if (length > 0 && isMultiplexer(QByteArray(target, static_cast<int>(length)))) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// Whether this kernel lists each thread's children (/proc/<pid>/task/<tid>/children).
bool kernelListsChildren() {
    static const bool lists = ::access("/proc/thread-self/children", R_OK) == 0;
    return lists;
}

// The processes `pid` started, as the kernel lists them for each of its
// threads: what a look at them costs does not grow with the desktop's
// processes.
QList<qint64> listedChildren(qint64 pid) {
    QList<qint64> children;
    DIR* tasks = ::opendir(procPath(pid, "task").constData());
    if (!tasks) {
        return children;
    }
    while (const dirent* task = ::readdir(tasks)) {
        if (!isNumber(task->d_name)) {
            continue;
        }
        const auto listed =
            readSmall(procPath(pid, "task/") + task->d_name + "/children", 64 * 1024);
        for (const QByteArray& child : listed.value_or(QByteArray()).split(' ')) {
            if (const qint64 id = child.trimmed().toLongLong(); id > 0) {
                children << id;
            }
        }
    }
    ::closedir(tasks);
    return children;
}

// Every process's children, from each one's parent, read once: what a
// kernel without the lists above leaves.
QHash<qint64, QList<qint64>> childrenByParent() {
    QHash<qint64, QList<qint64>> children;
    DIR* processes = ::opendir("/proc");
    if (!processes) {
        return children;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(processes)) {
        if (!isNumber(entry->d_name) || ++count > mostProcesses) {
            continue;
        }
        const qint64 pid = QByteArray(entry->d_name).toLongLong();
        // "pid (name) state ppid …": the name may hold anything, even ')'.
        const auto line = readSmall(procPath(pid, "stat"), 512);
        const qsizetype end = line ? line->lastIndexOf(')') : -1;
        if (end <= 0) {
            continue;
        }
        const QList<QByteArray> fields = line->mid(end + 2).split(' ');
        if (fields.size() > 1) {
            children[fields.at(1).toLongLong()] << pid;
        }
    }
    ::closedir(processes);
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
    QHash<qint64, QList<qint64>> everyones;
    const bool listed = kernelListsChildren();
    if (!listed) {
        everyones = childrenByParent();
    }
    const auto childrenOf = [&](qint64 parent) {
        return listed ? listedChildren(parent) : everyones.value(parent);
    };
    QList<qint64> waiting = childrenOf(pid);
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
        waiting << childrenOf(next);
    }
    return false;
}

} // namespace PseudoTerminals
