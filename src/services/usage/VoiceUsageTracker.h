#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

class Clock;
class UserDefaults;

// How often one voice of one provider was chosen.
struct VoiceUsageRecord {
    QString voiceId;
    QString provider;
    qint64 useCount = 0;
    QDateTime lastUsed;
    double totalDuration = 0.0; // seconds

    // None when totalDuration is not finite.
    std::optional<QJsonObject> toJson() const;
    // Every key is required.
    static std::optional<VoiceUsageRecord> fromJson(const QJsonObject& object);

    friend bool operator==(const VoiceUsageRecord&, const VoiceUsageRecord&) = default;
};

// One entry of the most-used list.
struct VoiceUsageCount {
    QString voiceId;
    QString provider;
    qint64 useCount = 0;

    friend bool operator==(const VoiceUsageCount&, const VoiceUsageCount&) = default;
};

// A persistent tally of the voices the user chose, for the "Frequently Used"
// list. GUI thread only.
class VoiceUsageTracker {
public:
    inline static const QString usageKey = QStringLiteral("voiceUsageRecords");

    static VoiceUsageTracker& shared();

    // What dates a use (the system clock until then).
    void setClock(const Clock& clock) { m_clock = &clock; }

    // One more use of the voice; `duration` in seconds (a value that is not
    // a finite number adds nothing).
    void trackVoiceUsage(const QString& voiceId, const QString& provider, double duration);

    // The most used voices first, the more recently used first among equals;
    // at most `limit` of them.
    QList<VoiceUsageCount> getMostFrequentVoices(int limit) const;

    // Keyed by provider + "_" + voice id, letter case kept.
    const QMap<QString, VoiceUsageRecord>& usageRecords() const { return m_usageRecords; }

    void loadUsageRecords();
    void saveUsageRecords();

private:
    friend class Singletons;
    // On the user defaults.
    VoiceUsageTracker();

    const Clock* m_clock;
    UserDefaults& m_defaults;
    QMap<QString, VoiceUsageRecord> m_usageRecords;
};
