#pragma once

#include "platform/HotKeyRegistry.h"

#include <QHash>
#include <QList>
#include <QPair>

// A registry for tests: it records registrations, refuses what the test
// says, and presses hot keys on request.
class FakeHotKeyRegistry : public HotKeyRegistry {
    Q_OBJECT

public:
    struct Registration {
        quint32 id = 0;
        quint32 keyCode = 0;
        quint32 modifiers = 0;
        friend bool operator==(const Registration&, const Registration&) = default;
    };

    // Every registration asked for, in order, whether it succeeded or not.
    QList<Registration> requested;
    // The key combinations to refuse, with the status to report.
    QHash<QPair<quint32, quint32>, int> refusals;
    int unregistrations = 0;
    // The unshifted keysym of each scan code the test presses.
    QHash<quint32, quint32> unshifted;

    int registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) override;
    void unregisterHotKey(quint32 id) override;
    std::optional<quint32> unshiftedKeysym(quint32 nativeScanCode) override {
        const auto found = unshifted.constFind(nativeScanCode);
        return found != unshifted.cend() ? std::optional(*found) : std::nullopt;
    }

    // The hot keys registered now, in the order they were registered.
    QList<Registration> active() const { return m_active; }
    // Presses the key combination; false when no hot key has it.
    bool press(quint32 keyCode, quint32 modifiers);

private:
    QList<Registration> m_active;
};
