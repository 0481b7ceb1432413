/*
 * Builds a month's usage aggregate from usage records and stores it as JSON. fold adds one record
 * to the grand totals, to its per-kind counter and to four keyed maps: provider, feature, voice
 * tier and source. rebuilt replays a list of records through fold. toJson and fromJson write and
 * read every total and map, and fromJson rejects the whole object if any member or nested entry
 * fails.
 */
#include "models/usage/MonthlyUsageStats.h"

#include "core/coding/Coding.h"

#include <cmath>

namespace {

using Coding::integer;
using Coding::number;

// Each record counts as one call, whatever its character count.
void addTo(MonthlyUsageStats::Totals& totals, const TTSUsageLog& log) {
    totals.characterCount += log.characterCount;
    totals.callCount += 1;
    totals.totalCostCents += log.totalCostCents;
}

QJsonObject totalsJson(const MonthlyUsageStats::Totals& totals) {
    return QJsonObject{
        {QStringLiteral("characterCount"), totals.characterCount},
        {QStringLiteral("callCount"), totals.callCount},
        {QStringLiteral("totalCostCents"), totals.totalCostCents},
    };
}

// All three keys are required; one missing or non-integer value rejects the entry.
std::optional<MonthlyUsageStats::Totals> totalsFrom(const QJsonObject& o) {
    const auto characters = integer(o.value(QStringLiteral("characterCount")));
    const auto calls = integer(o.value(QStringLiteral("callCount")));
    const auto cents = integer(o.value(QStringLiteral("totalCostCents")));
    if (!characters || !calls || !cents) {
        return std::nullopt;
    }
    return MonthlyUsageStats::Totals{*characters, *calls, *cents};
}

// A provider entry stores the three totals flat beside avgCostPerKChars in the same object, so
// totalsFrom can read it directly.
std::optional<MonthlyUsageStats::ProviderStats> providerFrom(const QJsonObject& o) {
    const auto totals = totalsFrom(o);
    const auto average = number(o.value(QStringLiteral("avgCostPerKChars")));
    if (!totals || !average) {
        return std::nullopt;
    }
    return MonthlyUsageStats::ProviderStats{totals->characterCount, totals->callCount,
                                            totals->totalCostCents, *average};
}

std::optional<MonthlyUsageStats::SourceStats> sourceFrom(const QJsonObject& o) {
    const auto calls = integer(o.value(QStringLiteral("callCount")));
    if (!calls) {
        return std::nullopt;
    }
    return MonthlyUsageStats::SourceStats{*calls};
}

// Keys are copied as they are, and each value is encoded by the given function, which must return
// something QJsonObject::insert accepts.
template <typename T, typename Encode>
QJsonObject mapJson(const QMap<QString, T>& map, Encode encode) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) {
        object.insert(it.key(), encode(it.value()));
    }
    return object;
}

// All-or-nothing: a non-object value or one entry that fails to decode rejects the whole map, so a
// partial map is never returned.
template <typename T, typename Decode>
std::optional<QMap<QString, T>> mapFrom(const QJsonValue& value, Decode decode) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    QMap<QString, T> map;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::optional<T> entry =
            it.value().isObject() ? decode(it.value().toObject()) : std::nullopt;
        if (!entry) {
            return std::nullopt;
        }
        map.insert(it.key(), *entry);
    }
    return map;
}

} // namespace

// The three grand totals grow for every record, whatever its kind. Only the per-kind counter
// depends on kind.
void MonthlyUsageStats::fold(const TTSUsageLog& log, UsageEventType kind) {
    totalCharacters += log.characterCount;
    totalCostCents += log.totalCostCents;
    ttsCallCount += 1;
    switch (kind) {
    case UsageEventType::tts:
        // Read-summary records are counted only when the record is filed as plain tts. A record
        // passed with another kind does not add to this count.
        if (log.feature == UsageFeature::readSummary) {
            readSummaryCount += 1;
        }
        break;
    case UsageEventType::podcast:
        podcastCount += 1;
        break;
    case UsageEventType::qa:
        qaInteractionCount += 1;
        break;
    }

    // A provider's first record takes its average straight from the record's price. Later records
    // recompute the average from the running totals.
    auto provider = byProvider.find(log.provider);
    if (provider == byProvider.end()) {
        byProvider.insert(log.provider, ProviderStats{log.characterCount, 1, log.totalCostCents,
                                                      log.costPerKChars});
    } else {
        provider->characterCount += log.characterCount;
        provider->callCount += 1;
        provider->totalCostCents += log.totalCostCents;
        // With no characters the average is undefined; the last one stays.
        const double average = (static_cast<double>(provider->totalCostCents) / 100.0) /
                               (static_cast<double>(provider->characterCount) / 1000.0);
        if (std::isfinite(average)) {
            provider->avgCostPerKChars = average;
        }
    }
    // operator[] inserts a zeroed Totals for an unseen key, so a new feature or tier starts from
    // zero.
    addTo(byFeature[log.feature], log);
    // Tiers are keyed by their raw text ("premium" or "standard"), not by the enum.
    addTo(byVoiceTier[rawValue(log.voiceTier)], log);
    bySource[log.requestSource].callCount += 1;
}

// Any feature other than podcast or qa, including read_summary and unknown strings, falls back to
// tts.
UsageEventType MonthlyUsageStats::eventTypeOf(const TTSUsageLog& log) {
    if (log.feature == UsageFeature::podcast) {
        return UsageEventType::podcast;
    }
    if (log.feature == UsageFeature::qa) {
        return UsageEventType::qa;
    }
    return UsageEventType::tts;
}

// Each record goes through fold under the kind its feature implies. An empty list gives all-zero
// totals and empty maps.
MonthlyUsageStats MonthlyUsageStats::rebuilt(const QList<TTSUsageLog>& logs) {
    MonthlyUsageStats stats;
    for (const TTSUsageLog& log : logs) {
        stats.fold(log, eventTypeOf(log));
    }
    return stats;
}

std::optional<QJsonObject> MonthlyUsageStats::toJson() const {
    // One non-finite provider average rejects the whole aggregate, because JSON cannot hold NaN or
    // infinity.
    for (const ProviderStats& provider : byProvider) {
        if (!std::isfinite(provider.avgCostPerKChars)) {
            return std::nullopt;
        }
    }
    return QJsonObject{
        {QStringLiteral("totalCharacters"), totalCharacters},
        {QStringLiteral("totalCostCents"), totalCostCents},
        {QStringLiteral("ttsCallCount"), ttsCallCount},
        {QStringLiteral("podcastCount"), podcastCount},
        {QStringLiteral("qaInteractionCount"), qaInteractionCount},
        {QStringLiteral("readSummaryCount"), readSummaryCount},
        {QStringLiteral("byProvider"),
         mapJson(byProvider,
                 [](const ProviderStats& p) {
                     // The provider form is the shared totals object with the average added, the
                     // same shape providerFrom reads back.
                     QJsonObject o = totalsJson({p.characterCount, p.callCount, p.totalCostCents});
                     o.insert(QStringLiteral("avgCostPerKChars"), p.avgCostPerKChars);
                     return o;
                 })},
        {QStringLiteral("byVoiceTier"), mapJson(byVoiceTier, totalsJson)},
        {QStringLiteral("byFeature"), mapJson(byFeature, totalsJson)},
        {QStringLiteral("bySource"),
         mapJson(bySource,
                 [](const SourceStats& s) {
                     return QJsonObject{{QStringLiteral("callCount"), s.callCount}};
                 })},
    };
}

// Every member is decoded before the combined check, and any single failure, including one bad
// nested entry, rejects the aggregate.
std::optional<MonthlyUsageStats> MonthlyUsageStats::fromJson(const QJsonObject& o) {
    const auto member = [&o](const char* key) { return o.value(QLatin1String(key)); };
    const auto totalCharacters = integer(member("totalCharacters"));
    const auto totalCostCents = integer(member("totalCostCents"));
    const auto ttsCallCount = integer(member("ttsCallCount"));
    const auto podcastCount = integer(member("podcastCount"));
    const auto qaInteractionCount = integer(member("qaInteractionCount"));
    const auto readSummaryCount = integer(member("readSummaryCount"));
    const auto byProvider = mapFrom<ProviderStats>(member("byProvider"), providerFrom);
    const auto byVoiceTier = mapFrom<TierStats>(member("byVoiceTier"), totalsFrom);
    const auto byFeature = mapFrom<FeatureStats>(member("byFeature"), totalsFrom);
    const auto bySource = mapFrom<SourceStats>(member("bySource"), sourceFrom);
    if (!totalCharacters || !totalCostCents || !ttsCallCount || !podcastCount ||
        !qaInteractionCount || !readSummaryCount || !byProvider || !byVoiceTier || !byFeature ||
        !bySource) {
        return std::nullopt;
    }
    // Aggregate initialisation is positional, so this order must match the member declaration
    // order in the struct.
    return MonthlyUsageStats{*totalCharacters,    *totalCostCents,   *ttsCallCount, *podcastCount,
                             *qaInteractionCount, *readSummaryCount, *byProvider,   *byVoiceTier,
                             *byFeature,          *bySource};
}
