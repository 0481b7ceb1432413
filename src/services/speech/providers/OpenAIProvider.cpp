/*
 * Builds OpenAI speech requests on top of HttpTTSProvider. fromUserDefaults looks for a key in the
 * stored preference first, then in OPENAI_API_KEY, and returns nullptr when both are empty.
 * withKey wraps a key that is handed in. The API prefix comes from OpenAIRequests once, at
 * construction. chunkRequest posts JSON with the model, text, voice and speed to the prefix plus
 * /audio/speech, with the key as a Bearer token.
 */
#include "services/speech/providers/OpenAIProvider.h"

#include "core/Log.h"
#include "platform/Preferences.h"
#include "services/speech/OpenAIError.h"
#include "services/speech/OpenAIRequests.h"
#include "services/speech/OpenAISpeech.h"

#include <QJsonDocument>
#include <QJsonObject>

// A stored key wins even when the environment variable is also set. The environment is only
// consulted when the stored key is empty.
std::shared_ptr<OpenAIProvider> OpenAIProvider::fromUserDefaults() {
    ConfiguredKey stored = BuildConfig::storedKey(Preferences::SpeechKey::openAI);
    if (!stored.isEmpty()) {
        Log::info(Log::Area::speech, QStringLiteral("✅ OpenAI API key loaded from UserDefaults"));
        return std::shared_ptr<OpenAIProvider>(new OpenAIProvider(std::move(stored)));
    }
    ConfiguredKey environment = BuildConfig::environmentKey("OPENAI_API_KEY");
    if (!environment.isEmpty()) {
        Log::info(
            Log::Area::speech,
            QStringLiteral("✅ OpenAI API key loaded from OPENAI_API_KEY environment variable"));
        return std::shared_ptr<OpenAIProvider>(new OpenAIProvider(std::move(environment)));
    }
    Log::warning(
        Log::Area::speech,
        QStringLiteral("⚠️ No OpenAI API key found in UserDefaults or environment variables"));
    return nullptr;
}

// No emptiness check here, so an instance is always returned. The key place for error wording
// comes from OpenAIError.
std::shared_ptr<OpenAIProvider> OpenAIProvider::withKey(const QString& apiKey) {
    return std::shared_ptr<OpenAIProvider>(
        new OpenAIProvider(BuildConfig::key(apiKey, OpenAIError::wording().keyPlace)));
}

// m_baseURL is const, so a later change to the prefix is not seen by an existing instance.
OpenAIProvider::OpenAIProvider(ConfiguredKey key)
    : HttpTTSProvider(std::move(key), Traits{QStringLiteral("OpenAIProvider"),
                                             QStringLiteral("OpenAI"),
                                             chunkLimit,
                                             Flow::withProgress,
                                             OpenAIError::wording().keyPlace,
                                             OpenAIError::wording().addressPlace,
                                             {},
                                             {}})
    , m_baseURL(OpenAIRequests::baseURL()) {}

// Six voices, all English and premium and tagged "OpenAI"; "alloy" is the only neutral one.
const QList<Voice>& OpenAIProvider::availableVoices() {
    static const QList<Voice> voices = [] {
        const auto voice = [](const char* id, const char* name, VoiceGender gender,
                              const char* description) {
            return listedVoice(id, name, gender, description, QStringLiteral("OpenAI"),
                               {QStringLiteral("en")}, VoiceTier::premium);
        };
        return QList<Voice>{
            voice("alloy", "Alloy", VoiceGender::neutral, "Neutral, balanced voice"),
            voice("echo", "Echo", VoiceGender::male, "Warm, expressive voice"),
            voice("fable", "Fable", VoiceGender::male, "Clear, articulate voice"),
            voice("onyx", "Onyx", VoiceGender::male, "Deep, authoritative voice"),
            voice("nova", "Nova", VoiceGender::female, "Energetic, friendly voice"),
            voice("shimmer", "Shimmer", VoiceGender::female, "Soft, gentle voice"),
        };
    }();
    return voices;
}

HttpTTSProvider::ChunkRequest
OpenAIProvider::chunkRequest(const QString& text, const QString& voice, double speed) const {
    // The speed is checked before anything else is built.
    requireFiniteSpeed(speed);
    ChunkRequest request;
    // When the prefix cannot form a usable endpoint, the request goes back empty.
    const auto url = BuildConfig::endpoint(m_baseURL, QStringLiteral("/audio/speech"));
    if (!url) {
        return request;
    }
    request.url = *url;
    // The key is in the header rather than the URL, so the whole URL can be logged below.
    request.headers = {{"Authorization", "Bearer " + apiKey().toUtf8()},
                       {"Content-Type", "application/json"}};
    // The speed goes out as a number exactly as given; the model is OpenAISpeech::model.
    request.body = QJsonDocument(QJsonObject{{"model", OpenAISpeech::model},
                                             {"input", text},
                                             {"voice", voice},
                                             {"speed", speed}})
                       .toJson(QJsonDocument::Compact);
    // withoutUserInfo keeps credentials out of the log if the configured prefix carries any in its
    // user-info.
    request.sendingLines = {QStringLiteral("📤 Sending TTS request to OpenAI"),
                            QStringLiteral("   - Endpoint: ") +
                                Log::withoutUserInfo(url->toString()),
                            inputLengthLine(text)};
    return request;
}
