#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

// One period of use of the application on one device. Only its stored form
// exists: nothing records sessions yet. Dates are seconds since 2001-01-01
// UTC, UUIDs upper-case text; absent optionals leave their keys out.
struct AnalyticsSession {
    QUuid id;
    std::optional<QUuid> userId;
    QString deviceId;
    QDateTime sessionStart;
    std::optional<QDateTime> sessionEnd;
    QSet<QString> featuresUsed; // written as an array
    qint64 charactersProcessed = 0;
    qint64 requestCount = 0;

    QJsonObject toJson() const;
    static std::optional<AnalyticsSession> fromJson(const QJsonObject& object);

    friend bool operator==(const AnalyticsSession&, const AnalyticsSession&) = default;
};

// One thing the user did, in the same stored form.
struct UserActivityEvent {
    std::optional<QUuid> userId;
    QString deviceId;
    QDateTime date;
    QString eventType;
    qint64 characterCount = 0;
    QString featureUsed;
    std::optional<QMap<QString, QString>> metadata;

    QJsonObject toJson() const;
    static std::optional<UserActivityEvent> fromJson(const QJsonObject& object);

    friend bool operator==(const UserActivityEvent&, const UserActivityEvent&) = default;
};
