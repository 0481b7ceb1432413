/*
 * Maps each podcast style to its display text and turns a script's word count into a spoken-length
 * range. The estimate picks a pace pair from a table indexed by the enum's ordinal, so the table's
 * order must follow the enum's declaration order.
 */
#include "models/library/PodcastType.h"

#include <array>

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

QString estimateDuration(PodcastType type, qint64 wordCount) {
    struct Pace {
        double low;
        double high;
    };
    // In the order of the styles.
    static constexpr std::array<Pace, 6> paces{
        {{1.2, 1.5}, {1.3, 1.7}, {1.1, 1.4}, {1.4, 1.8}, {1.5, 2.0}, {0.3, 0.5}}};
    // at() throws std::out_of_range if the cast yields an index past the six entries, instead of
    // reading outside the table.
    const Pace pace = paces.at(static_cast<std::size_t>(type));
    // Integer division comes first, so partial minutes are dropped: 1500 words of deepDive give
    // base 10, then 15 and 20 after truncation, which reads "15–20 minutes".
    const auto base = static_cast<double>(wordCount / 150);
    return QString::number(static_cast<qint64>(base * pace.low)) + QChar(0x2013) +
           QString::number(static_cast<qint64>(base * pace.high)) + QStringLiteral(" minutes");
}
