/*
 * Builds the fixed voice catalogue once. The constructor joins five lists into m_allVoices in this
 * order: six OpenAI voices, six Azure premium voices, four Google standard voices, twelve Google
 * premium voices and one Azure standard voice, 29 in all. Every entry is made by the local voice()
 * helper, which sets English as the only language and takes one of the shared accent and country
 * strings. The registry is reached through shared(), which returns the instance that Singletons
 * keeps.
 */
#include "models/voices/VoiceRegistry.h"

#include "core/Singletons.h"

namespace {

// Accent and country strings shared by every entry. They are used in pairs: American with United
// States, British with United Kingdom and Australian with Australia.
const QString american = QStringLiteral("American");
const QString unitedStates = QStringLiteral("United States");
const QString british = QStringLiteral("British");
const QString unitedKingdom = QStringLiteral("United Kingdom");
const QString australian = QStringLiteral("Australian");
const QString australia = QStringLiteral("Australia");

// Every catalogue voice speaks English and names its accent, country, gender
// and age.
Voice voice(const char* id, const char* name, const QString& accent, const QString& country,
            VoiceGender gender, VoiceAge age, const char* description, const char* provider,
            VoiceTier tier) {
    // The narrow literals are read as UTF-8, and every entry gets the one-element language list
    // "English".
    return Voice{QString::fromUtf8(id),
                 QString::fromUtf8(name),
                 accent,
                 country,
                 gender,
                 age,
                 QString::fromUtf8(description),
                 {QStringLiteral("English")},
                 QString::fromUtf8(provider),
                 tier};
}

// Short aliases that keep each catalogue line readable. Neutral has no alias and is written out in
// full where alloy uses it.
constexpr auto male = VoiceGender::male;
constexpr auto female = VoiceGender::female;
constexpr auto young = VoiceAge::young;
constexpr auto middle = VoiceAge::middle;
constexpr auto premium = VoiceTier::premium;
constexpr auto standard = VoiceTier::standard;

} // namespace

// The instance comes from Singletons::get, which may call the private constructor because
// Singletons is declared a friend.
VoiceRegistry& VoiceRegistry::shared() {
    return Singletons::get<VoiceRegistry>();
}

// The order of this sum is the order allVoices() gives. The OpenAI voices come first, and voiceKey
// lower-cases their provider "OpenAI" to "openai", the only provider for which VoiceChoice::read
// can find a speech voice.
VoiceRegistry::VoiceRegistry()
    : m_allVoices(buildOpenAIVoices() + buildAzureVoices() + buildGoogleVoices() +
                  buildGooglePremiumVoices() + buildAzureStandardVoices()) {}

QList<Voice> VoiceRegistry::buildOpenAIVoices() {
    // Voices of every other provider read as otherProvider in VoiceChoice, so they can only be
    // previewed.
    const char* openAI = "OpenAI";
    return {
        voice("alloy", "Alloy", american, unitedStates, VoiceGender::neutral, middle,
              "Balanced and versatile voice suitable for various content types", openAI, premium),
        voice("echo", "Echo", american, unitedStates, male, middle,
              "Clear and authoritative male voice with excellent articulation", openAI, premium),
        voice("fable", "Fable", british, unitedKingdom, male, middle,
              "Warm British male voice perfect for storytelling and narration", openAI, premium),
        voice("onyx", "Onyx", american, unitedStates, male, middle,
              "Deep, resonant male voice with commanding presence", openAI, premium),
        voice("nova", "Nova", american, unitedStates, female, young,
              "Bright and engaging female voice with natural expressiveness", openAI, premium),
        voice("shimmer", "Shimmer", american, unitedStates, female, young,
              "Soft and gentle female voice with warm, friendly tone", openAI, premium),
    };
}

// Each Azure id carries its locale, and the accent and country given with it agree with that
// locale: en-US is American, en-GB is British and en-AU is Australian.
QList<Voice> VoiceRegistry::buildAzureVoices() {
    const char* azure = "Azure";
    return {
        voice("en-US-JennyNeural", "Jenny", american, unitedStates, female, young,
              "Natural and expressive American female voice with neural quality", azure, premium),
        voice("en-US-GuyNeural", "Guy", american, unitedStates, male, middle,
              "Professional American male voice with clear enunciation", azure, premium),
        voice("en-GB-SoniaNeural", "Sonia", british, unitedKingdom, female, middle,
              "Sophisticated British female voice with refined accent", azure, premium),
        voice("en-GB-RyanNeural", "Ryan", british, unitedKingdom, male, young,
              "Contemporary British male voice with natural delivery", azure, premium),
        voice("en-AU-NatashaNeural", "Natasha", australian, australia, female, young,
              "Friendly Australian female voice with warm personality", azure, premium),
        voice("en-AU-WilliamNeural", "William", australian, australia, male, middle,
              "Confident Australian male voice with authentic accent", azure, premium),
    };
}

// Google's standard tier. Each name ends in "Standard", which keeps these voices apart from
// Google's premium voices in a list.
QList<Voice> VoiceRegistry::buildGoogleVoices() {
    const char* google = "Google";
    return {
        voice("en-US-Standard-A", "Marcus Standard", american, unitedStates, male, middle,
              "Clear and reliable American male voice", google, standard),
        voice("en-US-Standard-B", "Robert Standard", american, unitedStates, male, middle,
              "Professional American male voice for general use", google, standard),
        voice("en-US-Standard-C", "Sarah Standard", american, unitedStates, female, young,
              "Pleasant American female voice with clear articulation", google, standard),
        voice("en-US-Standard-D", "Oliver Standard", american, unitedStates, male, young,
              "Youthful American male voice for engaging content", google, standard),
    };
}

// Google's premium tier, with Neural2 ids first and then Wavenet ids. The name William also
// belongs to an Azure voice, so names repeat across the catalogue. The provider and id together,
// as voiceKey joins them, still tell every voice apart.
QList<Voice> VoiceRegistry::buildGooglePremiumVoices() {
    const char* google = "Google";
    return {
        voice("en-US-Neural2-A", "James", american, unitedStates, male, middle,
              "Premium neural voice with advanced AI quality", google, premium),
        voice("en-US-Neural2-C", "Emma", american, unitedStates, female, young,
              "Natural and expressive female neural voice", google, premium),
        voice("en-US-Neural2-D", "Noah", american, unitedStates, male, young,
              "Youthful and energetic male neural voice", google, premium),
        voice("en-US-Neural2-E", "Sophia", american, unitedStates, female, middle,
              "Professional female neural voice with clarity", google, premium),
        voice("en-US-Neural2-F", "Lily", american, unitedStates, female, young,
              "Warm and friendly female neural voice", google, premium),
        voice("en-US-Neural2-J", "William", american, unitedStates, male, middle,
              "Confident male neural voice for business content", google, premium),
        voice("en-US-Wavenet-A", "Daniel", american, unitedStates, male, middle,
              "High-quality WaveNet male voice with natural prosody", google, premium),
        voice("en-US-Wavenet-B", "Ethan", american, unitedStates, male, young,
              "Dynamic WaveNet male voice with expressive tone", google, premium),
        voice("en-US-Wavenet-C", "Ava", american, unitedStates, female, young,
              "Pleasant WaveNet female voice with natural rhythm", google, premium),
        voice("en-US-Wavenet-D", "Michael", american, unitedStates, male, middle,
              "Professional WaveNet male voice with excellent articulation", google, premium),
        voice("en-US-Wavenet-E", "Isabella", american, unitedStates, female, middle,
              "Sophisticated WaveNet female voice for polished delivery", google, premium),
        voice("en-US-Wavenet-F", "Mia", american, unitedStates, female, young,
              "Expressive WaveNet female voice with warm personality", google, premium),
    };
}

// A single Azure voice of the standard tier, listed last even though Azure's premium voices come
// second. Its provider is passed as a literal instead of through a local name.
QList<Voice> VoiceRegistry::buildAzureStandardVoices() {
    return {
        voice("en-US-AriaNeural", "Aria Standard", american, unitedStates, female, young,
              "Clear and reliable standard female voice (Azure Neural)", "Azure", standard),
    };
}
