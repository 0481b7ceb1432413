#include "core/coding/Coding.h"

#include <QJsonDocument>

#include <cmath>

namespace {
// 2001-01-01T00:00:00Z in milliseconds since the Unix epoch.
constexpr qint64 referenceDateMs = 978307200000LL;
// Far beyond any date, and far within a qint64 once the reference is added.
constexpr double maxDateMs = 1e18;
} // namespace

namespace Coding {

QJsonValue encodeDate(const QDateTime& date) {
    return static_cast<double>(date.toMSecsSinceEpoch() - referenceDateMs) / 1000.0;
}

std::optional<QDateTime> decodeDate(const QJsonValue& value) {
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        return std::nullopt;
    }
    const double ms = std::round(value.toDouble() * 1000.0);
    // A damaged or hand-edited store may hold any number: one that no
    // 64-bit count of milliseconds holds is no date.
    if (std::abs(ms) > maxDateMs) {
        return std::nullopt;
    }
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms) + referenceDateMs, Qt::UTC);
}

QString encodeISO8601(const QDateTime& date) {
    return date.toUTC().toString(Qt::ISODate);
}

std::optional<QDateTime> decodeISO8601(const QJsonValue& value) {
    if (!value.isString()) {
        return std::nullopt;
    }
    QDateTime date = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    if (!date.isValid()) {
        return std::nullopt;
    }
    return date;
}

QString encodeUUID(const QUuid& uuid) {
    return uuid.toString(QUuid::WithoutBraces).toUpper();
}

std::optional<QUuid> decodeUUID(const QJsonValue& value) {
    if (!value.isString()) {
        return std::nullopt;
    }
    const QString text = value.toString();
    // Only the plain 36-character form, as written by encodeUUID.
    if (text.size() != 36) {
        return std::nullopt;
    }
    const QUuid uuid = QUuid::fromString(text);
    if (uuid.isNull() && text != QStringLiteral("00000000-0000-0000-0000-000000000000")) {
        return std::nullopt;
    }
    return uuid;
}

std::optional<qint64> integer(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    // toInteger falls back to its argument for fractions and out-of-range
    // values; two different fallbacks tell them from a real 0 or 1.
    const qint64 first = value.toInteger(0);
    if (first != value.toInteger(1)) {
        return std::nullopt;
    }
    return first;
}

std::optional<double> number(const QJsonValue& value) {
    if (!value.isDouble() || !std::isfinite(value.toDouble())) {
        return std::nullopt;
    }
    return value.toDouble();
}

std::optional<QString> string(const QJsonValue& value) {
    if (!value.isString()) {
        return std::nullopt;
    }
    return value.toString();
}

std::optional<QJsonObject> objectFrom(const QByteArray& data) {
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

} // namespace Coding
