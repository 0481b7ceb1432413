#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <optional>

// Lifetime listening statistics of the installation.
struct UsageStats {
    double totalListeningTime = 0.0; // seconds of wall-clock listening
    qint64 totalArticlesProcessed = 0;
    qint64 totalWordsProcessed = 0;
    qint64 totalPodcastsGenerated = 0;
    qint64 totalQuestionsAsked = 0;
    qint64 totalSavedAudio = 0;
    qint64 totalDownloads = 0;
    double playbackSpeedSum = 0.0;
    qint64 playbackSpeedCount = 0;
    std::optional<QDateTime> lastResetDate;

    // Field names as keys; "lastResetDate" only when set.
    QJsonObject toJson() const;
    // Every key but "lastResetDate" is required, with a value of its type.
    static std::optional<UsageStats> fromJson(const QJsonObject& object);

    QByteArray encode() const;
    static std::optional<UsageStats> decode(const QByteArray& json);

    // Whole minutes ("45m"), or hours and minutes from one hour on ("2h 5m").
    static QString formatTimeInterval(double seconds);

    friend bool operator==(const UsageStats&, const UsageStats&) = default;
};
