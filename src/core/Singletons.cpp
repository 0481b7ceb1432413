#include "core/Singletons.h"

#include <QThreadPool>

std::recursive_mutex& Singletons::mutex() {
    static std::recursive_mutex m;
    return m;
}

std::vector<std::function<void()>>& Singletons::destroyers() {
    static std::vector<std::function<void()>> list;
    return list;
}

void Singletons::destroyAll() {
    // Work on the shared pool may still be using a service (a keyring read
    // that outlives its request): it ends first. Not under the lock, which
    // such work may be waiting for.
    QThreadPool::globalInstance()->waitForDone();
    std::lock_guard lock(mutex());
    // A destructor may itself reach for a service; take the list first.
    while (!destroyers().empty()) {
        auto destroy = std::move(destroyers().back());
        destroyers().pop_back();
        destroy();
    }
}
