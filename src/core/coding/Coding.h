#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUuid>

#include <optional>

// How records are written to JSON. The default form: a date is a number of
// seconds since 2001-01-01T00:00:00Z and a UUID an upper-case string. Some
// stored documents use ISO-8601 dates instead.
namespace Coding {

QJsonValue encodeDate(const QDateTime& date);
std::optional<QDateTime> decodeDate(const QJsonValue& value);

QString encodeISO8601(const QDateTime& date);
std::optional<QDateTime> decodeISO8601(const QJsonValue& value);

QString encodeUUID(const QUuid& uuid);
std::optional<QUuid> decodeUUID(const QJsonValue& value);

// Strict readers of one JSON value: none when the value has another type.
// A whole number within 64 bits (3.0 counts, 3.5 does not).
std::optional<qint64> integer(const QJsonValue& value);
// A finite number.
std::optional<double> number(const QJsonValue& value);
std::optional<QString> string(const QJsonValue& value);

// An optional member: outer none when present but malformed, inner none
// when absent or null.
template <typename T, typename Read>
std::optional<std::optional<T>> optionalMember(const QJsonObject& object, const QString& key,
                                               Read read) {
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull()) {
        return std::optional<T>();
    }
    const std::optional<T> parsed = read(value);
    if (!parsed) {
        return std::nullopt;
    }
    return parsed;
}

// The JSON object that data holds, or none when it holds anything else.
std::optional<QJsonObject> objectFrom(const QByteArray& data);

} // namespace Coding
