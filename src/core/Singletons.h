#pragma once

#include <functional>
#include <mutex>
#include <vector>

// Process-wide services are created on first use through here and destroyed
// together, newest first, before the application object goes away, once the
// work on the shared thread pool has ended. Tests call destroyAll() so that
// each one starts from fresh instances.
class Singletons {
public:
    template <typename T> static T& get() {
        std::lock_guard lock(mutex());
        T*& slot = instanceSlot<T>();
        if (!slot) {
            slot = new T();
            destroyers().push_back([] {
                T*& owned = instanceSlot<T>();
                delete owned;
                owned = nullptr;
            });
        }
        return *slot;
    }

    template <typename T> static bool exists() {
        std::lock_guard lock(mutex());
        return instanceSlot<T>() != nullptr;
    }

    static void destroyAll();

private:
    template <typename T> static T*& instanceSlot() {
        static T* instance = nullptr;
        return instance;
    }
    static std::recursive_mutex& mutex();
    static std::vector<std::function<void()>>& destroyers();
};
