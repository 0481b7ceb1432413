#include "platform/linux/HotKeyMapping.h"

#include <gtest/gtest.h>

#include <QList>

using namespace HotKeyMapping;

namespace {

constexpr quint16 mod2Mask = 0x10;
constexpr quint16 mod3Mask = 0x20;

// A small keyboard mapping: two keysyms per keycode from keycode 8 on.
struct Keyboard {
    int first = 8;
    int per = 2;
    QList<quint32> keysyms;

    // Gives `keycode` its two levels.
    void set(int keycode, quint32 level0, quint32 level1 = 0) {
        const qsizetype at = (keycode - first) * per;
        if (keysyms.size() < at + per) {
            keysyms.resize(at + per, 0);
        }
        keysyms[at] = level0;
        keysyms[at + 1] = level1;
    }
};

} // namespace

TEST(HotKeyMappingTest, MacKeyCodesNameTheKeysymOfTheirLabel) {
    const struct {
        quint32 keyCode;
        std::optional<quint32> keysym;
    } cases[] = {
        {0, 0x61},          // a
        {1, 0x73},          // s
        {12, 0x71},         // q
        {15, 0x72},         // r
        {18, 0x31},         // 1
        {22, 0x36},         // 6
        {24, 0x3d},         // equal
        {27, 0x2d},         // minus
        {29, 0x30},         // 0
        {36, 0xff0d},       // Return
        {37, 0x6c},         // l
        {39, 0x27},         // apostrophe
        {44, 0x2f},         // slash
        {48, 0xff09},       // Tab
        {49, 0x20},         // space
        {50, 0x60},         // grave
        {51, 0xff08},       // BackSpace
        {53, 0xff1b},       // Escape
        {76, 0xff8d},       // KP_Enter
        {82, 0xffb0},       // KP_0
        {96, 0xffc2},       // F5
        {114, 0xff63},      // Insert
        {115, 0xff50},      // Home
        {117, 0xffff},      // Delete
        {122, 0xffbe},      // F1
        {123, 0xff51},      // Left
        {124, 0xff53},      // Right
        {125, 0xff54},      // Down
        {126, 0xff52},      // Up
        {52, std::nullopt}, // no key
        {55, std::nullopt}, // the modifier keys themselves
        {56, std::nullopt}, {58, std::nullopt},  {59, std::nullopt},
        {63, std::nullopt}, {127, std::nullopt}, {1000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        EXPECT_EQ(keysymForKeyCode(c.keyCode), c.keysym);
    }
}

TEST(HotKeyMappingTest, CarbonModifiersBecomeX11Modifiers) {
    const ModifierMasks standard;                       // Super Mod4, Alt Mod1
    const ModifierMasks unusual{mod3Mask, mod2Mask, 0}; // Super Mod3, Alt Mod2
    const struct {
        const char* name;
        quint32 carbon;
        ModifierMasks masks;
        quint16 expected;
    } cases[] = {
        {"none", 0, standard, 0},
        {"command is Super", 0x100, standard, mod4Mask},
        {"shift", 0x200, standard, shiftMask},
        {"option is Alt", 0x800, standard, mod1Mask},
        {"control", 0x1000, standard, controlMask},
        {"shift command", 0x300, standard, quint16(shiftMask | mod4Mask)},
        {"option command", 0x900, standard, quint16(mod1Mask | mod4Mask)},
        {"all four", 0x1B00, standard, quint16(shiftMask | controlMask | mod1Mask | mod4Mask)},
        {"other bits ignored", 0x400 | 0x4000 | 0x1 | 0x300, standard,
         quint16(shiftMask | mod4Mask)},
        {"where this server keeps Super and Alt", 0x900, unusual, quint16(mod3Mask | mod2Mask)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(x11Modifiers(c.carbon, c.masks), c.expected);
    }
}

TEST(HotKeyMappingTest, GrabVariantsCoverCapsLockAndNumLock) {
    EXPECT_EQ(ignoredModifierVariants(ModifierMasks{mod4Mask, mod1Mask, mod2Mask}),
              (QList<quint16>{0, lockMask, mod2Mask, quint16(lockMask | mod2Mask)}));
    // Without a NumLock modifier only Caps Lock remains.
    EXPECT_EQ(ignoredModifierVariants(ModifierMasks{mod4Mask, mod1Mask, 0}),
              (QList<quint16>{0, lockMask}));
}

TEST(HotKeyMappingTest, KeysymsAreFoundOnTheCurrentLayout) {
    Keyboard us;
    us.set(27, 0x72, 0x52);     // r R
    us.set(10, 0x31, 0x21);     // 1 !
    us.set(38, 0x61, 0x41);     // a A
    us.set(113, 0xff51);        // Left
    Keyboard azerty;            // A and Q swapped, digits on the shifted level
    azerty.set(24, 0x61, 0x41); // a A where a US keyboard has Q
    azerty.set(38, 0x71, 0x51); // q Q where a US keyboard has A
    azerty.set(10, 0x26, 0x31); // & 1
    Keyboard capitals;
    capitals.set(27, 0x52); // a letter key listing its capital only

    const struct {
        const char* name;
        const Keyboard* keyboard;
        quint32 keysym;
        std::optional<quint8> keycode;
    } cases[] = {
        {"letter", &us, 0x72, 27},
        {"digit", &us, 0x31, 10},
        {"arrow", &us, 0xff51, 113},
        {"moved letter a", &azerty, 0x61, 24},
        {"moved letter q", &azerty, 0x71, 38},
        {"digit on the shifted level", &azerty, 0x31, 10},
        {"capital only", &capitals, 0x72, 27},
        {"absent", &us, 0xa7, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            keycodeForKeysym(c.keysym, c.keyboard->keysyms, c.keyboard->per, c.keyboard->first),
            c.keycode);
    }
    EXPECT_EQ(keycodeForKeysym(0x72, us.keysyms, 0, 8), std::nullopt);
}

TEST(HotKeyMappingTest, SuperAltAndNumLockAreDiscoveredFromTheModifierMap) {
    Keyboard keyboard;
    keyboard.set(64, keysymAltL, 0xffe7); // Alt_L Meta_L
    keyboard.set(133, keysymSuperL);
    keyboard.set(134, keysymSuperR);
    keyboard.set(77, keysymNumLock);
    keyboard.set(50, 0xffe1); // Shift_L

    // Two keycodes per modifier: Shift, Lock, Control, Mod1 … Mod5.
    const auto modifierMap = [](QList<QList<quint8>> rows) {
        QList<quint8> flat;
        for (QList<quint8> row : rows) {
            row.resize(2, 0);
            flat += row;
        }
        return flat;
    };
    const struct {
        const char* name;
        QList<quint8> map;
        ModifierMasks expected;
    } cases[] = {
        {"usual", modifierMap({{50}, {}, {}, {64}, {77}, {}, {133, 134}, {}}),
         ModifierMasks{mod4Mask, mod1Mask, mod2Mask}},
        {"Super on Mod3, NumLock on Mod5", modifierMap({{50}, {}, {}, {64}, {}, {133}, {}, {77}}),
         ModifierMasks{mod3Mask, mod1Mask, 0x80}},
        {"nothing mapped", modifierMap({{50}, {}, {}, {}, {}, {}, {}, {}}),
         ModifierMasks{mod4Mask, mod1Mask, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ModifierMasks found =
            discoverModifierMasks(c.map, 2, keyboard.keysyms, keyboard.per, keyboard.first);
        EXPECT_EQ(found.super, c.expected.super);
        EXPECT_EQ(found.alt, c.expected.alt);
        EXPECT_EQ(found.numLock, c.expected.numLock);
    }
}

TEST(HotKeyMappingTest, ARecordedKeyGoesBackToItsKeyCodeThroughItsUnshiftedLabel) {
    const struct {
        quint32 keysym;
        std::optional<quint32> keyCode;
    } cases[] = {
        {0x72, 15},    // r
        {0x52, 15},    // R, as a press with Shift names it
        {0x31, 18},    // 1
        {0x21, {}},    // "!" has no key of its own: the unshifted label is needed
        {0xffc2, 96},  // F5
        {0xff51, 123}, // Left
        {0xff13, {}},  // Pause: no stored code
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyCodeForKeysym(c.keysym), c.keyCode) << std::hex << c.keysym;
    }
    // Every code of the table comes back as itself.
    for (quint32 code = 0; code < 128; ++code) {
        if (const auto keysym = keysymForKeyCode(code)) {
            EXPECT_EQ(keyCodeForKeysym(*keysym), code) << code;
        }
    }

    Keyboard us;
    us.set(10, 0x31, 0x21); // 1 !
    EXPECT_EQ(unshiftedKeysym(10, us.keysyms, us.per, us.first), 0x31u);
    EXPECT_EQ(unshiftedKeysym(11, us.keysyms, us.per, us.first), std::nullopt); // beyond
    EXPECT_EQ(unshiftedKeysym(3, us.keysyms, us.per, us.first), std::nullopt);  // below
}
