#include "services/KeyboardShortcutManager.h"

#include "platform/Singletons.h"

KeyboardShortcutManager& KeyboardShortcutManager::shared() {
    return Singletons::get<KeyboardShortcutManager>();
}

KeyboardShortcutManager::KeyboardShortcutManager() = default;

KeyboardShortcutManager::~KeyboardShortcutManager() = default;
