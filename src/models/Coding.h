#pragma once

#include <QDateTime>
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

} // namespace Coding
