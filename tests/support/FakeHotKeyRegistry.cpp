#include "support/FakeHotKeyRegistry.h"

int FakeHotKeyRegistry::registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) {
    requested << Registration{id, keyCode, modifiers};
    // Dropping the id first lets a re-registration replace its old combination (counted in
    // unregistrations), so a refused re-registration leaves the id with nothing active.
    unregisterHotKey(id);
    if (const auto refused = refusals.constFind({keyCode, modifiers}); refused != refusals.cend()) {
        return *refused;
    }
    // The id's own entry is already gone, so only another id holding the same key code and
    // modifiers makes this keyTaken.
    for (const Registration& other : std::as_const(m_active)) {
        if (other.keyCode == keyCode && other.modifiers == modifiers) {
            return keyTaken;
        }
    }
    m_active << Registration{id, keyCode, modifiers};
    return noError;
}

void FakeHotKeyRegistry::unregisterHotKey(quint32 id) {
    const auto removed = m_active.removeIf([id](const Registration& r) { return r.id == id; });
    unregistrations += static_cast<int>(removed);
}

// Matches in registration order, so only the first matching id is signalled.
bool FakeHotKeyRegistry::press(quint32 keyCode, quint32 modifiers) {
    for (const Registration& registration : std::as_const(m_active)) {
        if (registration.keyCode == keyCode && registration.modifiers == modifiers) {
            emit hotKeyPressed(registration.id);
            return true;
        }
    }
    return false;
}
