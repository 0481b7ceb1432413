/*
 * Converts the two analytics records to and from JSON objects. Each toJson starts from the
 * required members and adds userId, sessionEnd or metadata only when they are set. Each fromJson
 * reads the required members through a RecordReader and the optional ones separately with
 * Coding::optionalMember. It yields a record only when the reader reports no failure and no
 * optional member was malformed. The two helpers below decode the members that hold collections.
 */
#include "models/account/AnalyticsRecords.h"

#include "core/coding/Coding.h"
#include "core/coding/RecordReader.h"

#include <QJsonArray>

namespace {

// One element that is not a string rejects the whole value; it is not skipped. Repeated strings
// collapse into one entry, so ["a","a","b"] reads as a two-member set, and an empty array reads as
// an empty set.
std::optional<QSet<QString>> stringSet(const QJsonValue& value) {
    if (!value.isArray()) {
        return std::nullopt;
    }
    QSet<QString> strings;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) {
        if (!element.isString()) {
            return std::nullopt;
        }
        strings.insert(element.toString());
    }
    return strings;
}

// As in stringSet, one value that is not a string rejects the whole object, and an empty object
// reads as an empty map.
std::optional<QMap<QString, QString>> stringMap(const QJsonValue& value) {
    if (!value.isObject()) {
        return std::nullopt;
    }
    QMap<QString, QString> map;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString()) {
            return std::nullopt;
        }
        map.insert(it.key(), it.value().toString());
    }
    return map;
}

} // namespace

QJsonObject AnalyticsSession::toJson() const {
    // featuresUsed is written in the set's iteration order, so two equal sessions may give arrays
    // in different orders.
    QJsonObject object{
        {QStringLiteral("id"), Coding::encodeUUID(id)},
        {QStringLiteral("deviceId"), deviceId},
        {QStringLiteral("sessionStart"), Coding::encodeDate(sessionStart)},
        {QStringLiteral("featuresUsed"), QJsonArray::fromStringList(featuresUsed.values())},
        {QStringLiteral("charactersProcessed"), charactersProcessed},
        {QStringLiteral("requestCount"), requestCount},
    };
    if (userId) {
        object.insert(QStringLiteral("userId"), Coding::encodeUUID(*userId));
    }
    if (sessionEnd) {
        object.insert(QStringLiteral("sessionEnd"), Coding::encodeDate(*sessionEnd));
    }
    return object;
}

std::optional<AnalyticsSession> AnalyticsSession::fromJson(const QJsonObject& object) {
    RecordReader reader(object);
    AnalyticsSession session;
    session.id = reader.uuid(QStringLiteral("id"));
    session.deviceId = reader.string(QStringLiteral("deviceId"));
    session.sessionStart =
        reader.read<QDateTime>(QStringLiteral("sessionStart"), &Coding::decodeDate);
    session.featuresUsed = reader.read<QSet<QString>>(QStringLiteral("featuresUsed"), &stringSet);
    session.charactersProcessed = reader.integer(QStringLiteral("charactersProcessed"));
    session.requestCount = reader.integer(QStringLiteral("requestCount"));
    // The optional members are read outside the reader, so a malformed userId or sessionEnd is
    // caught only by the check below, not by reader.ok().
    const auto userId =
        Coding::optionalMember<QUuid>(object, QStringLiteral("userId"), &Coding::decodeUUID);
    const auto sessionEnd = Coding::optionalMember<QDateTime>(object, QStringLiteral("sessionEnd"),
                                                              &Coding::decodeDate);
    // All three must succeed. The session may hold defaults for members the reader could not read,
    // but in that case it is never returned.
    if (!reader.ok() || !userId || !sessionEnd) {
        return std::nullopt;
    }
    session.userId = *userId;
    session.sessionEnd = *sessionEnd;
    return session;
}

QJsonObject UserActivityEvent::toJson() const {
    QJsonObject object{
        {QStringLiteral("deviceId"), deviceId},
        {QStringLiteral("date"), Coding::encodeDate(date)},
        {QStringLiteral("eventType"), eventType},
        {QStringLiteral("characterCount"), characterCount},
        {QStringLiteral("featureUsed"), featureUsed},
    };
    if (userId) {
        object.insert(QStringLiteral("userId"), Coding::encodeUUID(*userId));
    }
    // A present but empty map still writes "metadata": {}, so whether the key appears follows the
    // optional, not the map's size.
    if (metadata) {
        QJsonObject map;
        for (auto it = metadata->begin(); it != metadata->end(); ++it) {
            map.insert(it.key(), it.value());
        }
        object.insert(QStringLiteral("metadata"), map);
    }
    return object;
}

std::optional<UserActivityEvent> UserActivityEvent::fromJson(const QJsonObject& object) {
    RecordReader reader(object);
    UserActivityEvent event;
    event.deviceId = reader.string(QStringLiteral("deviceId"));
    event.date = reader.read<QDateTime>(QStringLiteral("date"), &Coding::decodeDate);
    event.eventType = reader.string(QStringLiteral("eventType"));
    event.characterCount = reader.integer(QStringLiteral("characterCount"));
    event.featureUsed = reader.string(QStringLiteral("featureUsed"));
    const auto userId =
        Coding::optionalMember<QUuid>(object, QStringLiteral("userId"), &Coding::decodeUUID);
    const auto metadata = Coding::optionalMember<QMap<QString, QString>>(
        object, QStringLiteral("metadata"), &stringMap);
    // Same rule as for sessions: the required members come through the reader, and both optional
    // members must be absent or well formed.
    if (!reader.ok() || !userId || !metadata) {
        return std::nullopt;
    }
    event.userId = *userId;
    event.metadata = *metadata;
    return event;
}
