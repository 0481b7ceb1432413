#pragma once

#include "core/coding/EnumCases.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <optional>

// Which queue an event waits in; the raw value is its JSON form.
enum class SyncPriority : qint64 { low = 1, medium = 2, high = 3 };

template <> struct EnumCases<SyncPriority> {
    static constexpr std::array all{SyncPriority::high, SyncPriority::medium, SyncPriority::low};
};
inline qint64 rawValue(SyncPriority priority) {
    return static_cast<qint64>(priority);
}
// "high", "medium" or "low", as log lines show it.
QString caseName(SyncPriority priority);

// What an event reports. The usage kinds go to the backend as usage events
// with their own figures; the analytics kinds as a summary of their payload.
enum class SyncEventType {
    ttsGeneration,
    podcastGeneration,
    qaInteraction,
    analytics,
    telemetry,
    heartbeat
};

template <> struct EnumCases<SyncEventType> {
    static constexpr std::array all{SyncEventType::ttsGeneration, SyncEventType::podcastGeneration,
                                    SyncEventType::qaInteraction, SyncEventType::analytics,
                                    SyncEventType::telemetry,     SyncEventType::heartbeat};
};
QString rawValue(SyncEventType type);
bool isUsageGroup(SyncEventType type);

// One event waiting to be sent. Stored as a compact JSON object whose keys
// come in a fixed order; dates are seconds since 2001-01-01 UTC and the
// payload is the Base64 of its compact JSON text.
struct SyncEvent {
    QUuid id;
    SyncPriority priority = SyncPriority::medium;
    SyncEventType eventType = SyncEventType::analytics;
    QJsonObject payload;
    QDateTime createdAt;
    qint64 retryCount = 0;
    std::optional<QDateTime> lastRetryAt;

    QByteArray toJson() const;
    // None (with the reason in `error`) when a required key is missing or
    // malformed. A payload whose JSON is not an object reads as empty.
    static std::optional<SyncEvent> fromJson(const QJsonValue& value, QString* error = nullptr);

    friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

// A stored queue document read element by element: the good events, and
// why each bad one was left out. `readable` is false when the document is
// not a JSON array at all (and so gave no events).
struct SyncQueueDocument {
    QList<SyncEvent> events;
    QStringList dropped;
    bool readable = true;

    static SyncQueueDocument decode(const QByteArray& data);
    static QByteArray encode(const QList<SyncEvent>& events);
};

// The sync engine's counters. Absent optionals leave their keys out.
struct SyncStatistics {
    qint64 totalEventsSynced = 0;
    qint64 totalEventsQueued = 0;
    qint64 totalRetries = 0;
    qint64 totalFailures = 0;
    std::optional<QDateTime> lastSyncAt;
    std::optional<QDateTime> lastFailureAt;
    std::optional<QString> lastFailureReason;

    QByteArray toJson() const;
    static std::optional<SyncStatistics> fromJson(const QByteArray& data);

    friend bool operator==(const SyncStatistics&, const SyncStatistics&) = default;
};
Q_DECLARE_METATYPE(SyncStatistics)

// The sync engine's state and the text shown for it.
class SyncStatus {
public:
    enum class Kind { syncing, retrying, offline, error, idle };

    SyncStatus() = default;
    static SyncStatus syncing(qint64 count) { return SyncStatus(Kind::syncing, count); }
    static SyncStatus retrying(qint64 count, double delaySeconds) {
        return SyncStatus(Kind::retrying, count, delaySeconds);
    }
    static SyncStatus offline(qint64 count) { return SyncStatus(Kind::offline, count); }
    static SyncStatus error(const QString& message) {
        return SyncStatus(Kind::error, 0, 0.0, message);
    }
    static SyncStatus idle() { return SyncStatus(); }

    Kind kind() const { return m_kind; }
    qint64 count() const { return m_count; }
    double delaySeconds() const { return m_delaySeconds; }
    const QString& message() const { return m_message; }

    QString description() const;

    friend bool operator==(const SyncStatus&, const SyncStatus&) = default;

private:
    SyncStatus(Kind kind, qint64 count, double delaySeconds = 0.0, QString message = {})
        : m_kind(kind)
        , m_count(count)
        , m_delaySeconds(delaySeconds)
        , m_message(std::move(message)) {}

    Kind m_kind = Kind::idle;
    qint64 m_count = 0;
    double m_delaySeconds = 0.0;
    QString m_message;
};
Q_DECLARE_METATYPE(SyncStatus)
