#pragma once

#include "core/Singletons.h"

#include <memory>

// A desktop service that tests swap for a fake. The real implementation
// (Interface::makeDefault()) is made on first use; a replacement lasts until
// Singletons::destroyAll(), so every test starts with the real one again.
template <typename Interface> class Replaceable {
public:
    static Interface& current() {
        Slot& slot = Singletons::get<Slot>();
        if (!slot.instance) {
            slot.instance = Interface::makeDefault();
        }
        return *slot.instance;
    }

    static void replace(std::unique_ptr<Interface> instance) {
        Singletons::get<Slot>().instance = std::move(instance);
    }

private:
    struct Slot {
        std::unique_ptr<Interface> instance;
    };
};
