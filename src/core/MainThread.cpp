/*
 * Queues functions onto the thread of a context object, by default the application object, through
 * queued invocation, so they run from that thread's event loop. Delayed work first hops to that
 * thread and only there starts a single-shot timer tied to the same context. A null context,
 * including a missing application instance, drops the work.
 */
#include "core/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace MainThread {

bool isCurrent() {
    auto* app = QCoreApplication::instance();
    // Without an application object there is no GUI thread to compare with, so the answer is
    // false.
    return app && QThread::currentThread() == app->thread();
}

void post(std::function<void()> work) {
    post(QCoreApplication::instance(), std::move(work));
}

void post(QObject* context, std::function<void()> work) {
    if (!context) {
        return;
    }
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

void postAfter(int milliseconds, std::function<void()> work) {
    postAfter(milliseconds, QCoreApplication::instance(), std::move(work));
}

void postAfter(int milliseconds, QObject* context, std::function<void()> work) {
    if (!context) {
        return;
    }
    // QTimer::singleShot must be started from a thread with an event loop;
    // hop to the context's thread first.
    QMetaObject::invokeMethod(
        context,
        [milliseconds, context, work = std::move(work)]() mutable {
            QTimer::singleShot(milliseconds, context, std::move(work));
        },
        Qt::QueuedConnection);
}

} // namespace MainThread
