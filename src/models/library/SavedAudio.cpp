/*
 * Holds one saved library clip and converts it to and from a JSON object. toJson refuses a
 * non-finite duration. fromJson reads every member through one RecordReader and checks its state
 * once at the end.
 */
#include "models/library/SavedAudio.h"

#include "core/TimeFormat.h"
#include "core/coding/Coding.h"
#include "core/coding/RecordReader.h"

#include <cmath>

QString SavedAudio::formattedDuration() const {
    return formatTime(duration);
}

std::optional<QJsonObject> SavedAudio::toJson() const {
    // NaN or infinity has no JSON number form, so the whole record is refused rather than written
    // with a bad duration.
    if (!std::isfinite(duration)) {
        return std::nullopt;
    }
    return QJsonObject{
        {QStringLiteral("id"), Coding::encodeUUID(id)},
        {QStringLiteral("title"), title},
        {QStringLiteral("audioURL"), audioURL.toString(QUrl::FullyEncoded)},
        {QStringLiteral("sourceText"), sourceText},
        {QStringLiteral("createdDate"), Coding::encodeDate(createdDate)},
        {QStringLiteral("notes"), notes},
        {QStringLiteral("duration"), duration},
        {QStringLiteral("wordCount"), wordCount},
    };
}

std::optional<SavedAudio> SavedAudio::fromJson(const QJsonObject& object, QString* error) {
    RecordReader reader(object);
    // Every member is read before anything is checked, so the reader carries any failure forward
    // to the single ok() test below.
    SavedAudio audio{
        .id = reader.uuid(QStringLiteral("id")),
        .title = reader.string(QStringLiteral("title")),
        .audioURL = reader.url(QStringLiteral("audioURL")),
        .sourceText = reader.string(QStringLiteral("sourceText")),
        .createdDate = reader.read<QDateTime>(QStringLiteral("createdDate"), &Coding::decodeDate),
        .notes = reader.string(QStringLiteral("notes")),
        .duration = reader.number(QStringLiteral("duration")),
        .wordCount = reader.integer(QStringLiteral("wordCount")),
    };
    // A failed read discards the partly filled record, and error is written only when the caller
    // passed somewhere to put it.
    if (!reader.ok()) {
        if (error) {
            *error = reader.error();
        }
        return std::nullopt;
    }
    return audio;
}
