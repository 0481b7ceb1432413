#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// One row of the backend's "app_users" table as Lectoria reads it: the
// installation's profile. It travels in two forms: the gateway's rows (wire)
// and the copy kept in the user defaults (cache), which differ in their dates.
struct AppUser {
    QUuid id;
    QString deviceId;
    QString platform;
    QDateTime createdAt;
    QDateTime lastSeenAt;

    // The gateway's answer: a JSON array whose every element is a row. None
    // (with the reason in `error`) when the body is anything else.
    static std::optional<QList<AppUser>> listFromWire(const QByteArray& body,
                                                      QString* error = nullptr);
    // One row: every key required; other keys are ignored. Dates in RFC 3339
    // with "Z" or an offset; a real gateway adds fractions of a second.
    static std::optional<AppUser> fromWire(const QJsonValue& row, QString* error = nullptr);

    // The cache form: compact, dates as seconds since 2001-01-01 UTC.
    QByteArray toCacheData() const;
    static std::optional<AppUser> fromCacheData(const QByteArray& data);

    // An RFC 3339 time stamp, fractions of a second and offsets accepted.
    static std::optional<QDateTime> parseTimestamp(const QString& text);

    friend bool operator==(const AppUser&, const AppUser&) = default;
};
