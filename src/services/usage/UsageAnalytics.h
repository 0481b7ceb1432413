#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

class UsageTrackingService;

// Usage across all users, as the backend might report it. Nothing builds or
// reads these yet; they hold their fields only.
struct PowerUser {
    QString deviceId;
    qint64 totalCharacters = 0;
    double percentile = 0.0;
};

struct ProviderStats {
    qint64 characterCount = 0;
    qint64 requestCount = 0;
    double totalCost = 0.0;
    double averageCostPerCharacter = 0.0;
};

struct UsageAnalytics {
    qint64 totalCharacters = 0;
    double averageCharactersPerUser = 0.0;
    QList<PowerUser> powerUsers;
    QMap<QString, ProviderStats> providerDistribution;
    QMap<QString, double> costByProvider;
    QMap<QString, double> costByFeature;
    double totalMonthlyCost = 0.0;
    QMap<QString, qint64> featurePopularity;
    QDateTime generatedAt;
    QString period;
};

struct UsageAnalyticsService {
    std::optional<UsageAnalytics> currentAnalytics;
    bool isCalculating = false;
    std::optional<QDateTime> lastCalculationDate;
    UsageTrackingService* trackingService = nullptr;
};
