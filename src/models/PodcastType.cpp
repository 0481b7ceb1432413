/*
 * Maps each of the six podcast styles to its display text, which is also its raw value. A value
 * outside the enum falls through the switch to an empty string.
 */
#include "models/PodcastType.h"

QString rawValue(PodcastType type) {
    switch (type) {
    case PodcastType::educational:
        return QStringLiteral("Educational");
    case PodcastType::fictional:
        return QStringLiteral("Fictional Narrative");
    case PodcastType::business:
        return QStringLiteral("Business Analysis");
    case PodcastType::conversational:
        return QStringLiteral("Interview Style");
    case PodcastType::deepDive:
        return QStringLiteral("Deep Dive");
    case PodcastType::quickSummary:
        return QStringLiteral("Quick Summary");
    }
    return {};
}
