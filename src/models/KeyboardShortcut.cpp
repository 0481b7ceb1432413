/*
 * Turns a shortcut stored as a key code plus a modifier mask into display text and into and out of
 * JSON, and names the hot-key actions. displayString checks the four modifier bits in a fixed
 * order and ends with keyCodeToString, which looks the code up in one static table. fromJson reads
 * both members through uint32Member, which writes its reason into the caller's string, and hands
 * that reason out only when parsing fails. caseName gives each HotKeyID its enumerator spelling,
 * and actionKey reuses it for every action but stop.
 */
#include "models/KeyboardShortcut.h"

#include "core/coding/Coding.h"

#include <QHash>
#include <QJsonValue>
#include <QStringList>

#include <limits>

namespace {

// Built on the first call and shared by every later lookup; codes missing from it get the generic
// name in keyCodeToString. For example, 15 gives "R" and 49 gives "Space".
const QHash<quint32, QString>& keyNames() {
    static const QHash<quint32, QString> names = {
        {0, QStringLiteral("A")},        {1, QStringLiteral("S")},
        {2, QStringLiteral("D")},        {3, QStringLiteral("F")},
        {4, QStringLiteral("H")},        {5, QStringLiteral("G")},
        {6, QStringLiteral("Z")},        {7, QStringLiteral("X")},
        {8, QStringLiteral("C")},        {9, QStringLiteral("V")},
        {11, QStringLiteral("B")},       {12, QStringLiteral("Q")},
        {13, QStringLiteral("W")},       {14, QStringLiteral("E")},
        {15, QStringLiteral("R")},       {16, QStringLiteral("Y")},
        {17, QStringLiteral("T")},       {18, QStringLiteral("1")},
        {19, QStringLiteral("2")},       {20, QStringLiteral("3")},
        {21, QStringLiteral("4")},       {22, QStringLiteral("6")},
        {23, QStringLiteral("5")},       {25, QStringLiteral("9")},
        {26, QStringLiteral("7")},       {28, QStringLiteral("8")},
        {29, QStringLiteral("0")},       {31, QStringLiteral("O")},
        {32, QStringLiteral("U")},       {34, QStringLiteral("I")},
        {35, QStringLiteral("P")},       {36, QStringLiteral("Enter")},
        {37, QStringLiteral("L")},       {38, QStringLiteral("J")},
        {40, QStringLiteral("K")},       {45, QStringLiteral("N")},
        {46, QStringLiteral("M")},       {48, QStringLiteral("Tab")},
        {49, QStringLiteral("Space")},   {51, QStringLiteral("Backspace")},
        {53, QStringLiteral("Esc")},     {76, QStringLiteral("Keypad Enter")},
        {96, QStringLiteral("F5")},      {97, QStringLiteral("F6")},
        {98, QStringLiteral("F7")},      {99, QStringLiteral("F3")},
        {100, QStringLiteral("F8")},     {101, QStringLiteral("F9")},
        {103, QStringLiteral("F11")},    {109, QStringLiteral("F10")},
        {111, QStringLiteral("F12")},    {118, QStringLiteral("F4")},
        {120, QStringLiteral("F2")},     {122, QStringLiteral("F1")},
        {123, QStringLiteral("\u2190")}, {124, QStringLiteral("\u2192")},
        {125, QStringLiteral("\u2193")}, {126, QStringLiteral("\u2191")},
    };
    return names;
}

// Reads one member as a whole number from 0 to 4294967295. A missing key and a value out of range
// each set *error to a different message. error must not be null, and fromJson, the only caller
// here, always passes its own string.
std::optional<quint32> uint32Member(const QJsonObject& object, const QString& key, QString* error) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined()) {
        *error = QStringLiteral("No value for key \"%1\"").arg(key);
        return std::nullopt;
    }
    const std::optional<qint64> number = Coding::integer(value);
    // The range check runs on the 64-bit value before narrowing, so -1 and 4294967296 are rejected
    // instead of wrapping.
    if (!number || *number < 0 || *number > std::numeric_limits<quint32>::max()) {
        *error =
            QStringLiteral("The value for key \"%1\" is not an unsigned 32-bit integer").arg(key);
        return std::nullopt;
    }
    return static_cast<quint32>(*number);
}

} // namespace

QString KeyboardShortcut::displayString() const {
    // The keys as a Linux desktop names them: command is Super, option is
    // Alt (the mapping the hot keys are grabbed with).
    QStringList keys;
    // Each bit is tested separately, so the output order is always Super, Ctrl, Alt, Shift,
    // whatever the mask's bit layout. command|shift with key code 15 gives "Super+Shift+R", and a
    // mask of 0 gives the key name alone.
    if (modifiers & command) {
        keys << QStringLiteral("Super");
    }
    if (modifiers & control) {
        keys << QStringLiteral("Ctrl");
    }
    if (modifiers & option) {
        keys << QStringLiteral("Alt");
    }
    if (modifiers & shift) {
        keys << QStringLiteral("Shift");
    }
    keys << keyCodeToString(keyCode);
    return keys.join(QLatin1Char('+'));
}

QString KeyboardShortcut::keyCodeToString(quint32 keyCode) {
    // A code missing from the table falls back to "Key" plus the decimal code, so 200 gives
    // "Key200".
    return keyNames().value(keyCode, QStringLiteral("Key") + QString::number(keyCode));
}

QJsonObject KeyboardShortcut::toJson() const {
    // Both values are widened to qint64 so that a mask above the signed 32-bit range keeps its
    // value in the JSON number; fromJson accepts that full unsigned range back.
    return QJsonObject{{QStringLiteral("keyCode"), static_cast<qint64>(keyCode)},
                       {QStringLiteral("modifiers"), static_cast<qint64>(modifiers)}};
}

std::optional<KeyboardShortcut> KeyboardShortcut::fromJson(const QJsonValue& value,
                                                           QString* error) {
    QString reason;
    std::optional<KeyboardShortcut> result;
    if (!value.isObject()) {
        reason = QStringLiteral("A shortcut is not a JSON object");
    } else {
        const QJsonObject object = value.toObject();
        const auto keyCode = uint32Member(object, QStringLiteral("keyCode"), &reason);
        // modifiers is read only when keyCode parsed, so when both members are bad the reason
        // names keyCode, the first failure.
        const auto modifiers =
            keyCode ? uint32Member(object, QStringLiteral("modifiers"), &reason) : std::nullopt;
        if (keyCode && modifiers) {
            result = KeyboardShortcut{*keyCode, *modifiers};
        }
    }
    // *error is left untouched on success and skipped when the caller passes no pointer.
    if (!result && error) {
        *error = reason;
    }
    return result;
}

quint32 rawValue(HotKeyID id) {
    return static_cast<quint32>(id);
}

// The switch covers every enumerator; a value cast from outside the enum gives an empty string.
QString caseName(HotKeyID id) {
    switch (id) {
    case HotKeyID::readAloud:
        return QStringLiteral("readAloud");
    case HotKeyID::readSummary:
        return QStringLiteral("readSummary");
    case HotKeyID::playPause:
        return QStringLiteral("playPause");
    case HotKeyID::speedUp:
        return QStringLiteral("speedUp");
    case HotKeyID::speedDown:
        return QStringLiteral("speedDown");
    case HotKeyID::stop:
        return QStringLiteral("stop");
    case HotKeyID::generatePodcast:
        return QStringLiteral("generatePodcast");
    case HotKeyID::downloadAudio:
        return QStringLiteral("downloadAudio");
    case HotKeyID::saveAudio:
        return QStringLiteral("saveAudio");
    case HotKeyID::summarizeText:
        return QStringLiteral("summarizeText");
    case HotKeyID::readSelectedText:
        return QStringLiteral("readSelectedText");
    case HotKeyID::stopReading:
        return QStringLiteral("stopReading");
    case HotKeyID::speedUpFaster:
        return QStringLiteral("speedUpFaster");
    case HotKeyID::slowDown:
        return QStringLiteral("slowDown");
    case HotKeyID::openLibrary:
        return QStringLiteral("openLibrary");
    case HotKeyID::askQuestion:
        return QStringLiteral("askQuestion");
    }
    return {};
}

std::optional<QString> actionKey(HotKeyID id) {
    // Every action but stop is stored under its own case name.
    if (id == HotKeyID::stop) {
        return std::nullopt;
    }
    return caseName(id);
}
