/*
 * Checks the shortcut model and the shared preferences that keep a map of action names to
 * shortcuts under one user-defaults key. The model tests cover how a shortcut prints, how key
 * codes get names, how JSON is read and written, and the fixed HotKeyID table. The store tests
 * cover loading: it decodes stored bytes into the map, or falls back to the defaults on any
 * failure and leaves the stored value alone. They also cover saving, which writes compact JSON
 * bytes, and the signals sent when shortcuts change. The shared preferences object lives on across
 * cases within a test, so tests call loadShortcuts or setShortcuts themselves before they check
 * anything. They also rely on the fixture to start each test with nothing stored under the key.
 */
#include "models/KeyboardShortcut.h"
#include "platform/UserDefaults.h"
#include "services/announcements/NotificationCenter.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"
#include "support/LogCapture.h"
#include "support/QStringPrinting.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

namespace {

// The whole map is stored under this one key as a single JSON document; tests plant documents here
// directly and read the saved bytes back.
const QString storeKey = QStringLiteral("customKeyboardShortcuts");

KeyboardShortcutPreferences& preferences() {
    return KeyboardShortcutPreferences::shared();
}

// Returns what UserDefaults::data gives for the key as an optional, so an absent key compares
// unequal to any expected bytes.
std::optional<QByteArray> stored() {
    return UserDefaults::standard().data(storeKey);
}

class ShortcutStoreTest : public IsolatedTest {};

} // namespace

// Modifiers print in the order Super, Ctrl, Alt, Shift, then the key name, whatever order the bits
// are in. The cases show 0x100 as Super, 0x200 as Shift, 0x800 as Alt and 0x1000 as Ctrl, so
// 0x1B00 (0x1000+0x800+0x200+0x100) with key code 15 prints Super+Ctrl+Alt+Shift+R.
TEST(KeyboardShortcutTest, DisplayStringPutsModifiersInFixedOrderBeforeTheKey) {
    const struct {
        quint32 keyCode;
        quint32 modifiers;
        const char* expected;
    } cases[] = {
        {15, 0x1B00, "Super+Ctrl+Alt+Shift+R"},
        {15, 0x300, "Super+Shift+R"},
        {1, 0x900, "Super+Alt+S"},
        {49, 0x100, "Super+Space"},
        {10, 0x100, "Super+Key10"},
        {36, 0, "Enter"},
        {124, 0x100, "Super+→"},
        {96, 0x1000, "Ctrl+F5"},
        {0, 0x1000, "Ctrl+A"},
        // Bits that name no modifier add no key.
        {12, 0x400 | 0x200, "Shift+Q"},
    };
    for (const auto& c : cases) {
        // The expected text labels a failure, so a failing row can be found among the cases.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(KeyboardShortcut({c.keyCode, c.modifiers}).displayString(),
                  QString::fromUtf8(c.expected));
    }
}

// Pins every named code and a run of unnamed ones. An unnamed code prints as Key plus its decimal
// number, up to the largest unsigned 32-bit value, so keyCodeToString yields a string for every
// code.
TEST(KeyboardShortcutTest, KeyNamesFollowTheKeyTable) {
    const struct {
        quint32 keyCode;
        const char* name;
    } cases[] = {
        {0, "A"},
        {1, "S"},
        {2, "D"},
        {3, "F"},
        {4, "H"},
        {5, "G"},
        {6, "Z"},
        {7, "X"},
        {8, "C"},
        {9, "V"},
        {11, "B"},
        {12, "Q"},
        {13, "W"},
        {14, "E"},
        {15, "R"},
        {16, "Y"},
        {17, "T"},
        {18, "1"},
        {19, "2"},
        {20, "3"},
        {21, "4"},
        {22, "6"},
        {23, "5"},
        {25, "9"},
        {26, "7"},
        {28, "8"},
        {29, "0"},
        {31, "O"},
        {32, "U"},
        {34, "I"},
        {35, "P"},
        {36, "Enter"},
        {37, "L"},
        {38, "J"},
        {40, "K"},
        {45, "N"},
        {46, "M"},
        {48, "Tab"},
        {49, "Space"},
        {51, "Backspace"},
        {53, "Esc"},
        {76, "Keypad Enter"},
        {96, "F5"},
        {97, "F6"},
        {98, "F7"},
        {99, "F3"},
        {100, "F8"},
        {101, "F9"},
        {103, "F11"},
        {109, "F10"},
        {111, "F12"},
        {118, "F4"},
        {120, "F2"},
        {122, "F1"},
        {123, "←"},
        {124, "→"},
        {125, "↓"},
        {126, "↑"},
        // The skipped codes, punctuation keys included.
        {10, "Key10"},
        {24, "Key24"},
        {27, "Key27"},
        {30, "Key30"},
        {33, "Key33"},
        {39, "Key39"},
        {41, "Key41"},
        {44, "Key44"},
        {47, "Key47"},
        {50, "Key50"},
        {52, "Key52"},
        {54, "Key54"},
        {102, "Key102"},
        {127, "Key127"},
        {4294967295u, "Key4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        EXPECT_EQ(KeyboardShortcut::keyCodeToString(c.keyCode), QString::fromUtf8(c.name));
    }
}

// fromJson takes an object that has both members as whole numbers from 0 to 4294967295. It ignores
// extra members and accepts 15.0 as 15. Otherwise it returns nullopt and names the bad member in
// the error text. The last check pins toJson's output: keyCode first, then modifiers, with no
// spaces.
TEST(KeyboardShortcutTest, JsonNeedsBothMembersAsUnsigned32BitNumbers) {
    const struct {
        const char* json;
        std::optional<KeyboardShortcut> expected;
        const char* error;
    } cases[] = {
        {R"({"keyCode":15,"modifiers":768})", KeyboardShortcut{15, 768}, ""},
        {R"({"modifiers":768,"keyCode":15,"note":"x"})", KeyboardShortcut{15, 768}, ""},
        {R"({"keyCode":15.0,"modifiers":0})", KeyboardShortcut{15, 0}, ""},
        {R"({"keyCode":4294967295,"modifiers":0})", KeyboardShortcut{4294967295u, 0}, ""},
        {R"({"keyCode":15})", std::nullopt, "No value for key \"modifiers\""},
        {R"({"modifiers":768})", std::nullopt, "No value for key \"keyCode\""},
        {R"({"keyCode":-1,"modifiers":768})", std::nullopt,
         "The value for key \"keyCode\" is not an unsigned 32-bit integer"},
        {R"({"keyCode":4294967296,"modifiers":768})", std::nullopt,
         "The value for key \"keyCode\" is not an unsigned 32-bit integer"},
        {R"({"keyCode":1.5,"modifiers":768})", std::nullopt,
         "The value for key \"keyCode\" is not an unsigned 32-bit integer"},
        {R"({"keyCode":"15","modifiers":768})", std::nullopt,
         "The value for key \"keyCode\" is not an unsigned 32-bit integer"},
        {R"({"keyCode":15,"modifiers":null})", std::nullopt,
         "The value for key \"modifiers\" is not an unsigned 32-bit integer"},
        {R"([15,768])", std::nullopt, "A shortcut is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const QJsonDocument document = QJsonDocument::fromJson(c.json);
        // The array case is passed through as an array, so fromJson's own object check is what
        // rejects it, not the test.
        const QJsonValue value =
            document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        QString error;
        EXPECT_EQ(KeyboardShortcut::fromJson(value, &error), c.expected);
        // A fresh empty string goes in each time; on success it must stay empty, which the empty
        // expected errors check.
        EXPECT_EQ(error, QString::fromUtf8(c.error));
    }
    EXPECT_EQ(QJsonDocument(KeyboardShortcut{15, 768}.toJson()).toJson(QJsonDocument::Compact),
              R"({"keyCode":15,"modifiers":768})");
}

// There are sixteen cases with raw values 1 through 16 in the order listed. Each action key equals
// the case name except for stop, which has none. The values 0, 17 and the largest unsigned value
// map to no case.
TEST(KeyboardShortcutTest, HotKeyIdsHaveTheirRawValuesNamesAndActionKeys) {
    const QStringList names = {
        "readAloud",     "readSummary",   "playPause",        "speedUp",
        "speedDown",     "stop",          "generatePodcast",  "downloadAudio",
        "saveAudio",     "summarizeText", "readSelectedText", "stopReading",
        "speedUpFaster", "slowDown",      "openLibrary",      "askQuestion"};
    ASSERT_EQ(allCases<HotKeyID>().size(), 16u);
    for (quint32 raw = 1; raw <= 16; ++raw) {
        const auto id = fromRawValue<HotKeyID>(raw);
        ASSERT_TRUE(id) << raw;
        EXPECT_EQ(rawValue(*id), raw);
        EXPECT_EQ(caseName(*id), names[raw - 1]);
        if (*id == HotKeyID::stop) {
            EXPECT_EQ(actionKey(*id), std::nullopt);
        } else {
            EXPECT_EQ(actionKey(*id), names[raw - 1]);
        }
    }
    for (quint32 raw : {0u, 17u, 0xFFFFFFFFu}) {
        EXPECT_EQ(fromRawValue<HotKeyID>(raw), std::nullopt) << raw;
    }
}

// Fifteen defaults, one for each HotKeyID that has an action key; stop gets none. Every row checks
// both the stored shortcut and how it prints.
TEST_F(ShortcutStoreTest, DefaultsAreTheFifteenShippedShortcuts) {
    const struct {
        const char* action;
        quint32 keyCode;
        quint32 modifiers;
        const char* display;
    } table[] = {
        {"readAloud", 15, 0x300, "Super+Shift+R"},
        {"readSummary", 4, 0x300, "Super+Shift+H"},
        {"speedUp", 124, 0x100, "Super+→"},
        {"speedDown", 123, 0x100, "Super+←"},
        {"generatePodcast", 5, 0x300, "Super+Shift+G"},
        {"downloadAudio", 13, 0x300, "Super+Shift+W"},
        {"saveAudio", 1, 0x900, "Super+Alt+S"},
        {"summarizeText", 17, 0x300, "Super+Shift+T"},
        {"readSelectedText", 0, 0x300, "Super+Shift+A"},
        {"playPause", 35, 0x300, "Super+Shift+P"},
        {"stopReading", 1, 0x300, "Super+Shift+S"},
        {"speedUpFaster", 3, 0x300, "Super+Shift+F"},
        {"slowDown", 2, 0x300, "Super+Shift+D"},
        {"openLibrary", 37, 0x300, "Super+Shift+L"},
        {"askQuestion", 12, 0x300, "Super+Shift+Q"},
    };
    const KeyboardShortcutMap defaults = KeyboardShortcutPreferences::getDefaultShortcuts();
    EXPECT_EQ(defaults.size(), 15);
    for (const auto& row : table) {
        SCOPED_TRACE(row.action);
        ASSERT_TRUE(defaults.contains(row.action));
        const KeyboardShortcut shortcut = defaults.value(row.action);
        EXPECT_EQ(shortcut, (KeyboardShortcut{row.keyCode, row.modifiers}));
        EXPECT_EQ(shortcut.displayString(), QString::fromUtf8(row.display));
    }
}

// With nothing stored, reading the shortcuts gives the defaults without saving them and without
// any log line.
TEST_F(ShortcutStoreTest, FirstLaunchUsesTheDefaultsAndWritesNothing) {
    LogCapture log;
    EXPECT_EQ(preferences().shortcuts(), KeyboardShortcutPreferences::getDefaultShortcuts());
    EXPECT_FALSE(UserDefaults::standard().contains(storeKey));
    EXPECT_TRUE(log.consoleLines().isEmpty()) << log.consoleLines().join('\n').toStdString();
}

// A stored document replaces the map outright. Defaults are not merged in, unknown action names
// are kept, and "{}" gives an empty map. Each load logs one line with the entry count.
TEST_F(ShortcutStoreTest, AStoredDocumentLoadsExactlyAsStoredWithoutTheDefaults) {
    const struct {
        const char* name;
        QByteArray document;
        KeyboardShortcutMap expected;
    } cases[] = {
        {"one entry",
         R"({"readAloud":{"keyCode":15,"modifiers":768}})",
         {{"readAloud", {15, 768}}}},
        {"changed and unknown actions",
         R"({"readAloud":{"keyCode":2,"modifiers":4096},"myAction":{"keyCode":9,"modifiers":0}})",
         {{"readAloud", {2, 0x1000}}, {"myAction", {9, 0}}}},
        {"empty", "{}", {}},
    };
    // Creating the shared object first keeps its construction-time load out of the first case's
    // log capture, so each case sees only its own loadShortcuts line.
    preferences(); // created (and loaded) before the first case
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults::standard().set(storeKey, c.document);
        LogCapture log;
        preferences().loadShortcuts();
        EXPECT_EQ(preferences().shortcuts(), c.expected);
        EXPECT_EQ(
            log.consoleLines(),
            QStringList{QStringLiteral("✅ Loaded %1 custom shortcuts").arg(c.expected.size())});
    }
}

// A document that cannot be decoded resets the map to the defaults and logs one line that starts
// with the reason; a bad entry adds its action name. A text value counts as nothing stored:
// defaults, and no log line.
TEST_F(ShortcutStoreTest, AnUnreadableDocumentGivesTheDefaultsAndStaysStored) {
    const struct {
        const char* name;
        QVariant stored;
        const char* error; // empty: nothing is logged
    } cases[] = {
        {"not JSON", QByteArray("{readAloud"), "The data is not valid JSON: "},
        {"an array", QByteArray(R"([{"keyCode":15,"modifiers":768}])"),
         "The data is not a JSON object"},
        {"no modifiers", QByteArray(R"({"readAloud":{"keyCode":15}})"),
         "No value for key \"modifiers\" (action \"readAloud\")"},
        {"a shortcut that is a number", QByteArray(R"({"readAloud":15})"),
         "A shortcut is not a JSON object (action \"readAloud\")"},
        {"a negative key code", QByteArray(R"({"readAloud":{"keyCode":-15,"modifiers":768}})"),
         "The value for key \"keyCode\" is not an unsigned 32-bit integer (action "
         "\"readAloud\")"},
        // Text is not a data value: as good as nothing stored.
        {"text instead of data", QStringLiteral(R"({"readAloud":{"keyCode":15,"modifiers":768}})"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults::standard().set(storeKey, c.stored);
        // A different map is set first, so the check shows that the load put the defaults back,
        // not that they survived from before.
        preferences().setShortcuts({{"other", {1, 2}}});
        LogCapture log;
        preferences().loadShortcuts();
        EXPECT_EQ(preferences().shortcuts(), KeyboardShortcutPreferences::getDefaultShortcuts());
        // An empty error string marks the case where no line may be logged at all.
        if (*c.error) {
            ASSERT_EQ(log.consoleLines().size(), 1);
            EXPECT_TRUE(log.consoleLines().first().startsWith(
                QStringLiteral("❌ Failed to load shortcuts: ") + QString::fromUtf8(c.error)))
                << log.consoleLines().first().toStdString();
        } else {
            EXPECT_TRUE(log.consoleLines().isEmpty());
        }
        // A failed load must neither overwrite nor remove what was stored, whatever its type.
        EXPECT_EQ(UserDefaults::standard().value(storeKey), c.stored);
    }
}

// The value must be stored as a QByteArray, not text. The load test shows text is taken as nothing
// stored, so a string here would be lost on the next start.
TEST_F(ShortcutStoreTest, SaveWritesCompactJsonBytes) {
    preferences().setShortcuts({{"readAloud", {15, 768}}});
    LogCapture log;
    preferences().saveShortcuts();
    EXPECT_EQ(UserDefaults::standard().value(storeKey).typeId(), QMetaType::QByteArray);
    EXPECT_EQ(stored(), QByteArray(R"({"readAloud":{"keyCode":15,"modifiers":768}})"));
    EXPECT_EQ(log.consoleLines(), QStringList{"✅ Saved 1 custom shortcuts"});

    preferences().setShortcuts(KeyboardShortcutPreferences::getDefaultShortcuts());
    preferences().saveShortcuts();
    const QByteArray bytes = stored().value_or(QByteArray());
    // No spaces or newlines means compact output; this holds because no action name contains a
    // space. Decoding the bytes must then give the full default map back.
    EXPECT_FALSE(bytes.contains(' ') || bytes.contains('\n'));
    QString error;
    EXPECT_EQ(KeyboardShortcutPreferences::decode(bytes, &error),
              KeyboardShortcutPreferences::getDefaultShortcuts());
}

// setShortcut changes one entry of the current map and saves the whole map: 15 entries here,
// because the rest are still the defaults. It fires the object's signal and the
// notification-center signal once each.
TEST_F(ShortcutStoreTest, SetShortcutSavesEverythingAndAnnouncesTheChange) {
    QSignalSpy announced(&NotificationCenter::defaultCenter(),
                         &NotificationCenter::keyboardShortcutsChanged);
    QSignalSpy published(&preferences(), &KeyboardShortcutPreferences::shortcutsChanged);
    LogCapture log;
    preferences().setShortcut({2, 0x1000}, "readAloud");

    KeyboardShortcutMap expected = KeyboardShortcutPreferences::getDefaultShortcuts();
    expected.insert("readAloud", {2, 0x1000});
    EXPECT_EQ(preferences().shortcuts(), expected);
    QString error;
    EXPECT_EQ(KeyboardShortcutPreferences::decode(stored().value_or(QByteArray()), &error),
              expected);
    EXPECT_EQ(log.consoleLines(), QStringList{"✅ Saved 15 custom shortcuts"});
    EXPECT_EQ(announced.count(), 1);
    EXPECT_EQ(published.count(), 1);

    // An action of nobody's table is kept like any other.
    preferences().setShortcut({9, 0x100}, "notAnAction");
    EXPECT_EQ(preferences().shortcuts().value("notAnAction"), (KeyboardShortcut{9, 0x100}));
    EXPECT_EQ(announced.count(), 2);
}

// setShortcuts only updates the map and emits shortcutsChanged: no save, no notification-center
// signal. An equal map set again emits nothing, so the spy counts one.
TEST_F(ShortcutStoreTest, WritingShortcutsOnlyPublishes) {
    QSignalSpy announced(&NotificationCenter::defaultCenter(),
                         &NotificationCenter::keyboardShortcutsChanged);
    QSignalSpy published(&preferences(), &KeyboardShortcutPreferences::shortcutsChanged);
    preferences().setShortcuts({{"readAloud", {15, 768}}});
    preferences().setShortcuts({{"readAloud", {15, 768}}}); // the same again
    EXPECT_EQ(published.count(), 1);
    EXPECT_EQ(announced.count(), 0);
    EXPECT_FALSE(UserDefaults::standard().contains(storeKey));
}
