#pragma once

#include "models/EnumCases.h"

#include <QString>

#include <array>

// The six podcast styles; the raw value is the style's display text.
enum class PodcastType { educational, fictional, business, conversational, deepDive, quickSummary };

template <> struct EnumCases<PodcastType> {
    static constexpr std::array all{PodcastType::educational, PodcastType::fictional,
                                    PodcastType::business,    PodcastType::conversational,
                                    PodcastType::deepDive,    PodcastType::quickSummary};
};

QString rawValue(PodcastType type);
