#include "core/Async.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

QString describeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DescribedError& error) {
        return error.description();
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QObject* guiThreadAnchor() {
    // Deliberately never deleted: a continuation may run during shut-down.
    static QObject* const anchor = [] {
        auto* object = new QObject;
        if (auto* app = QCoreApplication::instance()) {
            object->moveToThread(app->thread());
        }
        return object;
    }();
    return anchor;
}

namespace AsyncDetail {

QObject* watcherParent() {
    // Watchers left to the moment Qt deletes the queued events would be told
    // of the promises those events drop, and post to the queue Qt then holds
    // locked: the program would hang at its end.
    static QPointer<QObject> parent;
    if (!parent) {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            parent = new QObject(app);
        }
    }
    return parent;
}

} // namespace AsyncDetail
