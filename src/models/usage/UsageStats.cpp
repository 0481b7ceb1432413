/*
 * Holds the installation's lifetime usage counters and stores them as compact JSON. encode and
 * decode wrap toJson and fromJson in JSON text. formatTimeInterval turns a count of seconds into
 * short hour and minute text.
 */
#include "models/usage/UsageStats.h"

#include "core/coding/Coding.h"

#include <QJsonDocument>

#include <algorithm>
#include <cmath>

QJsonObject UsageStats::toJson() const {
    QJsonObject object{
        {QStringLiteral("totalListeningTime"), totalListeningTime},
        {QStringLiteral("totalArticlesProcessed"), totalArticlesProcessed},
        {QStringLiteral("totalWordsProcessed"), totalWordsProcessed},
        {QStringLiteral("totalPodcastsGenerated"), totalPodcastsGenerated},
        {QStringLiteral("totalQuestionsAsked"), totalQuestionsAsked},
        {QStringLiteral("totalSavedAudio"), totalSavedAudio},
        {QStringLiteral("totalDownloads"), totalDownloads},
        {QStringLiteral("playbackSpeedSum"), playbackSpeedSum},
        {QStringLiteral("playbackSpeedCount"), playbackSpeedCount},
    };
    if (lastResetDate) {
        object.insert(QStringLiteral("lastResetDate"), Coding::encodeDate(*lastResetDate));
    }
    return object;
}

std::optional<UsageStats> UsageStats::fromJson(const QJsonObject& object) {
    // These local lambdas hide the Coding functions of the same name inside this function. They
    // fetch a member by key and apply the strict readers.
    const auto integer = [&](const char* key) {
        return Coding::integer(object.value(QLatin1String(key)));
    };
    const auto number = [&](const char* key) {
        return Coding::number(object.value(QLatin1String(key)));
    };
    const auto listening = number("totalListeningTime");
    const auto articles = integer("totalArticlesProcessed");
    const auto words = integer("totalWordsProcessed");
    const auto podcasts = integer("totalPodcastsGenerated");
    const auto questions = integer("totalQuestionsAsked");
    const auto saved = integer("totalSavedAudio");
    const auto downloads = integer("totalDownloads");
    const auto speedSum = number("playbackSpeedSum");
    const auto speedCount = integer("playbackSpeedCount");
    // An absent reset date is allowed, but a present one that does not decode rejects the object,
    // the same as a bad required member.
    const auto reset = Coding::optionalMember<QDateTime>(object, QStringLiteral("lastResetDate"),
                                                         Coding::decodeDate);
    if (!listening || !articles || !words || !podcasts || !questions || !saved || !downloads ||
        !speedSum || !speedCount || !reset) {
        return std::nullopt;
    }
    UsageStats stats;
    stats.totalListeningTime = *listening;
    stats.totalArticlesProcessed = *articles;
    stats.totalWordsProcessed = *words;
    stats.totalPodcastsGenerated = *podcasts;
    stats.totalQuestionsAsked = *questions;
    stats.totalSavedAudio = *saved;
    stats.totalDownloads = *downloads;
    stats.playbackSpeedSum = *speedSum;
    stats.playbackSpeedCount = *speedCount;
    stats.lastResetDate = *reset;
    return stats;
}

// Always succeeds, since every member here has a JSON form.
QByteArray UsageStats::encode() const {
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

// Text that does not yield an object reads as none, without reaching fromJson.
std::optional<UsageStats> UsageStats::decode(const QByteArray& json) {
    const auto object = Coding::objectFrom(json);
    return object ? fromJson(*object) : std::nullopt;
}

QString UsageStats::formatTimeInterval(double seconds) {
    // Garbage in (negative, infinite, NaN) reads as nothing rather than
    // overflowing the conversion.
    const double bounded = std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 1e15) : 0.0;
    const qint64 whole = static_cast<qint64>(bounded);
    const qint64 hours = whole / 3600;
    const qint64 minutes = (whole % 3600) / 60;
    // Under an hour only minutes are shown, so 45.9 s reads "0m". 3725 s gives 1 hour and 2
    // minutes, so it reads "1h 2m"; leftover seconds are dropped.
    if (whole < 3600) {
        return QString::number(minutes) + QLatin1Char('m');
    }
    return QString::number(hours) + QStringLiteral("h ") + QString::number(minutes) +
           QLatin1Char('m');
}
