/*
 * Formats a podcast's duration and converts podcasts to and from JSON objects. toJson refuses a
 * duration that is not finite. fromJson reads all nine members through one RecordReader, left to
 * right in the designated initializer's order, and fails when the reader reports any member
 * missing or malformed. The date reader accepts only whole-second ISO-8601 text, which is stricter
 * than Coding's decoder alone.
 */
#include "models/library/Podcast.h"

#include "core/TimeFormat.h"
#include "core/coding/Coding.h"
#include "core/coding/RecordReader.h"

#include <QRegularExpression>

#include <cmath>

namespace {

// Date and time to the second, in UTC ("Z") or with an offset.
std::optional<QDateTime> wholeSecondDate(const QJsonValue& value) {
    // Only an upper-case "T" and "Z" are accepted, and no fraction, so a time with ".5" seconds or
    // a lower-case "z" is rejected before decoding.
    static const QRegularExpression form(
        QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)"));
    if (!value.isString() || !form.match(value.toString()).hasMatch()) {
        return std::nullopt;
    }
    return Coding::decodeISO8601(value);
}

} // namespace

QString Podcast::formattedDuration() const {
    return formatTime(duration);
}

std::optional<QJsonObject> Podcast::toJson() const {
    // NaN and infinity have no JSON number form, so such a podcast cannot be written.
    if (!std::isfinite(duration)) {
        return std::nullopt;
    }
    return QJsonObject{
        {QStringLiteral("id"), Coding::encodeUUID(id)},
        {QStringLiteral("title"), title},
        {QStringLiteral("summary"), summary},
        {QStringLiteral("generationDate"), Coding::encodeISO8601(generationDate)},
        {QStringLiteral("duration"), duration},
        {QStringLiteral("audioURL"), audioURL.toString(QUrl::FullyEncoded)},
        {QStringLiteral("sourceText"), sourceText},
        {QStringLiteral("podcastType"), rawValue(podcastType)},
        {QStringLiteral("wordCount"), wordCount},
    };
}

std::optional<Podcast> Podcast::fromJson(const QJsonObject& object, QString* error) {
    RecordReader reader(object);
    Podcast podcast{
        .id = reader.uuid(QStringLiteral("id")),
        .title = reader.string(QStringLiteral("title")),
        .summary = reader.string(QStringLiteral("summary")),
        .generationDate = reader.read<QDateTime>(QStringLiteral("generationDate"), wholeSecondDate),
        .duration = reader.number(QStringLiteral("duration")),
        .audioURL = reader.url(QStringLiteral("audioURL")),
        .sourceText = reader.string(QStringLiteral("sourceText")),
        .podcastType =
            reader.read<PodcastType>(QStringLiteral("podcastType"),
                                     [](const QJsonValue& value) -> std::optional<PodcastType> {
                                         // A podcast type that is not a string fails here before
                                         // fromRawValue is tried.
                                         if (!value.isString()) {
                                             return std::nullopt;
                                         }
                                         return fromRawValue<PodcastType>(value.toString());
                                     }),
        .wordCount = reader.integer(QStringLiteral("wordCount")),
    };
    if (!reader.ok()) {
        if (error) {
            *error = reader.error();
        }
        return std::nullopt;
    }
    return podcast;
}

qint64 Podcast::countWords(const QString& text) {
    // "a  b" gives 2, while " " and "" give 0; "a\nb" counts as one word because only spaces
    // split.
    return text.split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
}
