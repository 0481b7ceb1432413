#pragma once

#include "platform/Replaceable.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>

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

    static HotKeyRegistry& current() { return Replaceable<HotKeyRegistry>::current(); }
    static std::unique_ptr<HotKeyRegistry> makeDefault();

signals:
    void hotKeyPressed(quint32 id);
};

// The translation to X11, without a display (the X11 registry feeds it the
// server's tables).
namespace HotKeyMapping {

// X11 modifier bits.
constexpr quint16 shiftMask = 0x01;
constexpr quint16 lockMask = 0x02;
constexpr quint16 controlMask = 0x04;
constexpr quint16 mod1Mask = 0x08;
constexpr quint16 mod4Mask = 0x40;

// Keysyms the modifier discovery looks for.
constexpr quint32 keysymNumLock = 0xff7f;
constexpr quint32 keysymAltL = 0xffe9;
constexpr quint32 keysymAltR = 0xffea;
constexpr quint32 keysymSuperL = 0xffeb;
constexpr quint32 keysymSuperR = 0xffec;

// Which Mod bit carries Super, Alt and NumLock on this server.
struct ModifierMasks {
    quint16 super = mod4Mask;
    quint16 alt = mod1Mask;
    quint16 numLock = 0; // none: no NumLock variants
};

// The keysym of the key a Mac key code names (the label on that key of a
// US keyboard: 15 is "r", 36 Return, 123 Left); none for modifier keys and
// codes without a key.
std::optional<quint32> keysymForKeyCode(quint32 keyCode);

// The X11 modifier state for a Carbon mask; other Carbon bits are ignored.
quint16 x11Modifiers(quint32 carbonModifiers, const ModifierMasks& masks);

// The state bits a press may carry besides the hot key's own: none, Lock,
// NumLock and both (without duplicates when there is no NumLock).
QList<quint16> ignoredModifierVariants(const ModifierMasks& masks);

// The first keycode producing `keysym` without Shift (level 0), else with
// it (level 1). `keysyms` is the server's keyboard mapping: `perKeycode`
// entries for each keycode from `firstKeycode` on.
std::optional<quint8> keycodeForKeysym(quint32 keysym, const QList<quint32>& keysyms,
                                       int perKeycode, int firstKeycode);

// Super, Alt and NumLock from the server's modifier mapping
// (`keycodesPerModifier` keycodes for each of Shift, Lock, Control, Mod1…Mod5)
// and its keyboard mapping; Mod4 and Mod1 where nothing is found.
ModifierMasks discoverModifierMasks(const QList<quint8>& modifierKeycodes, int keycodesPerModifier,
                                    const QList<quint32>& keysyms, int perKeycode,
                                    int firstKeycode);

} // namespace HotKeyMapping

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

    int registerHotKey(quint32 id, quint32 keyCode, quint32 modifiers) override;
    void unregisterHotKey(quint32 id) override;

    // The hot keys registered now, in the order they were registered.
    QList<Registration> active() const { return m_active; }
    // Presses the key combination; false when no hot key has it.
    bool press(quint32 keyCode, quint32 modifiers);

private:
    QList<Registration> m_active;
};
