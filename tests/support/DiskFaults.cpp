/*
 * Lets tests make file calls fail, stall or report on demand. The __wrap_ functions stand in for
 * write, read, fsync, fdatasync, ftruncate, flock and fstatvfs when the linker wraps them, and
 * they call the __real_ ones; rename, unlink and unlinkat are defined here outright. The RAII
 * classes at the end set process-wide state in the anonymous namespace while they live, and every
 * wrapped call reads that state on whatever thread makes it. Atomic flags let a wrapper return at
 * once when nothing of its kind is set, so locks and /proc lookups cost only while a test asked
 * for them.
 */
#include "support/DiskFaults.h"

#include <QFile>
#include <QList>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

// Checked first by every wrapper, on any thread; none lets each call go straight through.
std::atomic<DiskFaults::Fault> activeFault = DiskFaults::Fault::none;
QList<QByteArray> faultyPathParts; // set before activeFault, cleared after it
// Whether a part must end the path or may sit anywhere in it; read unlocked together with
// faultyPathParts, and only after activeFault is seen set.
DiskFaults::Match faultyPathMatch = DiskFaults::Match::anywhere;

// One holding point for a kind of call: name picks files by substring, owner is the thread that
// set it up, calls counts every matching call and ownThreadCalls the owner's share; active is
// atomic so a call can skip the mutex when no gate is set.
struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    QByteArray name;
    std::thread::id owner;
    int calls = 0;
    int ownThreadCalls = 0;
    std::atomic<bool> active = false;
};
Gate syncGate;
Gate readGate;

// What a Journal records; entries grow under the mutex from any thread that renames or syncs a
// matching path.
struct Record {
    std::mutex mutex;
    QByteArray pathPart;
    QStringList entries;
    std::atomic<bool> active = false;
};
Record journal;

// Appends "<call> <path>" for a path holding the journal's part, turning the bytes back into text
// with Qt's file-name decoding.
void note(const char* call, const QByteArray& path) {
    if (!journal.active) {
        return;
    }
    std::lock_guard lock(journal.mutex);
    if (path.contains(journal.pathPart)) {
        journal.entries.append(QString::fromLatin1(call) + u' ' + QFile::decodeName(path));
    }
}

// Never reset, so a test compares it with an earlier reading rather than with zero.
std::atomic<int> busyTries = 0;

// owner is used only as an identity: Report's destructor removes the entries that carry its own
// address.
struct StatvfsReport {
    const DiskFaults::Report* owner;
    QByteArray pathPart;
    DiskFaults::Report::Says says;
    unsigned long inodes;
};
std::mutex reportsMutex;
QList<StatvfsReport> statvfsReports;

// Applies every report whose part is in the path, in the order they were made, so a later one
// overwrites fields an earlier one set. For the two inode cases, a file system that counts none
// first gets 1,000,000 files and free inodes: fewInodesForUsers with inodes 5 on f_files 0 leaves
// f_files and f_ffree at 1,000,000 and f_favail at 5.
void changeReport(const QByteArray& path, struct statvfs* disk) {
    std::lock_guard lock(reportsMutex);
    for (const StatvfsReport& report : std::as_const(statvfsReports)) {
        if (!path.contains(report.pathPart)) {
            continue;
        }
        const bool countsInodes = report.says == DiskFaults::Report::Says::noInodesForUsers ||
                                  report.says == DiskFaults::Report::Says::fewInodesForUsers;
        if (countsInodes && disk->f_files == 0) {
            // One that counts none, here as one that does.
            disk->f_files = disk->f_ffree = 1'000'000;
        }
        switch (report.says) {
        case DiskFaults::Report::Says::noInodesForUsers:
            disk->f_favail = 0;
            break;
        // Every block is free yet none is open to users: the whole disk is root's reserve.
        case DiskFaults::Report::Says::onlyRootsReserve:
            disk->f_bavail = 0;
            disk->f_bfree = disk->f_blocks;
            break;
        case DiskFaults::Report::Says::inodesUncounted:
            disk->f_files = 0;
            disk->f_ffree = 0;
            disk->f_favail = 0;
            break;
        case DiskFaults::Report::Says::fewInodesForUsers:
            disk->f_favail = report.inodes;
            break;
        }
    }
}

struct RemovalHook {
    std::mutex mutex;
    QByteArray name;
    std::function<void()> act;
    std::atomic<bool> active = false;
    bool ran = false;
};
RemovalHook removalHook;

// The atomic test outside the lock keeps each removal cheap while no hook is set; the second test
// under the lock lets one thread win. The hook is switched off and act moved out before act runs,
// after the lock is dropped, so an act that removes a file itself returns at the first test
// instead of taking the same mutex again.
void beforeRemoval(const char* path) {
    if (!removalHook.active) {
        return;
    }
    std::function<void()> act;
    {
        std::lock_guard lock(removalHook.mutex);
        if (!removalHook.active || !QByteArray(path).endsWith(removalHook.name)) {
            return;
        }
        removalHook.active = false;
        removalHook.ran = true;
        act = std::move(removalHook.act);
    }
    act();
}

// Faults and gates touch only regular files, so reads and writes on pipes, sockets and terminals
// pass through.
bool isRegularFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// The path behind a descriptor, read from Linux's /proc/self/fd link; readlink does not end the
// text with a zero, hence the explicit length. Empty when the link cannot be read.
QByteArray pathOf(int fd) {
    char buffer[PATH_MAX];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t length = ::readlink(link.constData(), buffer, sizeof buffer);
    return length > 0 ? QByteArray(buffer, length) : QByteArray();
}

// With no parts set, the kind of fault alone decides. Otherwise any one part may match: with atEnd
// and part "store.json", "/d/store.json" meets it and "/d/store.json.bak" does not.
bool meetsPath(DiskFaults::Fault fault, const QByteArray& path) {
    if (activeFault != fault || faultyPathParts.isEmpty()) {
        return activeFault == fault;
    }
    return std::any_of(faultyPathParts.cbegin(), faultyPathParts.cend(),
                       [&path](const QByteArray& part) {
                           return faultyPathMatch == DiskFaults::Match::atEnd ? path.endsWith(part)
                                                                              : path.contains(part);
                       });
}

// The atomic comparison comes first, so fstat and readlink run only while this very fault is the
// active one.
bool meets(DiskFaults::Fault fault, int fd) {
    return activeFault == fault && isRegularFile(fd) && meetsPath(fault, pathOf(fd));
}

// A held call waits at most this long, so that a test fails rather than hangs.
constexpr auto longestHold = std::chrono::seconds(30);

// Counts a call on `fd` that the gate is for, and holds it when it is made
// on another thread than the gate's.
void pass(Gate& gate, int fd) {
    // The path is read before the lock so readlink runs outside it. A call on the owner thread is
    // only counted, so a test thread that syncs or reads by itself never waits on its own gate;
    // any other thread waits for release() or longestHold, then makes the real call either way.
    if (!gate.active || !isRegularFile(fd)) {
        return;
    }
    const QByteArray path = pathOf(fd);
    std::unique_lock lock(gate.mutex);
    if (path.contains(gate.name)) {
        ++gate.calls;
        if (std::this_thread::get_id() == gate.owner) {
            ++gate.ownThreadCalls;
        } else {
            gate.released.wait_for(lock, longestHold, [&gate] { return gate.open; });
        }
    }
}

// Sets the gate up closed, for the calling thread, with counts at zero; active is set last under
// the lock, so a call that sees it finds name and owner in place.
void openGate(Gate& gate, const QString& name) {
    std::lock_guard lock(gate.mutex);
    gate.open = false;
    gate.name = QFile::encodeName(name);
    gate.owner = std::this_thread::get_id();
    gate.calls = 0;
    gate.ownThreadCalls = 0;
    gate.active = true;
}

// open stays true, so every held call wakes and later ones pass too, until the gate is set up
// again.
void release(Gate& gate) {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.released.notify_all();
}

int calls(Gate& gate, bool ownThread) {
    std::lock_guard lock(gate.mutex);
    return ownThread ? gate.ownThreadCalls : gate.calls;
}

} // namespace

extern "C" {
// Under --wrap the linker binds these names to the C library's own functions.
ssize_t __real_write(int fd, const void* data, size_t size);
ssize_t __real_read(int fd, void* data, size_t size);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_ftruncate(int fd, off_t length);
int __real_flock(int fd, int operation);
int __real_fstatvfs(int fd, struct statvfs* disk);

// A failing read errs before the gate, so it is never held or counted.
ssize_t __wrap_read(int fd, void* data, size_t size) {
    if (meets(DiskFaults::Fault::failingRead, fd)) {
        errno = EIO;
        return -1;
    }
    pass(readGate, fd);
    return __real_read(fd, data, size);
}

// lostWrite writes half and reports the whole: for size 10, five bytes reach the file and 10 is
// returned; size > 1 keeps the half above zero. A real failure still returns -1 with its own
// errno.
ssize_t __wrap_write(int fd, const void* data, size_t size) {
    if (meets(DiskFaults::Fault::noSpace, fd)) {
        errno = ENOSPC;
        return -1;
    }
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
    if (meetsPath(DiskFaults::Fault::crossDevice, QByteArray(to))) {
        errno = EXDEV;
        return -1;
    }
    const int renamed = ::renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (renamed == 0) {
        note("rename", QByteArray(to));
    }
    return renamed;
}

// The same for unlink (QFile::remove) and unlinkat.
int unlink(const char* path) {
    // The raw syscall goes straight to the kernel, since both unlink and unlinkat in this program
    // lead back here; it returns -1 with errno set on failure, like the library call.
    beforeRemoval(path);
    return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

int unlinkat(int folder, const char* path, int flags) {
    beforeRemoval(path);
    return static_cast<int>(::syscall(SYS_unlinkat, folder, path, flags));
}

// A failing sync is answered before the gate, so it is neither held nor counted. The journal entry
// follows the gate, so a held sync is recorded once let through; no file-type check applies, so
// folders are recorded too.
int __wrap_fsync(int fd) {
    if (meets(DiskFaults::Fault::failingSync, fd)) {
        errno = EIO;
        return -1;
    }
    pass(syncGate, fd);
    if (journal.active) {
        note("fsync", pathOf(fd));
    }
    return __real_fsync(fd);
}

// The same steps as fsync, recorded under its own name.
int __wrap_fdatasync(int fd) {
    if (meets(DiskFaults::Fault::failingSync, fd)) {
        errno = EIO;
        return -1;
    }
    pass(syncGate, fd);
    if (journal.active) {
        note("fdatasync", pathOf(fd));
    }
    return __real_fdatasync(fd);
}

int __wrap_ftruncate(int fd, off_t length) {
    if (meets(DiskFaults::Fault::failingTruncate, fd)) {
        errno = EIO;
        return -1;
    }
    return __real_ftruncate(fd, length);
}

// A full disk says so of itself too: a folder under the fault's path has no
// room left; and what a Report makes it say.
int __wrap_fstatvfs(int fd, struct statvfs* disk) {
    // The real answer comes first and a failure is returned as it is. noSpace zeroes the free
    // blocks of any descriptor, folder or file, under its path; Reports apply afterwards and may
    // change those fields again.
    const int result = __real_fstatvfs(fd, disk);
    if (result != 0) {
        return result;
    }
    const QByteArray path = pathOf(fd);
    if (meetsPath(DiskFaults::Fault::noSpace, path)) {
        disk->f_bavail = 0;
        disk->f_bfree = 0;
    }
    changeReport(path, disk);
    return result;
}

// Only a refused nonblocking attempt counts; errno is set again after the count so the caller
// still reads EWOULDBLOCK.
int __wrap_flock(int fd, int operation) {
    const int result = __real_flock(fd, operation);
    if (result != 0 && errno == EWOULDBLOCK) {
        ++busyTries;
        errno = EWOULDBLOCK;
    }
    return result;
}
}

namespace DiskFaults {

// An empty part means no parts at all: the fault meets every regular file.
Scope::Scope(Fault fault, const QString& pathPart, Match match)
    : Scope(fault, pathPart.isEmpty() ? QStringList() : QStringList{pathPart}, match) {}

// The parts and match are written before the fault, and the destructor clears the fault before the
// parts, so a wrapper that sees the fault set finds its parts in place. A second Scope replaces
// the first one's state, and either destructor switches the fault off.
Scope::Scope(Fault fault, const QStringList& pathParts, Match match) {
    faultyPathParts.clear();
    for (const QString& part : pathParts) {
        faultyPathParts.append(QFile::encodeName(part));
    }
    faultyPathMatch = match;
    activeFault = fault;
}

Scope::~Scope() {
    activeFault = Fault::none;
    faultyPathParts.clear();
}

// Appended under the lock, so list order is the order the reports apply in.
Report::Report(const QString& pathPart, Says says, unsigned long inodes) {
    std::lock_guard lock(reportsMutex);
    statvfsReports.append({this, QFile::encodeName(pathPart), says, inodes});
}

Report::~Report() {
    std::lock_guard lock(reportsMutex);
    statvfsReports.removeIf([this](const StatvfsReport& report) { return report.owner == this; });
}

// Replaces any hook already set and clears ran; active is set last.
BeforeRemoval::BeforeRemoval(const QString& name, std::function<void()> act) {
    std::lock_guard lock(removalHook.mutex);
    removalHook.name = QFile::encodeName(name);
    removalHook.act = std::move(act);
    removalHook.ran = false;
    removalHook.active = true;
}

// Switches the hook off and drops act with whatever it captured, so it cannot run once its owner
// is gone.
BeforeRemoval::~BeforeRemoval() {
    std::lock_guard lock(removalHook.mutex);
    removalHook.active = false;
    removalHook.act = nullptr;
}

// Read under the lock, since the removing thread sets it there.
bool BeforeRemoval::ran() const {
    std::lock_guard lock(removalHook.mutex);
    return removalHook.ran;
}

SyncGate::SyncGate(const QString& name) {
    openGate(syncGate, name);
}

// Releasing before switching off wakes every held sync instead of leaving it to wait out
// longestHold.
SyncGate::~SyncGate() {
    release();
    syncGate.active = false;
}

void SyncGate::release() {
    ::release(syncGate);
}

// Includes the owner's own calls and any still held.
int SyncGate::syncs() const {
    return calls(syncGate, false);
}

int SyncGate::syncsOnOwnThread() const {
    return calls(syncGate, true);
}

ReadGate::ReadGate(const QString& name) {
    openGate(readGate, name);
}

// Released first, for the same reason as SyncGate.
ReadGate::~ReadGate() {
    release();
    readGate.active = false;
}

void ReadGate::release() {
    ::release(readGate);
}

int ReadGate::reads() const {
    return calls(readGate, false);
}

int ReadGate::readsOnOwnThread() const {
    return calls(readGate, true);
}

// Clears the entries of an earlier Journal; active is set last.
Journal::Journal(const QString& pathPart) {
    std::lock_guard lock(journal.mutex);
    journal.pathPart = QFile::encodeName(pathPart);
    journal.entries.clear();
    journal.active = true;
}

// Only stops recording; the entries stay until the next Journal.
Journal::~Journal() {
    journal.active = false;
}

// A copy, taken under the lock while other threads may still append.
QStringList Journal::entries() const {
    std::lock_guard lock(journal.mutex);
    return journal.entries;
}

int busyLockTries() {
    return busyTries;
}

} // namespace DiskFaults
