#pragma once

#include <QString>

#include "models/EnumCases.h"

#include <array>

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
