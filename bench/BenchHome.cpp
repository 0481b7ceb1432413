/*
 * Gives a benchmark process private home, config, data, cache and temporary folders inside a
 * QTemporaryDir, and points HOME, the XDG folders and TMPDIR at them. The constructor records the
 * instance in a file-scope pointer and the destructor clears it, so current() works only while a
 * BenchHome is alive. QuietStandardOutput swaps the stdout descriptor for /dev/null while it lives
 * and restores it when destroyed.
 */
#include "BenchHome.h"

#include <QDir>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Set by the constructor and cleared by the destructor. With two homes alive it names the newer
// one, and destroying either of them clears it.
BenchHome* currentHome = nullptr;

// The trailing XXXXXX is QTemporaryDir's template placeholder, which is replaced by random
// characters to make a unique folder.
QString tempParent() {
    const QString chosen = qEnvironmentVariable("LECTORIA_BENCH_DIR");
    return (chosen.isEmpty() ? QDir::tempPath() : chosen) +
           QStringLiteral("/lectoria-bench-XXXXXX");
}

} // namespace

BenchHome::BenchHome()
    : m_root(tempParent()) {
    const QString root = m_root.path();
    for (const char* folder : {"home", "config", "data", "cache", "tmp"}) {
        QDir(root).mkpath(QString::fromLatin1(folder));
    }
    qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
    qputenv("TMPDIR", (root + QStringLiteral("/tmp")).toUtf8());
    setCacheHome(root + QStringLiteral("/cache"));
    currentHome = this;
}

BenchHome::~BenchHome() {
    currentHome = nullptr;
}

BenchHome& BenchHome::current() {
    Q_ASSERT(currentHome);
    return *currentHome;
}

// Removes whatever an earlier call with the same name left there, so each call starts the folder
// empty.
QString BenchHome::makeFolder(const QString& name) const {
    const QString path = m_root.path() + u'/' + name;
    QDir(path).removeRecursively();
    QDir().mkpath(path);
    return path;
}

void BenchHome::setCacheHome(const QString& path) {
    qputenv("XDG_CACHE_HOME", path.toUtf8());
}

QuietStandardOutput::QuietStandardOutput() {
    // Flushed first, so text already buffered reaches the real output before the descriptor is
    // swapped.
    std::fflush(stdout);
    // Keeps a duplicate of the real stdout for the destructor. If dup fails, m_saved stays -1 and
    // stdout is never restored.
    m_saved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

QuietStandardOutput::~QuietStandardOutput() {
    // Flushed so that output buffered while quiet goes to /dev/null, not to the restored
    // descriptor.
    std::fflush(stdout);
    if (m_saved >= 0) {
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
    }
}
