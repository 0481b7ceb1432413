#pragma once

#include <QString>

// The disk as the code sees it, for tests whose program is linked with
// --wrap=write,--wrap=fsync (see tests/CMakeLists.txt): write and fsync of
// regular files can be made to fail, or held, in ways no real disk does on
// demand. rename is replaced for the whole program, Qt's calls included.
namespace DiskFaults {

enum class Fault {
    none,
    lostWrite,     // a write says it wrote everything; half reached the file
    failingSync,   // fsync fails with EIO
    failingRename, // a rename onto the file fails with EIO; the files stay
};

// The fault every write, fsync and rename of a regular file meets while it
// lives; with `pathPart`, only of a file whose path contains it.
class Scope {
public:
    explicit Scope(Fault fault, const QString& pathPart = {});
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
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

} // namespace DiskFaults
