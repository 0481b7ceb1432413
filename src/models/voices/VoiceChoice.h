#pragma once

#include "models/ValueTypes.h"
#include "models/voices/Voice.h"

#include <QString>

#include <optional>

// The user's voice choice (Preferences::defaultVoice): the voice's provider in lower
// case, ":" and its id ("openai:alloy", also the value when nothing is
// stored). Speech only has the six OpenAI voices; a choice of another
// provider's voice can be previewed but is never spoken. AppState reads the
// stored choice at start-up and the voice pickers write it, all by the rule
// here.
namespace VoiceChoice {

inline const QString defaultValue = QStringLiteral("openai:alloy");
// Shown beside a voice that is only previewed.
inline const QString previewOnlyNote = QStringLiteral("Preview only: speech uses an OpenAI voice");

// "openai:alloy" for OpenAI's alloy; only the provider is lower-cased.
QString voiceKey(const Voice& voice);

// How a stored value reads for speech.
struct Reading {
    enum class Kind {
        speechVoice,        // "openai:<one of the six>"
        malformed,          // not two non-empty pieces around one ":"
        unknownOpenAIVoice, // "openai:<something else>"
        otherProvider,      // another provider's voice
    };
    Kind kind;
    QString provider; // lower-cased
    QString voiceName;
    TTSVoice voice = TTSVoice::alloy; // what speaks: alloy unless a speech voice
};
Reading read(const QString& value);

// The speech voice the value names, or none when it names no speech voice.
std::optional<TTSVoice> speechVoice(const QString& value);
inline bool isSpoken(const Voice& voice) {
    return speechVoice(voiceKey(voice)).has_value();
}

// The stored choice, defaultValue when none.
QString stored();
// Stores the choice; one that names a speech voice becomes AppState's
// selectedVoice at once, any other leaves it as it is. GUI thread only.
void choose(const QString& value);

} // namespace VoiceChoice
