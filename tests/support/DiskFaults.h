#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The disk as the code sees it, for tests whose program is linked with
// --wrap=write,--wrap=read,--wrap=fsync,--wrap=fdatasync,--wrap=ftruncate,
// --wrap=flock,--wrap=fstatvfs (see tests/CMakeLists.txt): write, read, the
// syncs and ftruncate of regular files, and the room a file system says it
// has (Scope's noSpace, Report), can be made to fail, or held, in ways no
// real disk does on demand.
// rename, unlink and unlinkat are replaced for the whole program, Qt's calls
// included.
namespace DiskFaults {

enum class Fault {
    none,
    lostWrite,       // a write says it wrote everything; half reached the file
    failingSync,     // fsync and fdatasync fail with EIO
    failingRename,   // a rename onto the file fails with EIO; the files stay
    failingTruncate, // ftruncate fails with EIO; the file keeps its length
    failingRead,     // a read fails with EIO: a file that opens but cannot be read
    crossDevice,     // a rename onto the path fails with EXDEV: another file system
    noSpace,         // a write fails with ENOSPC, and fstatvfs finds no room left: a full
                     // disk under one folder
};

// Where `pathPart` must be found in a path for the fault to meet it.
enum class Match {
    anywhere,
    atEnd, // "store.json" meets "…/store.json", not "…/store.json.damaged-…"
};

// The fault every read, write, sync, ftruncate and rename of a regular file
// meets while it lives; with `pathPart`, only of a file whose path holds it.
class Scope {
public:
    explicit Scope(Fault fault, const QString& pathPart = {}, Match match = Match::anywhere);
    // The same, for a file whose path holds any of `pathParts` (none: every file).
    Scope(Fault fault, const QStringList& pathParts, Match match = Match::anywhere);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

// What a file system says of itself (fstatvfs) while a Report lives, for a
// folder whose path holds `pathPart`: only what it says; files are still
// made and written as before. Several may live at once; each one that meets
// a folder changes its answer, in the order they were made.
class Report {
public:
    enum class Says {
        noInodesForUsers,  // f_favail 0 (f_ffree as it is), bytes as they are; a
                           // file system that counts inodes
        onlyRootsReserve,  // f_bavail 0 while f_bfree is the whole disk
        inodesUncounted,   // f_files, f_ffree and f_favail 0: a file system that
                           // does not count them (btrfs, many FUSE ones)
        fewInodesForUsers, // f_favail `inodes`, counted as above
    };
    Report(const QString& pathPart, Says says, unsigned long inodes = 0);
    ~Report();
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
};

// While it lives, every fsync of a file whose path contains `name` made on
// another thread waits until release(); one made on the gate's own thread
// goes through and is counted apart.
class SyncGate {
public:
    explicit SyncGate(const QString& name);
    ~SyncGate(); // releases
    SyncGate(const SyncGate&) = delete;
    SyncGate& operator=(const SyncGate&) = delete;

    void release();
    int syncs() const;            // on any thread, held or not
    int syncsOnOwnThread() const; // on the thread that made the gate
};

// The same for every read of a file whose path contains `name`: a slow disk
// under a long file.
class ReadGate {
public:
    explicit ReadGate(const QString& name);
    ~ReadGate(); // releases
    ReadGate(const ReadGate&) = delete;
    ReadGate& operator=(const ReadGate&) = delete;

    void release();
    int reads() const;            // on any thread, held or not
    int readsOnOwnThread() const; // on the thread that made the gate
};

// While it lives, records in order the renames onto, and the fsyncs and
// fdatasyncs of, every path (file or folder) that contains `pathPart`:
// "rename <to>", "fsync <path>", "fdatasync <path>".
class Journal {
public:
    explicit Journal(const QString& pathPart);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    QStringList entries() const;
};

// While it lives, the first removal (unlink, unlinkat) of a name that ends
// in `name` runs `act` just before it, once: what another user may do
// between a check and the act it allowed.
class BeforeRemoval {
public:
    BeforeRemoval(const QString& name, std::function<void()> act);
    ~BeforeRemoval();
    BeforeRemoval(const BeforeRemoval&) = delete;
    BeforeRemoval& operator=(const BeforeRemoval&) = delete;

    bool ran() const;
};

// How many flock calls found the lock held by another (EWOULDBLOCK), in all
// the program's life; a test waits for it to grow to know that a taker is
// trying.
int busyLockTries();

} // namespace DiskFaults
