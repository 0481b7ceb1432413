/*
 * Stores one speech-generation usage record as JSON and reads it back, singly or as a compact JSON
 * array. Required members are always written. Optional members are written only when present, and
 * fromJson must read each present one with its right type. encodeList builds the array from each
 * record's compact text. decodeList parses an array and keeps only the entries that decode.
 */
#include "models/usage/TTSUsageLog.h"

#include "core/coding/Coding.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {

// Every value must be a string. One number or nested object rejects the whole metadata map.
std::optional<QMap<QString, QString>> readMetadata(const QJsonValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    QMap<QString, QString> metadata;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) {
            return std::nullopt;
        }
        metadata.insert(it.key(), it.value().toString());
    }
    return metadata;
}

// Unknown tier text and non-string values both read as none, which makes the record fail to
// decode.
std::optional<VoiceTier> readTier(const QJsonValue& value) {
    return value.isString() ? fromRawValue<VoiceTier>(value.toString()) : std::nullopt;
}

} // namespace

// The throughput is checked only when it is present, since an absent value is simply left out.
std::optional<QJsonObject> TTSUsageLog::toJson() const {
    if (!std::isfinite(costPerKChars) ||
        (throughputCharsPerSec && !std::isfinite(*throughputCharsPerSec))) {
        return std::nullopt;
    }
    QJsonObject object{
        {QStringLiteral("id"), Coding::encodeUUID(id)},
        {QStringLiteral("timestamp"), Coding::encodeDate(timestamp)},
        {QStringLiteral("provider"), provider},
        {QStringLiteral("voiceTier"), rawValue(voiceTier)},
        {QStringLiteral("characterCount"), characterCount},
        {QStringLiteral("costPerKChars"), costPerKChars},
        {QStringLiteral("totalCostCents"), totalCostCents},
        {QStringLiteral("feature"), feature},
        {QStringLiteral("requestSource"), requestSource},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("sessionId"), Coding::encodeUUID(sessionId)},
    };
    // A generic lambda, so the one helper serves QString, qint64 and double optionals and inserts
    // only the ones that hold a value.
    const auto put = [&object](const char* key, const auto& optional) {
        if (optional) {
            object.insert(QLatin1String(key), *optional);
        }
    };
    put("modelName", modelName);
    put("voiceName", voiceName);
    put("generationDurationMs", generationDurationMs);
    put("timeToFirstByteMs", timeToFirstByteMs);
    put("audioDurationMs", audioDurationMs);
    put("throughputCharsPerSec", throughputCharsPerSec);
    // The map is copied entry by entry into a nested object of string values, the shape
    // readMetadata expects.
    if (metadata) {
        QJsonObject extras;
        for (auto it = metadata->begin(); it != metadata->end(); ++it) {
            extras.insert(it.key(), it.value());
        }
        object.insert(QStringLiteral("metadata"), extras);
    }
    return object;
}

std::optional<TTSUsageLog> TTSUsageLog::fromJson(const QJsonObject& o) {
    using namespace Coding;
    const auto member = [&o](const char* key) { return o.value(QLatin1String(key)); };

    const auto id = Coding::decodeUUID(member("id"));
    const auto timestamp = Coding::decodeDate(member("timestamp"));
    const auto provider = string(member("provider"));
    // The result of optionalMember is checked for failure like the required members, and its
    // contents fill an optional field, so an absent key still lets the record decode.
    const auto modelName = optionalMember<QString>(o, QStringLiteral("modelName"), string);
    const auto voiceName = optionalMember<QString>(o, QStringLiteral("voiceName"), string);
    const auto voiceTier = readTier(member("voiceTier"));
    const auto characterCount = integer(member("characterCount"));
    const auto costPerKChars = number(member("costPerKChars"));
    const auto totalCostCents = integer(member("totalCostCents"));
    const auto feature = string(member("feature"));
    const auto requestSource = string(member("requestSource"));
    const auto platform = string(member("platform"));
    const auto generation =
        optionalMember<qint64>(o, QStringLiteral("generationDurationMs"), integer);
    const auto firstByte = optionalMember<qint64>(o, QStringLiteral("timeToFirstByteMs"), integer);
    const auto audio = optionalMember<qint64>(o, QStringLiteral("audioDurationMs"), integer);
    const auto throughput =
        optionalMember<double>(o, QStringLiteral("throughputCharsPerSec"), number);
    const auto sessionId = Coding::decodeUUID(member("sessionId"));
    const auto metadata =
        optionalMember<QMap<QString, QString>>(o, QStringLiteral("metadata"), readMetadata);

    // All members are decoded before one combined check, so any single failure rejects the record.
    if (!id || !timestamp || !provider || !modelName || !voiceName || !voiceTier ||
        !characterCount || !costPerKChars || !totalCostCents || !feature || !requestSource ||
        !platform || !generation || !firstByte || !audio || !throughput || !sessionId ||
        !metadata) {
        return std::nullopt;
    }
    // Positional aggregate initialisation, so this order must match the struct's member
    // declaration order.
    return TTSUsageLog{*id,
                       *timestamp,
                       *provider,
                       *modelName,
                       *voiceName,
                       *voiceTier,
                       *characterCount,
                       *costPerKChars,
                       *totalCostCents,
                       *feature,
                       *requestSource,
                       *platform,
                       *generation,
                       *firstByte,
                       *audio,
                       *throughput,
                       *sessionId,
                       *metadata};
}

// The compact text has no whitespace, which lets encodeList splice records together directly.
std::optional<QByteArray> TTSUsageLog::toCompactJson() const {
    const auto object = toJson();
    if (!object) {
        return std::nullopt;
    }
    return QJsonDocument(*object).toJson(QJsonDocument::Compact);
}

// The compact form of an array is its members' compact forms, comma-joined
// inside brackets.
std::optional<QByteArray> TTSUsageLog::encodeList(const QList<TTSUsageLog>& logs) {
    // size() > 1 means at least one record follows the opening bracket, so a comma goes only
    // between records. No records gives "[]".
    QByteArray array("[");
    for (const TTSUsageLog& log : logs) {
        const std::optional<QByteArray> json = log.toCompactJson();
        // One record without a JSON form fails the whole list, so the stored array never silently
        // loses an entry.
        if (!json) {
            return std::nullopt;
        }
        if (array.size() > 1) {
            array += ',';
        }
        array += *json;
    }
    array += ']';
    return array;
}

QList<TTSUsageLog> TTSUsageLog::decodeList(const QByteArray& data) {
    QList<TTSUsageLog> logs;
    // Text that is not JSON, or JSON that is not an array, makes array() empty, so the loop does
    // nothing and the result is empty.
    const QJsonDocument document = QJsonDocument::fromJson(data);
    for (const QJsonValue& entry : document.array()) {
        if (const auto log = entry.isObject() ? fromJson(entry.toObject()) : std::nullopt) {
            logs.append(*log);
        }
    }
    return logs;
}
