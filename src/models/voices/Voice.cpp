/*
 * Gives voice attributes their raw text and stores a Voice as JSON. Optional attributes are
 * written only when present. fromJson reads them strictly, so a present attribute of the wrong
 * type or with an unknown value rejects the voice. Hashing uses the same two fields as equality.
 */
#include "models/voices/Voice.h"

#include "core/coding/Coding.h"

#include <QHashFunctions>
#include <QJsonArray>

namespace {

// Both a non-string and text that names no case read as none.
template <typename E> std::optional<E> readEnum(const QJsonValue& value) {
    return value.isString() ? fromRawValue<E>(value.toString()) : std::nullopt;
}

// All entries must be strings. One other value rejects the whole list, while an empty array gives
// an empty list.
std::optional<QStringList> readStrings(const QJsonValue& value) {
    if (!value.isArray()) {
        return std::nullopt;
    }
    QStringList strings;
    for (const QJsonValue& entry : value.toArray()) {
        if (!entry.isString()) {
            return std::nullopt;
        }
        strings.append(entry.toString());
    }
    return strings;
}

} // namespace

// The trailing empty return covers a value outside the declared cases, such as one produced by a
// cast.
QString rawValue(VoiceGender gender) {
    switch (gender) {
    case VoiceGender::male:
        return QStringLiteral("male");
    case VoiceGender::female:
        return QStringLiteral("female");
    case VoiceGender::neutral:
        return QStringLiteral("neutral");
    }
    return {};
}

QString rawValue(VoiceAge age) {
    switch (age) {
    case VoiceAge::young:
        return QStringLiteral("young");
    case VoiceAge::middle:
        return QStringLiteral("middle");
    case VoiceAge::old:
        return QStringLiteral("old");
    }
    return {};
}

// Gender and age are stored as their raw text, which readEnum maps back to the enum.
QJsonObject Voice::toJson() const {
    QJsonObject object{
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("description"), description},
        {QStringLiteral("languages"), QJsonArray::fromStringList(languages)},
        {QStringLiteral("provider"), provider},
        {QStringLiteral("tier"), rawValue(tier)},
    };
    if (accent) {
        object.insert(QStringLiteral("accent"), *accent);
    }
    if (country) {
        object.insert(QStringLiteral("country"), *country);
    }
    if (gender) {
        object.insert(QStringLiteral("gender"), rawValue(*gender));
    }
    if (age) {
        object.insert(QStringLiteral("age"), rawValue(*age));
    }
    return object;
}

// Every member is decoded before one combined check, so any failure, including a wrongly typed
// optional key, rejects the voice.
std::optional<Voice> Voice::fromJson(const QJsonObject& o) {
    using Coding::optionalMember;
    using Coding::string;
    const auto member = [&o](const char* key) { return o.value(QLatin1String(key)); };

    const auto id = string(member("id"));
    const auto name = string(member("name"));
    const auto accent = optionalMember<QString>(o, QStringLiteral("accent"), string);
    const auto country = optionalMember<QString>(o, QStringLiteral("country"), string);
    const auto gender =
        optionalMember<VoiceGender>(o, QStringLiteral("gender"), readEnum<VoiceGender>);
    const auto age = optionalMember<VoiceAge>(o, QStringLiteral("age"), readEnum<VoiceAge>);
    const auto description = string(member("description"));
    const auto languages = readStrings(member("languages"));
    const auto provider = string(member("provider"));
    const auto tier = readEnum<VoiceTier>(member("tier"));
    if (!id || !name || !accent || !country || !gender || !age || !description || !languages ||
        !provider || !tier) {
        return std::nullopt;
    }
    // Positional initialisation, so this order must match the member declaration order.
    return Voice{*id,  *name,        *accent,    *country,  *gender,
                 *age, *description, *languages, *provider, *tier};
}

// Only id and provider are hashed, the same fields operator== compares, so equal voices always
// hash equally whatever their descriptive fields.
size_t qHash(const Voice& voice, size_t seed) noexcept {
    return qHashMulti(seed, voice.id, voice.provider);
}
