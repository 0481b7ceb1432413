#pragma once

#include "models/voices/Voice.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QUuid>

#include <optional>

// The features a usage record can belong to.
namespace UsageFeature {
inline const QString readAloud = QStringLiteral("read_aloud");
inline const QString readSummary = QStringLiteral("read_summary");
inline const QString podcast = QStringLiteral("podcast");
inline const QString qa = QStringLiteral("qa");
} // namespace UsageFeature

// One speech generation: how many characters went to the speech service, at
// which price, for which feature. Built once and never changed.
struct TTSUsageLog {
    QUuid id;
    QDateTime timestamp;
    QString provider;
    std::optional<QString> modelName;
    std::optional<QString> voiceName;
    VoiceTier voiceTier = VoiceTier::premium;
    qint64 characterCount = 0;
    double costPerKChars = 0.0;
    qint64 totalCostCents = 0;
    QString feature;
    QString requestSource;
    QString platform;
    std::optional<qint64> generationDurationMs;
    std::optional<qint64> timeToFirstByteMs;
    std::optional<qint64> audioDurationMs;
    std::optional<double> throughputCharsPerSec;
    QUuid sessionId;
    std::optional<QMap<QString, QString>> metadata;

    // Absent optionals leave their keys out. None when a double is not
    // finite: JSON cannot hold it.
    std::optional<QJsonObject> toJson() const;
    // Every required key must be there with the right type.
    static std::optional<TTSUsageLog> fromJson(const QJsonObject& object);
    // The compact JSON text of toJson(); none when it has no JSON form.
    std::optional<QByteArray> toCompactJson() const;

    // A JSON array of records; none when one of them cannot be encoded.
    static std::optional<QByteArray> encodeList(const QList<TTSUsageLog>& logs);
    // The records of a stored array. A record that does not decode is
    // skipped, so one bad entry costs only itself; anything but an array
    // reads as empty.
    static QList<TTSUsageLog> decodeList(const QByteArray& data);

    friend bool operator==(const TTSUsageLog&, const TTSUsageLog&) = default;
};

// Strict readers of JSON members, shared by the usage stores: a member of the
// wrong type reads as none, just like a missing one.
