#pragma once

#include "core/Replaceable.h"

#include <QObject>

#include <memory>
#include <optional>

// Desktop-wide hot keys. A hot key is given as a Mac virtual key code and a
// Carbon modifier mask (the stored encoding); the implementation finds the
// key so labelled on the current layout and maps ⌘ to Super, ⌥ to Alt, ⌃ to
// Ctrl and ⇧ to Shift. A press of a registered hot key is reported with the
// id it was registered under, on the GUI thread.
class HotKeyRegistry : public QObject {
    Q_OBJECT

public:
    // The Carbon modifier bits of the stored encoding.
    static constexpr quint32 commandModifier = 0x100;
    static constexpr quint32 shiftModifier = 0x200;
    static constexpr quint32 optionModifier = 0x800;
    static constexpr quint32 controlModifier = 0x1000;

    // Registration results. X protocol errors come through as their codes.
    static constexpr int noError = 0;
    // Not an X11 session (Wayland, or no display at all).
    static constexpr int noDisplay = -1;
    // No key of the current layout carries the key code's label.
    static constexpr int noSuchKey = -2;
    // X11 BadAccess: another program, or another hot key of ours, holds it.
    static constexpr int keyTaken = 10;

    ~HotKeyRegistry() override = default;

    // Registers the hot key under `id`, replacing an earlier one of that id.
    // noError, or why it failed (the hot key is then not registered).
    virtual int registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) = 0;
    virtual void unregisterHotKey(quint32 id) = 0;

    // The keysym a key carries without Shift, from the key's native scan
    // code (its X keycode); none when the registry cannot tell.
    virtual std::optional<quint32> unshiftedKeysym(quint32 nativeScanCode) {
        Q_UNUSED(nativeScanCode);
        return std::nullopt;
    }

    // The key code hot keys are given in for the key that produces `keysym`;
    // none for a keysym no key code stands for.
    static std::optional<quint32> keyCodeForKeysym(quint32 keysym);

    static HotKeyRegistry& current() { return Replaceable<HotKeyRegistry>::current(); }
    static std::unique_ptr<HotKeyRegistry> makeDefault();

signals:
    void hotKeyPressed(quint32 id);
};
