/*
 * Keeps a tally of voice uses in the user defaults as one compact JSON object, each entry under a
 * key made from the provider and the voice id. The constructor loads the object back, keeping only
 * entries that decode. Each use updates the count, date and duration of its entry and writes the
 * whole map again at once. getMostFrequentVoices ranks a copy of the map without changing it.
 */
#include "services/usage/VoiceUsageTracker.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>

#include <algorithm>
#include <cmath>

// JSON has no number for infinity or NaN, so such a record has no encoding, and saveUsageRecords
// then writes nothing at all.
std::optional<QJsonObject> VoiceUsageRecord::toJson() const {
    if (!std::isfinite(totalDuration)) {
        return std::nullopt;
    }
    return QJsonObject{
        {QStringLiteral("voiceId"), voiceId},
        {QStringLiteral("provider"), provider},
        {QStringLiteral("useCount"), useCount},
        {QStringLiteral("lastUsed"), Coding::encodeDate(lastUsed)},
        {QStringLiteral("totalDuration"), totalDuration},
    };
}

// Every field must decode with its Coding helper; one key that is missing or of the wrong type
// drops the whole record.
std::optional<VoiceUsageRecord> VoiceUsageRecord::fromJson(const QJsonObject& o) {
    const auto voiceId = Coding::string(o.value(QStringLiteral("voiceId")));
    const auto provider = Coding::string(o.value(QStringLiteral("provider")));
    const auto useCount = Coding::integer(o.value(QStringLiteral("useCount")));
    const auto lastUsed = Coding::decodeDate(o.value(QStringLiteral("lastUsed")));
    const auto totalDuration = Coding::number(o.value(QStringLiteral("totalDuration")));
    if (!voiceId || !provider || !useCount || !lastUsed || !totalDuration) {
        return std::nullopt;
    }
    return VoiceUsageRecord{*voiceId, *provider, *useCount, *lastUsed, *totalDuration};
}

VoiceUsageTracker& VoiceUsageTracker::shared() {
    return Singletons::get<VoiceUsageTracker>();
}

VoiceUsageTracker::VoiceUsageTracker()
    : m_clock(&Clock::system())
    , m_defaults(UserDefaults::standard()) {
    loadUsageRecords();
}

void VoiceUsageTracker::trackVoiceUsage(const QString& voiceId, const QString& provider,
                                        double duration) {
    // A bad duration would make every later save fail.
    const double seconds = std::isfinite(duration) ? duration : 0.0;
    // For example, provider "prov" and voice "Voice1" give the key "prov_Voice1"; the letter case
    // of both is kept.
    const QString key = provider + QLatin1Char('_') + voiceId;
    auto existing = m_usageRecords.find(key);
    if (existing != m_usageRecords.end()) {
        existing->useCount += 1;
        existing->lastUsed = m_clock->now();
        existing->totalDuration += seconds;
    } else {
        // A first use starts the entry at a count of 1, dated now.
        m_usageRecords.insert(key, VoiceUsageRecord{voiceId, provider, 1, m_clock->now(), seconds});
    }
    // Every use writes the whole map to the user defaults immediately.
    saveUsageRecords();
}

QList<VoiceUsageCount> VoiceUsageTracker::getMostFrequentVoices(int limit) const {
    QList<VoiceUsageRecord> records = m_usageRecords.values();
    // The sort works on a copy. Ties in count go to the later lastUsed, and stable_sort keeps full
    // ties in the map's key order: counts A=3, B=3 (used later), C=5 give C, B, A.
    std::stable_sort(records.begin(), records.end(),
                     [](const VoiceUsageRecord& a, const VoiceUsageRecord& b) {
                         if (a.useCount != b.useCount) {
                             return a.useCount > b.useCount;
                         }
                         return a.lastUsed > b.lastUsed;
                     });
    QList<VoiceUsageCount> result;
    for (const VoiceUsageRecord& record : std::as_const(records)) {
        // A limit of zero or less gives an empty list.
        if (result.size() >= limit) {
            break;
        }
        result.append({record.voiceId, record.provider, record.useCount});
    }
    return result;
}

void VoiceUsageTracker::loadUsageRecords() {
    // Cleared first, so a reload replaces the tally instead of merging into it; absent data or
    // data that is not an object leaves it empty.
    m_usageRecords.clear();
    const auto data = m_defaults.data(usageKey);
    const auto object = data ? Coding::objectFrom(*data) : std::nullopt;
    if (!object) {
        return;
    }
    // An entry that does not decode costs only itself, not every count.
    for (auto it = object->begin(); it != object->end(); ++it) {
        const auto record = it.value().isObject()
                                ? VoiceUsageRecord::fromJson(it.value().toObject())
                                : std::nullopt;
        if (record) {
            // The entry keeps the key it was stored under, not one rebuilt from its fields.
            m_usageRecords.insert(it.key(), *record);
        }
    }
}

void VoiceUsageTracker::saveUsageRecords() {
    QJsonObject object;
    for (auto it = m_usageRecords.cbegin(); it != m_usageRecords.cend(); ++it) {
        const auto record = it.value().toJson();
        if (!record) {
            Log::warning(Log::Area::usage,
                         QStringLiteral("⚠️ Failed to encode voice usage records"));
            return;
        }
        object.insert(it.key(), *record);
    }
    m_defaults.set(usageKey, QJsonDocument(object).toJson(QJsonDocument::Compact));
}
