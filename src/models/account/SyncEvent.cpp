/*
 * Encodes sync events, the stored queue and the engine's counters, and turns sync status into
 * text. Events and statistics are written with OrderedJsonObject, so their keys keep a fixed
 * order. They are read back through RecordReader with small decoders for the priority, the type,
 * nullable dates and the Base64 payload. SyncQueueDocument::decode reads a whole array and keeps
 * each event that decodes. It records why each other element was dropped, so one corrupt element
 * does not lose the rest of the queue.
 */
#include "models/account/SyncEvent.h"

#include "core/coding/Coding.h"
#include "core/coding/OrderedJson.h"
#include "core/coding/RecordReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace {

// A missing retry date is written as JSON null rather than leaving the key out, so every encoded
// event has the key.
QJsonValue dateOrNull(const std::optional<QDateTime>& date) {
    return date ? Coding::encodeDate(*date) : QJsonValue(QJsonValue::Null);
}

// The priority is stored as its integer raw value, 1 to 3, and fromRawValue decides whether the
// number names a case.
std::optional<SyncPriority> priorityFrom(const QJsonValue& value) {
    const std::optional<qint64> raw = Coding::integer(value);
    if (!raw) {
        return std::nullopt;
    }
    return fromRawValue<SyncPriority>(*raw);
}

// The type is stored as the text from rawValue, such as "tts_generation".
std::optional<SyncEventType> typeFrom(const QJsonValue& value) {
    const std::optional<QString> raw = Coding::string(value);
    if (!raw) {
        return std::nullopt;
    }
    return fromRawValue<SyncEventType>(*raw);
}

// A date, or none when the member is missing or null; the outer none when
// it is something else.
std::optional<std::optional<QDateTime>> optionalDateFrom(const QJsonValue& member) {
    // The nested optional gives three results: an inner none when the member is absent or null, a
    // date, or an outer none when the member is present but not a date, which fails the read.
    if (member.isUndefined() || member.isNull()) {
        return std::optional<QDateTime>();
    }
    const std::optional<QDateTime> date = Coding::decodeDate(member);
    if (!date) {
        return std::nullopt;
    }
    return date;
}

// Base64 of JSON text; JSON that is not an object gives an empty payload.
std::optional<QJsonObject> payloadFrom(const QJsonValue& value) {
    const std::optional<QString> text = Coding::string(value);
    if (!text) {
        return std::nullopt;
    }
    // Any invalid Base64 character stops decoding; it is not skipped.
    const auto decoded =
        QByteArray::fromBase64Encoding(text->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError) {
        return std::nullopt;
    }
    // Valid JSON that is an array or a scalar gives an empty object instead of failing; text that
    // does not parse fails.
    return document.isObject() ? document.object() : QJsonObject();
}

} // namespace

QString caseName(SyncPriority priority) {
    switch (priority) {
    case SyncPriority::high:
        return QStringLiteral("high");
    case SyncPriority::medium:
        return QStringLiteral("medium");
    case SyncPriority::low:
        return QStringLiteral("low");
    }
    // Reached only for a value outside the listed enumerators, which gives an empty string.
    return QString();
}

QString rawValue(SyncEventType type) {
    switch (type) {
    case SyncEventType::ttsGeneration:
        return QStringLiteral("tts_generation");
    case SyncEventType::podcastGeneration:
        return QStringLiteral("podcast_generation");
    case SyncEventType::qaInteraction:
        return QStringLiteral("qa_interaction");
    case SyncEventType::analytics:
        return QStringLiteral("analytics");
    case SyncEventType::telemetry:
        return QStringLiteral("telemetry");
    case SyncEventType::heartbeat:
        return QStringLiteral("heartbeat");
    }
    return QString();
}

// True for the three usage kinds; analytics, telemetry and heartbeat give false.
bool isUsageGroup(SyncEventType type) {
    return type == SyncEventType::ttsGeneration || type == SyncEventType::podcastGeneration ||
           type == SyncEventType::qaInteraction;
}

QByteArray SyncEvent::toJson() const {
    // The payload is stored as the Base64 of its own compact JSON text, so it is one string inside
    // the event object.
    const QByteArray payloadText = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    return OrderedJsonObject()
        .add(QStringLiteral("id"), Coding::encodeUUID(id))
        .add(QStringLiteral("priority"), rawValue(priority))
        .add(QStringLiteral("eventType"), rawValue(eventType))
        .add(QStringLiteral("createdAt"), Coding::encodeDate(createdAt))
        .add(QStringLiteral("retryCount"), retryCount)
        .add(QStringLiteral("lastRetryAt"), dateOrNull(lastRetryAt))
        .add(QStringLiteral("payload"), QString::fromLatin1(payloadText.toBase64()))
        .toJson();
}

// error gets "not a JSON object" or the reader's message.
std::optional<SyncEvent> SyncEvent::fromJson(const QJsonValue& value, QString* error) {
    if (!value.isObject()) {
        if (error) {
            *error = QStringLiteral("not a JSON object");
        }
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    RecordReader reader(object);
    SyncEvent event;
    event.id = reader.uuid(QStringLiteral("id"));
    event.priority = reader.read<SyncPriority>(QStringLiteral("priority"), &priorityFrom);
    event.eventType = reader.read<SyncEventType>(QStringLiteral("eventType"), &typeFrom);
    event.createdAt = reader.read<QDateTime>(QStringLiteral("createdAt"), &Coding::decodeDate);
    event.retryCount = reader.integer(QStringLiteral("retryCount"));
    event.lastRetryAt =
        reader.read<std::optional<QDateTime>>(QStringLiteral("lastRetryAt"), &optionalDateFrom);
    event.payload = reader.read<QJsonObject>(QStringLiteral("payload"), &payloadFrom);
    if (!reader.ok()) {
        if (error) {
            *error = reader.error();
        }
        return std::nullopt;
    }
    return event;
}

SyncQueueDocument SyncQueueDocument::decode(const QByteArray& data) {
    SyncQueueDocument document;
    // A parse error and a document that is not an array are treated alike: readable becomes false,
    // with no events and no dropped entries.
    const QJsonDocument json = QJsonDocument::fromJson(data);
    if (!json.isArray()) {
        document.readable = false;
        return document;
    }
    const QJsonArray array = json.array();
    for (qsizetype i = 0; i < array.size(); ++i) {
        QString error;
        // A bad element goes to dropped as, for example, "element 2: reason", using its zero-based
        // index, and decoding continues with the next element.
        if (std::optional<SyncEvent> event = SyncEvent::fromJson(array.at(i), &error)) {
            document.events.append(*event);
        } else {
            document.dropped.append(QStringLiteral("element %1: %2").arg(i).arg(error));
        }
    }
    return document;
}

QByteArray SyncQueueDocument::encode(const QList<SyncEvent>& events) {
    QList<QByteArray> elements;
    elements.reserve(events.size());
    for (const SyncEvent& event : events) {
        elements.append(event.toJson());
    }
    // Each element is already encoded JSON text, so the array is built by joining those bytes
    // rather than rebuilding each event as a value.
    return joinJsonArray(elements);
}

QByteArray SyncStatistics::toJson() const {
    OrderedJsonObject object;
    object.add(QStringLiteral("totalEventsSynced"), totalEventsSynced)
        .add(QStringLiteral("totalEventsQueued"), totalEventsQueued)
        .add(QStringLiteral("totalRetries"), totalRetries)
        .add(QStringLiteral("totalFailures"), totalFailures)
        .addIfPresent(QStringLiteral("lastSyncAt"), lastSyncAt, &Coding::encodeDate)
        .addIfPresent(QStringLiteral("lastFailureAt"), lastFailureAt, &Coding::encodeDate)
        .addIfPresent(QStringLiteral("lastFailureReason"), lastFailureReason,
                      [](const QString& reason) { return QJsonValue(reason); });
    return object.toJson();
}

std::optional<SyncStatistics> SyncStatistics::fromJson(const QByteArray& data) {
    const std::optional<QJsonObject> object = Coding::objectFrom(data);
    if (!object) {
        return std::nullopt;
    }
    RecordReader reader(*object);
    SyncStatistics statistics;
    statistics.totalEventsSynced = reader.integer(QStringLiteral("totalEventsSynced"));
    statistics.totalEventsQueued = reader.integer(QStringLiteral("totalEventsQueued"));
    statistics.totalRetries = reader.integer(QStringLiteral("totalRetries"));
    statistics.totalFailures = reader.integer(QStringLiteral("totalFailures"));
    statistics.lastSyncAt =
        reader.read<std::optional<QDateTime>>(QStringLiteral("lastSyncAt"), optionalDateFrom);
    statistics.lastFailureAt =
        reader.read<std::optional<QDateTime>>(QStringLiteral("lastFailureAt"), optionalDateFrom);
    // The reason is read outside the reader, so its failure is checked together with reader.ok()
    // below.
    const auto reason = Coding::optionalMember<QString>(
        *object, QStringLiteral("lastFailureReason"), &Coding::string);
    if (!reader.ok() || !reason) {
        return std::nullopt;
    }
    statistics.lastFailureReason = *reason;
    return statistics;
}

QString SyncStatus::description() const {
    // Only a count of exactly 1 drops the "s": "0 events", "1 event", "2 events".
    const QString plural = m_count == 1 ? QString() : QStringLiteral("s");
    switch (m_kind) {
    case Kind::syncing:
        return QStringLiteral("Syncing %1 event%2...").arg(m_count).arg(plural);
    case Kind::retrying:
        return QStringLiteral("Retrying %1 event%2 in %3s")
            .arg(m_count)
            .arg(plural)
            .arg(static_cast<qint64>(std::trunc(m_delaySeconds)));
    case Kind::offline:
        // The offline text has no plural and no delay.
        return QStringLiteral("Offline - %1 queued").arg(m_count);
    case Kind::error:
        return QStringLiteral("Error: ") + m_message;
    case Kind::idle:
        return QStringLiteral("Up to date");
    }
    return QString();
}
