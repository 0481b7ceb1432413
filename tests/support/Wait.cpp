#include "support/Wait.h"

#include "core/MainThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <memory>

bool waitUntil(const std::function<bool()>& predicate, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!predicate()) {
        if (deadline.hasExpired()) {
            return predicate();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool waitForPostedWork(int timeoutMs) {
    // The queue runs in order: once a marker posted now has run, so has all
    // that came before it.
    auto reached = std::make_shared<bool>(false);
    MainThread::post([reached] { *reached = true; });
    return waitUntil([reached] { return *reached; }, timeoutMs);
}
