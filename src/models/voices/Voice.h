#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "core/coding/EnumCases.h"

#include <array>
#include <optional>

// A voice's quality class; it sets the price of what the voice speaks.
enum class VoiceTier { premium, standard };

template <> struct EnumCases<VoiceTier> {
    static constexpr std::array all{VoiceTier::premium, VoiceTier::standard};
};

inline QString rawValue(VoiceTier tier) {
    return tier == VoiceTier::premium ? QStringLiteral("premium") : QStringLiteral("standard");
}

// The tier as a word in a sentence or a log line: "Premium", "Standard".
inline QString displayName(VoiceTier tier) {
    return tier == VoiceTier::premium ? QStringLiteral("Premium") : QStringLiteral("Standard");
}

enum class VoiceGender { male, female, neutral };

template <> struct EnumCases<VoiceGender> {
    static constexpr std::array all{VoiceGender::male, VoiceGender::female, VoiceGender::neutral};
};

QString rawValue(VoiceGender gender);

enum class VoiceAge { young, middle, old };

template <> struct EnumCases<VoiceAge> {
    static constexpr std::array all{VoiceAge::young, VoiceAge::middle, VoiceAge::old};
};

QString rawValue(VoiceAge age);

// One voice a user can browse and preview. Two voices are the same voice when
// their id and provider match; the other fields only describe it.
struct Voice {
    QString id; // the provider's own identifier, e.g. "alloy", "en-US-JennyNeural"
    QString name;
    std::optional<QString> accent;
    std::optional<QString> country;
    std::optional<VoiceGender> gender;
    std::optional<VoiceAge> age;
    QString description;
    QStringList languages;
    QString provider; // display name, e.g. "OpenAI"; compared case-insensitively by callers
    VoiceTier tier = VoiceTier::premium;

    // Absent optionals leave their keys out.
    QJsonObject toJson() const;
    // Every non-optional key is required, with the right type.
    static std::optional<Voice> fromJson(const QJsonObject& object);

    friend bool operator==(const Voice& a, const Voice& b) {
        return a.id == b.id && a.provider == b.provider;
    }
};

size_t qHash(const Voice& voice, size_t seed = 0) noexcept;
