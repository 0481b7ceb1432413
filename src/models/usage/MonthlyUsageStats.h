#pragma once

#include "models/usage/TTSUsageLog.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <optional>

// The kind of a record for the per-kind counts of the month.
enum class UsageEventType { tts, podcast, qa };

// The aggregate of the month's usage records.
struct MonthlyUsageStats {
    struct ProviderStats {
        qint64 characterCount = 0;
        qint64 callCount = 0;
        qint64 totalCostCents = 0;
        double avgCostPerKChars = 0.0;

        friend bool operator==(const ProviderStats&, const ProviderStats&) = default;
    };

    // Per voice tier and per feature: the same three totals.
    struct Totals {
        qint64 characterCount = 0;
        qint64 callCount = 0;
        qint64 totalCostCents = 0;

        friend bool operator==(const Totals&, const Totals&) = default;
    };
    using TierStats = Totals;
    using FeatureStats = Totals;

    struct SourceStats {
        qint64 callCount = 0;

        friend bool operator==(const SourceStats&, const SourceStats&) = default;
    };

    qint64 totalCharacters = 0;
    qint64 totalCostCents = 0;
    qint64 ttsCallCount = 0;
    qint64 podcastCount = 0;
    qint64 qaInteractionCount = 0;
    qint64 readSummaryCount = 0;
    QMap<QString, ProviderStats> byProvider;
    QMap<QString, TierStats> byVoiceTier;
    QMap<QString, FeatureStats> byFeature;
    QMap<QString, SourceStats> bySource;

    // Adds one record to every total and to the count of its kind.
    void fold(const TTSUsageLog& log, UsageEventType kind);

    // The kind a record was made as, told by its feature.
    static UsageEventType eventTypeOf(const TTSUsageLog& log);
    // The aggregate of the given records, each counted under its own kind.
    static MonthlyUsageStats rebuilt(const QList<TTSUsageLog>& logs);

    // None when an average is not finite.
    std::optional<QJsonObject> toJson() const;
    // Every key is required, in the nested statistics too.
    static std::optional<MonthlyUsageStats> fromJson(const QJsonObject& object);

    friend bool operator==(const MonthlyUsageStats&, const MonthlyUsageStats&) = default;
};

Q_DECLARE_METATYPE(MonthlyUsageStats)
