/*
 * Builds Google Cloud Text-to-Speech requests and reads their replies. fromEnvironment makes an
 * instance only when GOOGLE_TTS_API_KEY is set. chunkRequest posts JSON to the base address plus
 * /text:synthesize, with the key in the query string. audioFrom takes the audioContent string from
 * the JSON reply and decodes it with the strict decodeBase64. savedLine swaps the saved-file
 * message for a fixed one.
 */
#include "services/speech/providers/GoogleProvider.h"

#include "core/Log.h"
#include "core/coding/Coding.h"

#include <QJsonDocument>
#include <QJsonObject>

// Returns nullptr when the variable is empty, so callers must handle a missing provider. Both
// outcomes are logged, but the key itself is never logged.
std::shared_ptr<GoogleProvider> GoogleProvider::fromEnvironment() {
    ConfiguredKey key = BuildConfig::environmentKey("GOOGLE_TTS_API_KEY");
    if (key.isEmpty()) {
        Log::warning(Log::Area::speech,
                     QStringLiteral("⚠️ No Google TTS API key found in environment"));
        return nullptr;
    }
    Log::info(Log::Area::speech, QStringLiteral("✅ Loaded Google TTS API key from environment"));
    // The key is moved only after the emptiness check, so the check still sees it.
    return std::shared_ptr<GoogleProvider>(new GoogleProvider(std::move(key)));
}

// The flow is withProgress rather than keyCheckedAtCall, since a key is guaranteed here. The base
// address is read once into the const m_baseURL.
GoogleProvider::GoogleProvider(ConfiguredKey key)
    : HttpTTSProvider(std::move(key),
                      Traits{QStringLiteral("GoogleProvider"),
                             QStringLiteral("Google Cloud"),
                             chunkLimit,
                             Flow::withProgress,
                             QStringLiteral("the GOOGLE_TTS_API_KEY environment variable"),
                             QStringLiteral("GOOGLE_TTS_BASE_URL"),
                             {QStringLiteral("   - Quality: 2.5/5 (Standard tier - fallback)")},
                             QStringLiteral(" [Standard quality]")})
    , m_baseURL(configured("GOOGLE_TTS_BASE_URL",
                           QStringLiteral("https://texttospeech.googleapis.com/v1"))) {}

// Sixteen voices, all en-US and tagged "Google Cloud". The four Standard ones are standard tier;
// the six Neural2 and six Wavenet ones are premium.
const QList<Voice>& GoogleProvider::availableVoices() {
    static const QList<Voice> voices = [] {
        const auto voice = [](const char* id, const char* name, VoiceGender gender, VoiceTier tier,
                              const char* description) {
            return listedVoice(id, name, gender, description, QStringLiteral("Google Cloud"),
                               {QStringLiteral("en-US")}, tier);
        };
        constexpr auto male = VoiceGender::male;
        constexpr auto female = VoiceGender::female;
        constexpr auto standard = VoiceTier::standard;
        constexpr auto premium = VoiceTier::premium;
        return QList<Voice>{
            voice("en-US-Standard-A", "Marcus Standard", male, standard,
                  "Standard US English male voice"),
            voice("en-US-Standard-B", "Robert Standard", male, standard,
                  "Standard US English male voice (alternative)"),
            voice("en-US-Standard-C", "Sarah Standard", female, standard,
                  "Standard US English female voice"),
            voice("en-US-Standard-D", "Oliver Standard", male, standard,
                  "Standard US English male voice (deeper)"),
            voice("en-US-Neural2-A", "James", male, premium,
                  "Premium neural voice with advanced AI quality"),
            voice("en-US-Neural2-C", "Emma", female, premium,
                  "Natural and expressive female neural voice"),
            voice("en-US-Neural2-D", "Noah", male, premium,
                  "Youthful and energetic male neural voice"),
            voice("en-US-Neural2-E", "Sophia", female, premium,
                  "Professional female neural voice with clarity"),
            voice("en-US-Neural2-F", "Lily", female, premium,
                  "Warm and friendly female neural voice"),
            voice("en-US-Neural2-J", "William", male, premium,
                  "Confident male neural voice for business content"),
            voice("en-US-Wavenet-A", "Daniel", male, premium,
                  "High-quality WaveNet male voice with natural prosody"),
            voice("en-US-Wavenet-B", "Ethan", male, premium,
                  "Dynamic WaveNet male voice with expressive tone"),
            voice("en-US-Wavenet-C", "Ava", female, premium,
                  "Pleasant WaveNet female voice with natural rhythm"),
            voice("en-US-Wavenet-D", "Michael", male, premium,
                  "Professional WaveNet male voice with excellent articulation"),
            voice("en-US-Wavenet-E", "Isabella", female, premium,
                  "Sophisticated WaveNet female voice for polished delivery"),
            voice("en-US-Wavenet-F", "Mia", female, premium,
                  "Expressive WaveNet female voice with warm personality"),
        };
    }();
    return voices;
}

HttpTTSProvider::ChunkRequest
GoogleProvider::chunkRequest(const QString& text, const QString& voice, double speed) const {
    // The speed is checked before the URL and body are built.
    requireFiniteSpeed(speed);
    ChunkRequest request;
    // The key is appended as is to the key query parameter. When BuildConfig::endpoint gives no
    // usable URL, the request goes back empty.
    const auto url =
        BuildConfig::endpoint(m_baseURL, QStringLiteral("/text:synthesize?key=") + apiKey());
    if (!url) {
        return request;
    }
    request.url = *url;
    request.headers = {{"Content-Type", "application/json"}};
    // speakingRate is the speed as given, so 1.0 is the normal rate. Pitch and gain are fixed at
    // 0, and the language is always en-US, whatever the voice.
    const QJsonObject body{
        {"input", QJsonObject{{"text", text}}},
        {"voice", QJsonObject{{"languageCode", "en-US"}, {"name", voice}}},
        {"audioConfig", QJsonObject{{"audioEncoding", "MP3"},
                                    {"speakingRate", speed},
                                    {"pitch", 0.0},
                                    {"volumeGainDb", 0.0}}},
    };
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The key stays out of the log: only the endpoint without its query.
    request.sendingLines = {QStringLiteral("📤 Sending TTS request to Google Cloud"),
                            QStringLiteral("   - Endpoint: ") +
                                Log::withoutUserInfo(url->adjusted(QUrl::RemoveQuery).toString()),
                            inputLengthLine(text)};
    // Unlike the key, the log lines carry only the endpoint with its query removed and the input
    // length.
    return request;
}

// Refuses anything but padded standard Base64 by first checking the length, then letting the
// decoder stop at the first error.
std::optional<QByteArray> GoogleProvider::decodeBase64(const QString& text) {
    // Padded Base64 always comes in groups of four characters. A 12-character input passes this
    // check, while a 10-character one is refused before any decoding.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // With AbortOnBase64DecodingErrors, a character outside the alphabet or misplaced padding
    // makes the result false rather than being skipped.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 turns characters beyond Latin-1 into "?", which the decoder
    // refuses like any other stranger.
    if (!decoded) {
        return std::nullopt;
    }
    return decoded.decoded;
}

// Four failures end the same way: a reply that is not a JSON object, no audioContent, audioContent
// that is not a string, or content that is not strict Base64. Each collapses to one noResponse
// error, so the caller cannot tell them apart.
QByteArray GoogleProvider::audioFrom(const QByteArray& body) const {
    const auto object = Coding::objectFrom(body);
    const auto content =
        object ? Coding::string(object->value(QStringLiteral("audioContent"))) : std::nullopt;
    const auto audio = content ? decodeBase64(*content) : std::nullopt;
    if (!audio) {
        throw TTSProviderError::noResponse();
    }
    return *audio;
}

// The file and byte count are ignored; the message never names the path or the size.
std::optional<QString> GoogleProvider::savedLine(const QUrl&, qsizetype) const {
    return QStringLiteral("✅ Audio file saved to temporary location");
}
