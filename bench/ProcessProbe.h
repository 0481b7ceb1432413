#pragma once

#include <QList>
#include <QString>

// What the kernel tells about a running process (Linux /proc).
namespace ProcessProbe {

struct Thread {
    qint64 tid = 0;
    QString name;
    // How often the thread went to sleep, and so was woken again.
    qint64 voluntarySwitches = 0;
    // Time on a CPU, in nanoseconds.
    qint64 runNanoseconds = 0;
};

struct Sample {
    bool valid = false;
    qint64 residentKiB = 0;
    QList<Thread> threads;
};

Sample sample(qint64 pid);

// Per thread, matched by id: the wake-ups and CPU time between two samples.
// Threads that ended in between are left out (a pool's idle threads end
// after 30 s), threads that began count from zero.
QList<Thread> between(const Sample& before, const Sample& after);

} // namespace ProcessProbe
