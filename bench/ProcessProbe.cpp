/*
 * Reads a Linux process's resident memory from /proc, and for each of its threads its name,
 * voluntary context switches and CPU time. It also subtracts two such samples thread by thread.
 * sample() is called before and after a period, and between() turns the pair into per-thread
 * differences matched by thread id.
 */
#include "ProcessProbe.h"

#include <QDir>
#include <QFile>
#include <QHash>

namespace {

// An unreadable file, such as one from a process or thread that has ended, gives an empty array,
// which the callers treat as absent.
QByteArray readProcFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The number after "Name:" in a /proc status file, or -1.
qint64 statusField(const QByteArray& status, const QByteArray& name) {
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(name + ':')) {
            // For example, "VmRSS:\t  1234 kB" gives 1234: the part after the colon is trimmed,
            // and the unit after the first space is dropped.
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

} // namespace

namespace ProcessProbe {

Sample sample(qint64 pid) {
    Sample result;
    const QString base = QStringLiteral("/proc/%1").arg(pid);
    const QByteArray status = readProcFile(base + QStringLiteral("/status"));
    // With no status file there is no such process, so the sample stays invalid and holds no
    // threads.
    if (status.isEmpty()) {
        return result;
    }
    result.residentKiB = statusField(status, "VmRSS");
    const QStringList tids =
        QDir(base + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : tids) {
        const QString task = base + QStringLiteral("/task/") + tid;
        const QByteArray taskStatus = readProcFile(task + QStringLiteral("/status"));
        if (taskStatus.isEmpty()) {
            continue; // ended meanwhile
        }
        // The first field of schedstat: nanoseconds spent running.
        const QByteArray schedstat = readProcFile(task + QStringLiteral("/schedstat"));
        result.threads.append(
            {tid.toLongLong(),
             QString::fromUtf8(readProcFile(task + QStringLiteral("/comm"))).trimmed(),
             statusField(taskStatus, "voluntary_ctxt_switches"),
             schedstat.split(' ').value(0).toLongLong()});
    }
    // Valid once the process status was read, even if every thread vanished before its own files
    // were read.
    result.valid = true;
    return result;
}

QList<Thread> between(const Sample& before, const Sample& after) {
    QHash<qint64, Thread> earlier;
    for (const Thread& thread : before.threads) {
        earlier.insert(thread.tid, thread);
    }
    QList<Thread> result;
    for (const Thread& thread : after.threads) {
        // QHash::value returns a default-constructed Thread, all zeros, for a tid missing from the
        // earlier sample. Subtracting it leaves the later totals unchanged.
        const Thread start = earlier.value(thread.tid);
        result.append({thread.tid, thread.name, thread.voluntarySwitches - start.voluntarySwitches,
                       thread.runNanoseconds - start.runNanoseconds});
    }
    return result;
}

} // namespace ProcessProbe
