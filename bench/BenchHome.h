#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QFuture>
#include <QString>
#include <QTemporaryDir>

// A private home for one benchmark process: HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_CACHE_HOME and TMPDIR point into a temporary folder
// (under LECTORIA_BENCH_DIR when set, to measure another disk), so nothing
// the user keeps is read or written.
class BenchHome {
public:
    BenchHome();
    ~BenchHome();
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;

    // The home of this process, while it exists.
    static BenchHome& current();

    QString root() const { return m_root.path(); }
    // A new empty folder inside the home.
    QString makeFolder(const QString& name) const;
    // Points XDG_CACHE_HOME somewhere else, so a service sees another
    // cache folder.
    static void setCacheHome(const QString& path);

private:
    QTemporaryDir m_root;
};

// Runs the GUI thread's queue until the future is done, as the application's
// event loop would.
template <typename T> T awaitResult(QFuture<T> future) {
    while (!future.isFinished()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if constexpr (!std::is_void_v<T>) {
        return future.result();
    }
}

// Sends the process's standard output to /dev/null while it lives: the
// services log every call, and the benchmark's own table must stay readable.
class QuietStandardOutput {
public:
    QuietStandardOutput();
    ~QuietStandardOutput();
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

private:
    int m_saved = -1;
};
