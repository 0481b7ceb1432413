#pragma once

#include <QList>

#include <optional>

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

// The Mac key code of the key labelled `keysym` (the inverse of
// keysymForKeyCode; a capital letter counts as its small one); none for a
// key without a stored code.
std::optional<quint32> keyCodeForKeysym(quint32 keysym);

// The keysym of `keycode` without Shift (level 0); none outside the table.
std::optional<quint32> unshiftedKeysym(quint32 keycode, const QList<quint32>& keysyms,
                                       int perKeycode, int firstKeycode);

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
