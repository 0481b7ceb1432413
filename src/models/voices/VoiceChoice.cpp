/*
 * Turns voice choices into "provider:id" strings and back: read splits a stored value into a
 * Reading, speechVoice keeps only values that name a TTSVoice, and choose stores any value in
 * Preferences but passes only a speech voice on to AppState.
 */
#include "models/voices/VoiceChoice.h"

#include "models/AppState.h"
#include "platform/Preferences.h"

#include <QStringList>

namespace VoiceChoice {

QString voiceKey(const Voice& voice) {
    return voice.provider.toLower() + QLatin1Char(':') + voice.id;
}

Reading read(const QString& value) {
    // SkipEmptyParts drops empty pieces, so ":alloy", "openai:" and "a:b:c" all leave a count
    // other than two and read as malformed.
    const QStringList pieces = value.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (pieces.size() != 2) {
        return {Reading::Kind::malformed, {}, {}};
    }
    Reading reading{Reading::Kind::otherProvider, pieces[0].toLower(), pieces[1]};
    if (reading.provider != QStringLiteral("openai")) {
        return reading;
    }
    // Only the provider was lower-cased; the voice name reaches fromRawValue with its case as
    // stored.
    if (const auto voice = fromRawValue<TTSVoice>(reading.voiceName)) {
        reading.kind = Reading::Kind::speechVoice;
        reading.voice = *voice;
    } else {
        reading.kind = Reading::Kind::unknownOpenAIVoice;
    }
    return reading;
}

std::optional<TTSVoice> speechVoice(const QString& value) {
    const Reading reading = read(value);
    if (reading.kind != Reading::Kind::speechVoice) {
        return std::nullopt;
    }
    return reading.voice;
}

QString stored() {
    return Preferences::shared().defaultVoice().value_or(defaultValue);
}

void choose(const QString& value) {
    Preferences::shared().setDefaultVoice(value);
    if (const auto voice = speechVoice(value)) {
        AppState::shared().setSelectedVoice(*voice);
    }
}

} // namespace VoiceChoice
