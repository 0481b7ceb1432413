#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <optional>

// One clip saved to the library from the floating player. Two records are
// the same clip when their ids are equal.
struct SavedAudio {
    QUuid id; // also the base name of the audio copy
    QString title;
    QUrl audioURL; // in a stored record, the copy in the library folder
    QString sourceText;
    QDateTime createdDate;
    QString notes;         // empty when there are none
    double duration = 0.0; // seconds
    qint64 wordCount = 0;

    // "%d:%02d", minutes without an hours field (3725 s read 62:05).
    QString formattedDuration() const;

    // The eight members, the date in seconds since 2001-01-01; none when the
    // duration is not a finite number, which JSON cannot hold.
    std::optional<QJsonObject> toJson() const;
    // Needs all eight members in their form; on failure `error` says what is
    // wrong.
    static std::optional<SavedAudio> fromJson(const QJsonObject& object, QString* error = nullptr);
};

Q_DECLARE_METATYPE(SavedAudio)
