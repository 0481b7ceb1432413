#pragma once

#include "core/coding/EnumCases.h"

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

// "lo–hi minutes" for a script of `wordCount` words: 150 words a minute,
// stretched by the style's pace; fewer than 150 words give "0–0 minutes".
QString estimateDuration(PodcastType type, qint64 wordCount);
