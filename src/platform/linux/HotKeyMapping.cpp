/*
 * Translates between Mac key codes with Carbon modifier masks and their X11 counterparts, working
 * only on tables passed in, so no display connection is needed. keysymForKeyCode and
 * keyCodeForKeysym go between key codes and keysyms through one fixed table and its lazily built
 * inverse. keycodeForKeysym and unshiftedKeysym read the server's keyboard mapping, laid out as
 * perKeycode keysyms for each keycode from firstKeycode on. discoverModifierMasks finds which Mod
 * bits carry Super, Alt and NumLock; its ModifierMasks then feed x11Modifiers and
 * ignoredModifierVariants, which otherwise fall back on the default Mod4 and Mod1 bits.
 */
#include "platform/linux/HotKeyMapping.h"

#include "platform/HotKeyRegistry.h"

#include <QHash>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace HotKeyMapping {

// The table is built once, on the first call. Codes with no entry, such as 52 or 54 through 63
// (the modifier keys among them), return none.
std::optional<quint32> keysymForKeyCode(quint32 keyCode) {
    // The Mac key codes of a US keyboard and what those keys are labelled.
    static const QHash<quint32, quint32> table = {
        {0, XK_a},
        {1, XK_s},
        {2, XK_d},
        {3, XK_f},
        {4, XK_h},
        {5, XK_g},
        {6, XK_z},
        {7, XK_x},
        {8, XK_c},
        {9, XK_v},
        {10, XK_section},
        {11, XK_b},
        {12, XK_q},
        {13, XK_w},
        {14, XK_e},
        {15, XK_r},
        {16, XK_y},
        {17, XK_t},
        {18, XK_1},
        {19, XK_2},
        {20, XK_3},
        {21, XK_4},
        {22, XK_6},
        {23, XK_5},
        {24, XK_equal},
        {25, XK_9},
        {26, XK_7},
        {27, XK_minus},
        {28, XK_8},
        {29, XK_0},
        {30, XK_bracketright},
        {31, XK_o},
        {32, XK_u},
        {33, XK_bracketleft},
        {34, XK_i},
        {35, XK_p},
        {36, XK_Return},
        {37, XK_l},
        {38, XK_j},
        {39, XK_apostrophe},
        {40, XK_k},
        {41, XK_semicolon},
        {42, XK_backslash},
        {43, XK_comma},
        {44, XK_slash},
        {45, XK_n},
        {46, XK_m},
        {47, XK_period},
        {48, XK_Tab},
        {49, XK_space},
        {50, XK_grave},
        {51, XK_BackSpace},
        {53, XK_Escape},
        {64, XK_F17},
        {65, XK_KP_Decimal},
        {67, XK_KP_Multiply},
        {69, XK_KP_Add},
        {71, XK_Clear},
        {72, XF86XK_AudioRaiseVolume},
        {73, XF86XK_AudioLowerVolume},
        {74, XF86XK_AudioMute},
        {75, XK_KP_Divide},
        {76, XK_KP_Enter},
        {78, XK_KP_Subtract},
        {79, XK_F18},
        {80, XK_F19},
        {81, XK_KP_Equal},
        {82, XK_KP_0},
        {83, XK_KP_1},
        {84, XK_KP_2},
        {85, XK_KP_3},
        {86, XK_KP_4},
        {87, XK_KP_5},
        {88, XK_KP_6},
        {89, XK_KP_7},
        {90, XK_F20},
        {91, XK_KP_8},
        {92, XK_KP_9},
        {96, XK_F5},
        {97, XK_F6},
        {98, XK_F7},
        {99, XK_F3},
        {100, XK_F8},
        {101, XK_F9},
        {103, XK_F11},
        {105, XK_F13},
        {106, XK_F16},
        {107, XK_F14},
        {109, XK_F10},
        {111, XK_F12},
        {113, XK_F15},
        {114, XK_Insert}, // Help on a Mac keyboard, Insert on a PC one
        {115, XK_Home},
        {116, XK_Prior},
        {117, XK_Delete},
        {118, XK_F4},
        {119, XK_End},
        {120, XK_F2},
        {121, XK_Next},
        {122, XK_F1},
        {123, XK_Left},
        {124, XK_Right},
        {125, XK_Down},
        {126, XK_Up},
    };
    const auto found = table.constFind(keyCode);
    if (found == table.cend()) {
        return std::nullopt;
    }
    return *found;
}

// The inverse is built once by asking keysymForKeyCode for every code below 128, which covers the
// whole table since its highest code is 126; insert keeps the last code found for a keysym.
std::optional<quint32> keyCodeForKeysym(quint32 keysym) {
    static const QHash<quint32, quint32> inverse = [] {
        QHash<quint32, quint32> result;
        for (quint32 code = 0; code < 128; ++code) {
            if (const std::optional<quint32> labelled = keysymForKeyCode(code)) {
                result.insert(*labelled, code);
            }
        }
        return result;
    }();
    // Only A to Z are folded: XK_R becomes XK_r and so maps back to 15, while other shifted
    // keysyms are looked up as they are.
    if (keysym >= XK_A && keysym <= XK_Z) {
        keysym += XK_a - XK_A;
    }
    const auto found = inverse.constFind(keysym);
    if (found == inverse.cend()) {
        return std::nullopt;
    }
    return *found;
}

// The row of `keycode` starts at (keycode - firstKeycode) * perKeycode, e.g. keycode 10 with
// firstKeycode 8 and perKeycode 4 gives index 8, its level-0 entry. The product is taken in
// qsizetype, and a keycode below firstKeycode is rejected before the index is used. An entry of 0
// (NoSymbol) counts as no keysym.
std::optional<quint32> unshiftedKeysym(quint32 keycode, const QList<quint32>& keysyms,
                                       int perKeycode, int firstKeycode) {
    const qsizetype index =
        (static_cast<qsizetype>(keycode) - firstKeycode) * static_cast<qsizetype>(perKeycode);
    if (perKeycode <= 0 || keycode < static_cast<quint32>(firstKeycode) ||
        index >= keysyms.size() || keysyms[index] == 0) {
        return std::nullopt;
    }
    return keysyms[index];
}

// Each Carbon flag sets one bit: command the server's Super bit and option its Alt bit from
// `masks`, shift and control the fixed bits. With the default masks, command plus shift gives 0x40
// | 0x01 = 0x41.
quint16 x11Modifiers(quint32 carbonModifiers, const ModifierMasks& masks) {
    quint16 state = 0;
    if (carbonModifiers & HotKeyRegistry::commandModifier) {
        state |= masks.super;
    }
    if (carbonModifiers & HotKeyRegistry::shiftModifier) {
        state |= shiftMask;
    }
    if (carbonModifiers & HotKeyRegistry::optionModifier) {
        state |= masks.alt;
    }
    if (carbonModifiers & HotKeyRegistry::controlModifier) {
        state |= controlMask;
    }
    return state;
}

// The candidates are 0, Lock, NumLock and Lock|NumLock. With numLock 0 the last two repeat the
// first two and are dropped, leaving {0, 0x02}; with numLock 0x10 all four remain: 0, 0x02, 0x10,
// 0x12.
QList<quint16> ignoredModifierVariants(const ModifierMasks& masks) {
    QList<quint16> variants;
    for (const quint16 variant :
         {quint16(0), lockMask, masks.numLock, quint16(lockMask | masks.numLock)}) {
        if (!variants.contains(variant)) {
            variants << variant;
        }
    }
    return variants;
}

// Level 0 is scanned over every keycode before level 1, so a key giving the keysym unshifted wins
// over one giving it with Shift, even at a higher keycode. A trailing partial row (size not a
// multiple of perKeycode) is ignored, and keycodes above 255 are skipped because the result is
// 8-bit.
std::optional<quint8> keycodeForKeysym(quint32 keysym, const QList<quint32>& keysyms,
                                       int perKeycode, int firstKeycode) {
    if (perKeycode <= 0) {
        return std::nullopt;
    }
    // A letter key may list its capital only.
    const bool lowerLetter = keysym >= XK_a && keysym <= XK_z;
    // For XK_r the capital is XK_R; for a non-letter both comparisons test the keysym itself.
    const quint32 capital = lowerLetter ? keysym - (XK_a - XK_A) : keysym;
    const qsizetype count = keysyms.size() / perKeycode;
    for (int level = 0; level < qMin(perKeycode, 2); ++level) {
        for (qsizetype i = 0; i < count; ++i) {
            const quint32 candidate = keysyms[i * perKeycode + level];
            const qsizetype keycode = firstKeycode + i;
            if ((candidate == keysym || candidate == capital) && keycode <= 255) {
                return static_cast<quint8>(keycode);
            }
        }
    }
    return std::nullopt;
}

// `modifierKeycodes` is row-major, keycodesPerModifier entries per modifier, and row r carries bit
// 1 << r: with 2 per modifier, row 3 (bit 0x08) fills indexes 6 and 7. Every level of every listed
// keycode is examined, and each of Super, Alt and NumLock keeps the first row it turns up in, so
// the lowest Mod bit wins. One keysym sets at most one of them.
ModifierMasks discoverModifierMasks(const QList<quint8>& modifierKeycodes, int keycodesPerModifier,
                                    const QList<quint32>& keysyms, int perKeycode,
                                    int firstKeycode) {
    std::optional<quint16> super;
    std::optional<quint16> alt;
    std::optional<quint16> numLock;
    // Rows 3…7 are Mod1…Mod5; Shift, Lock and Control are fixed.
    for (int row = 3; row < 8; ++row) {
        const auto bit = static_cast<quint16>(1 << row);
        for (int k = 0; k < keycodesPerModifier; ++k) {
            const qsizetype at = row * keycodesPerModifier + k;
            // Empty slots hold 0, which is below any firstKeycode, and a short list simply ends
            // the row.
            if (at >= modifierKeycodes.size() || modifierKeycodes[at] < firstKeycode) {
                continue;
            }
            const qsizetype base = (modifierKeycodes[at] - firstKeycode) * qsizetype(perKeycode);
            for (int level = 0; level < perKeycode && base + level < keysyms.size(); ++level) {
                const quint32 keysym = keysyms[base + level];
                if (!super && (keysym == keysymSuperL || keysym == keysymSuperR)) {
                    super = bit;
                } else if (!alt && (keysym == keysymAltL || keysym == keysymAltR)) {
                    alt = bit;
                } else if (!numLock && keysym == keysymNumLock) {
                    numLock = bit;
                }
            }
        }
    }
    ModifierMasks masks;
    masks.super = super.value_or(mod4Mask);
    masks.alt = alt.value_or(mod1Mask);
    // A 0 NumLock mask makes ignoredModifierVariants leave out the NumLock combinations.
    masks.numLock = numLock.value_or(0);
    return masks;
}

} // namespace HotKeyMapping
