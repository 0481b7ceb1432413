#include "support/DiskFaults.h"

#include <QFile>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<DiskFaults::Fault> activeFault = DiskFaults::Fault::none;
QByteArray faultyPathPart; // set before activeFault, cleared after it

struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    QByteArray name;
    std::thread::id owner;
    int syncs = 0;
    int ownThreadSyncs = 0;
};
Gate gate;
std::atomic<bool> gateActive = false;

bool isRegularFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

QByteArray pathOf(int fd) {
    char buffer[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t length = ::readlink(link.constData(), buffer, sizeof buffer);
    return length > 0 ? QByteArray(buffer, length) : QByteArray();
}

bool meetsPath(DiskFaults::Fault fault, const QByteArray& path) {
    return activeFault == fault && (faultyPathPart.isEmpty() || path.contains(faultyPathPart));
}

bool meets(DiskFaults::Fault fault, int fd) {
    return activeFault == fault && isRegularFile(fd) && meetsPath(fault, pathOf(fd));
}

// A held sync waits at most this long, so that a test fails rather than hangs.
constexpr auto longestHold = std::chrono::seconds(30);

} // namespace

extern "C" {
ssize_t __real_write(int fd, const void* data, size_t size);
int __real_fsync(int fd);

ssize_t __wrap_write(int fd, const void* data, size_t size) {
    if (size > 1 && meets(DiskFaults::Fault::lostWrite, fd)) {
        const ssize_t written = __real_write(fd, data, size / 2);
        return written < 0 ? written : static_cast<ssize_t>(size);
    }
    return __real_write(fd, data, size);
}

// Defined here, the program's rename is also the one libQt6Core calls
// (QSaveFile::commit).
int rename(const char* from, const char* to) {
    if (meetsPath(DiskFaults::Fault::failingRename, QByteArray(to))) {
        errno = EIO;
        return -1;
    }
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

int __wrap_fsync(int fd) {
    if (meets(DiskFaults::Fault::failingSync, fd)) {
        errno = EIO;
        return -1;
    }
    if (gateActive && isRegularFile(fd)) {
        const QByteArray path = pathOf(fd);
        std::unique_lock lock(gate.mutex);
        if (path.contains(gate.name)) {
            ++gate.syncs;
            if (std::this_thread::get_id() == gate.owner) {
                ++gate.ownThreadSyncs;
            } else {
                gate.released.wait_for(lock, longestHold, [] { return gate.open; });
            }
        }
    }
    return __real_fsync(fd);
}
}

namespace DiskFaults {

Scope::Scope(Fault fault, const QString& pathPart) {
    faultyPathPart = QFile::encodeName(pathPart);
    activeFault = fault;
}

Scope::~Scope() {
    activeFault = Fault::none;
    faultyPathPart.clear();
}

SyncGate::SyncGate(const QString& name) {
    std::lock_guard lock(gate.mutex);
    gate.open = false;
    gate.name = QFile::encodeName(name);
    gate.owner = std::this_thread::get_id();
    gate.syncs = 0;
    gate.ownThreadSyncs = 0;
    gateActive = true;
}

SyncGate::~SyncGate() {
    release();
    gateActive = false;
}

void SyncGate::release() {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.released.notify_all();
}

int SyncGate::syncs() const {
    std::lock_guard lock(gate.mutex);
    return gate.syncs;
}

int SyncGate::syncsOnOwnThread() const {
    std::lock_guard lock(gate.mutex);
    return gate.ownThreadSyncs;
}

} // namespace DiskFaults
