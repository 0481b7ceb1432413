/*
 * Gives the value enums their raw values and display names, and turns an AIMessage into JSON and
 * back with the Coding helpers, so its id and timestamp use the same encoding as other records.
 * Each rawValue switch returns a fallback for values outside its enum.
 */
#include "models/ValueTypes.h"

#include "core/coding/Coding.h"

double rawValue(PlaybackSpeed speed) {
    switch (speed) {
    case PlaybackSpeed::half:
        return 0.5;
    case PlaybackSpeed::threeQuarters:
        return 0.75;
    case PlaybackSpeed::normal:
        return 1.0;
    case PlaybackSpeed::onePointTwoFive:
        return 1.25;
    case PlaybackSpeed::onePointFive:
        return 1.5;
    case PlaybackSpeed::onePointSevenFive:
        return 1.75;
    case PlaybackSpeed::doubleSpeed:
        return 2.0;
    case PlaybackSpeed::twoPointTwoFive:
        return 2.25;
    case PlaybackSpeed::twoPointFive:
        return 2.5;
    case PlaybackSpeed::twoPointSevenFive:
        return 2.75;
    case PlaybackSpeed::triple:
        return 3.0;
    }
    // A value outside the enum plays at normal speed.
    return 1.0;
}

// Four significant digits cover every rate: 1.75 gives "1.75x", 0.5 gives "0.5x" and 3.0 gives
// "3x".
QString displayName(PlaybackSpeed speed) {
    // Whole rates drop the decimal point ("2x"); the others keep theirs.
    return QString::number(rawValue(speed), 'g', 4) + QLatin1Char('x');
}

QString rawValue(TTSVoice voice) {
    switch (voice) {
    case TTSVoice::alloy:
        return QStringLiteral("alloy");
    case TTSVoice::echo:
        return QStringLiteral("echo");
    case TTSVoice::fable:
        return QStringLiteral("fable");
    case TTSVoice::onyx:
        return QStringLiteral("onyx");
    case TTSVoice::nova:
        return QStringLiteral("nova");
    case TTSVoice::shimmer:
        return QStringLiteral("shimmer");
    }
    return {};
}

QString rawValue(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::light:
        return QStringLiteral("light");
    case AppearanceMode::dark:
        return QStringLiteral("dark");
    case AppearanceMode::system:
        return QStringLiteral("system");
    }
    return {};
}

QString rawValue(MessageRole role) {
    switch (role) {
    case MessageRole::user:
        return QStringLiteral("user");
    case MessageRole::assistant:
        return QStringLiteral("assistant");
    case MessageRole::system:
        return QStringLiteral("system");
    }
    return {};
}

AIMessage AIMessage::make(MessageRole role, const QString& content) {
    // The timestamp is taken in UTC, and each call draws a new random id, so two messages with the
    // same text still compare unequal.
    return AIMessage{QUuid::createUuid(), role, content, QDateTime::currentDateTimeUtc()};
}

QJsonObject AIMessage::toJson() const {
    return QJsonObject{
        {QStringLiteral("id"), Coding::encodeUUID(id)},
        {QStringLiteral("role"), rawValue(role)},
        {QStringLiteral("content"), content},
        {QStringLiteral("timestamp"), Coding::encodeDate(timestamp)},
    };
}

// Decodes all four members first and then checks them together. If any one is missing or has the
// wrong type, the result is empty and no reason is given. The role must be a string that
// fromRawValue<MessageRole> matches, and an empty content string is accepted.
std::optional<AIMessage> AIMessage::fromJson(const QJsonObject& object) {
    const auto id = Coding::decodeUUID(object.value(QStringLiteral("id")));
    const QJsonValue roleValue = object.value(QStringLiteral("role"));
    const auto role =
        roleValue.isString() ? fromRawValue<MessageRole>(roleValue.toString()) : std::nullopt;
    const QJsonValue contentValue = object.value(QStringLiteral("content"));
    const auto timestamp = Coding::decodeDate(object.value(QStringLiteral("timestamp")));
    if (!id || !role || !contentValue.isString() || !timestamp) {
        return std::nullopt;
    }
    return AIMessage{*id, *role, contentValue.toString(), *timestamp};
}
