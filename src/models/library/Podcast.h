#pragma once

#include "models/library/PodcastType.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

// One generated podcast: the spoken script of a text in one style.
struct Podcast {
    QUuid id; // also names the stored audio file
    QString title;
    QString summary;
    QDateTime generationDate;
    double duration = 0.0; // seconds
    QUrl audioURL;         // MP3 data
    QString sourceText;
    PodcastType podcastType = PodcastType::educational;
    qint64 wordCount = 0;

    // "%d:%02d", minutes without an hours field (3725 s read 62:05).
    QString formattedDuration() const;

    // The nine members, the date in ISO-8601 to the second (a fraction is
    // dropped); none when the duration is not a finite number, which JSON
    // cannot hold.
    std::optional<QJsonObject> toJson() const;
    // Needs all nine members in their form; the date without a fraction and
    // the style by its exact raw value. On failure `error` says what is wrong.
    static std::optional<Podcast> fromJson(const QJsonObject& object, QString* error = nullptr);

    // The words of a text: the non-empty pieces between spaces (U+0020
    // only; line breaks and tabs join words).
    static qint64 countWords(const QString& text);
};

Q_DECLARE_METATYPE(Podcast)
