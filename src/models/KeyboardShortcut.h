#pragma once

#include "core/coding/EnumCases.h"
#include "platform/HotKeyRegistry.h"

#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <array>
#include <optional>

// One key plus modifier keys, in the encoding the stored shortcuts have
// always used: a Mac virtual key code (the key's position, e.g. 15 for R)
// and a Carbon modifier mask. The platform layer turns both into the keys
// of the desktop's current layout.
struct KeyboardShortcut {
    static constexpr quint32 command = HotKeyRegistry::commandModifier;
    static constexpr quint32 shift = HotKeyRegistry::shiftModifier;
    static constexpr quint32 option = HotKeyRegistry::optionModifier;
    static constexpr quint32 control = HotKeyRegistry::controlModifier;

    quint32 keyCode = 0;
    quint32 modifiers = 0;

    // The combination as Linux desktops show it, and everywhere Lectoria
    // shows one: "Super+Shift+R", "Ctrl+F5", "Super+Alt+S", "Super+→" (Super,
    // Ctrl, Alt, Shift, those set, then the key).
    QString displayString() const;
    // The name printed on the key: "R", "Space", "Enter", "←", … or
    // "Key<code>".
    static QString keyCodeToString(quint32 keyCode);

    // {"keyCode": …, "modifiers": …}
    QJsonObject toJson() const;
    // Both members must be whole numbers within 32 bits; other members are
    // ignored. On failure *error says why.
    static std::optional<KeyboardShortcut> fromJson(const QJsonValue& value,
                                                    QString* error = nullptr);

    friend bool operator==(const KeyboardShortcut&, const KeyboardShortcut&) = default;
};

Q_DECLARE_METATYPE(KeyboardShortcut)

// The actions a hot key can start. The raw values identify a registered hot
// key; `stop` has no action key in the store and is never registered.
enum class HotKeyID : quint32 {
    readAloud = 1,
    readSummary = 2,
    playPause = 3,
    speedUp = 4,
    speedDown = 5,
    stop = 6,
    generatePodcast = 7,
    downloadAudio = 8,
    saveAudio = 9,
    summarizeText = 10,
    readSelectedText = 11,
    stopReading = 12,
    speedUpFaster = 13,
    slowDown = 14,
    openLibrary = 15,
    askQuestion = 16,
};

template <> struct EnumCases<HotKeyID> {
    static constexpr std::array all{
        HotKeyID::readAloud,       HotKeyID::readSummary,      HotKeyID::playPause,
        HotKeyID::speedUp,         HotKeyID::speedDown,        HotKeyID::stop,
        HotKeyID::generatePodcast, HotKeyID::downloadAudio,    HotKeyID::saveAudio,
        HotKeyID::summarizeText,   HotKeyID::readSelectedText, HotKeyID::stopReading,
        HotKeyID::speedUpFaster,   HotKeyID::slowDown,         HotKeyID::openLibrary,
        HotKeyID::askQuestion,
    };
};

quint32 rawValue(HotKeyID id);
// The case name ("readAloud"), as logged.
QString caseName(HotKeyID id);
// The key of the action in the shortcut store; none for `stop`.
std::optional<QString> actionKey(HotKeyID id);
