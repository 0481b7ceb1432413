/*
 * Builds Cartesia speech requests on top of HttpTTSProvider. create always returns an instance,
 * with the key taken from the stored preference, and the address is read once into m_baseURL at
 * construction. voices builds the fixed catalogue once. chunkRequest turns each chunk into one
 * JSON POST, or into an empty request when the address is unusable. Because the flow is
 * keyCheckedAtCall, an empty key does not stop creation.
 */
#include "services/speech/providers/CartesiaProvider.h"

#include "platform/Preferences.h"

#include <QJsonDocument>
#include <QJsonObject>

// The constructor is private, so std::make_shared cannot reach it; the shared_ptr is built from
// new inside the class instead.
std::shared_ptr<CartesiaProvider> CartesiaProvider::create() {
    return std::shared_ptr<CartesiaProvider>(new CartesiaProvider());
}

// m_baseURL is initialised after the base, so configured can already be used. It is const, so a
// later change of CARTESIA_TTS_ENDPOINT is not seen by this instance.
CartesiaProvider::CartesiaProvider()
    : HttpTTSProvider(
          BuildConfig::storedKey(Preferences::SpeechKey::cartesia),
          Traits{QStringLiteral("CartesiaProvider"),
                 QStringLiteral("Cartesia"),
                 chunkLimit,
                 Flow::keyCheckedAtCall,
                 BuildConfig::settingPlace(Preferences::name(Preferences::SpeechKey::cartesia)),
                 QStringLiteral("CARTESIA_TTS_ENDPOINT"),
                 {},
                 {}})
    , m_baseURL(configured("CARTESIA_TTS_ENDPOINT",
                           QStringLiteral("https://api.cartesia.ai/tts/bytes"))) {}

const QList<Voice>& CartesiaProvider::voices() {
    // The immediately invoked lambda fills a function-local static on the first call only. C++
    // makes that initialisation thread-safe, and the returned reference lives for the whole
    // program.
    static const QList<Voice> list = [] {
        // Fixes the provider tag "cartesia", the language "en" and the premium tier, so entries
        // differ only in id, name, gender and description.
        const auto voice = [](const char* id, const char* name, VoiceGender gender,
                              const char* description) {
            return listedVoice(id, name, gender, description, QStringLiteral("cartesia"),
                               {QStringLiteral("en")}, VoiceTier::premium);
        };
        return QList<Voice>{
            voice("a0e99841-438c-4a64-b679-ae501e7d6091", "Barbershop Man", VoiceGender::male,
                  "Male, friendly and conversational"),
            voice("79a125e8-cd45-4c13-8a67-188112f4dd22", "British Lady", VoiceGender::female,
                  "Female, British accent, professional"),
            voice("694f9389-aac1-45b6-b726-9d9369183238", "Calm Lady", VoiceGender::female,
                  "Female, soothing and calm"),
            voice("41534e16-2966-4c6b-9670-111411def906", "Friendly Man", VoiceGender::male,
                  "Male, warm and approachable"),
            voice("156fb8d2-335b-4950-9cb3-a2d33befec77", "Professional Woman", VoiceGender::female,
                  "Female, clear and professional"),
        };
    }();
    return list;
}

HttpTTSProvider::ChunkRequest CartesiaProvider::chunkRequest(const QString& text,
                                                             const QString& voice,
                                                             double /*speed: not sent*/) const {
    ChunkRequest request;
    // When the address is unusable, the request goes back with every field at its default,
    // including an empty URL.
    const auto url = usableUrl(m_baseURL);
    if (!url) {
        return request;
    }
    request.url = *url;
    // The key travels in X-API-Key as UTF-8, not in the URL. The version header pins the API
    // version the body is written for.
    request.headers = {{"X-API-Key", apiKey().toUtf8()},
                       {"Content-Type", "application/json"},
                       {"Cartesia-Version", "2024-06-10"}};
    // The voice is picked by id. The output is MP3 at 44100 Hz, and the language is always "en",
    // whatever the text.
    const QJsonObject body{
        {"model_id", "sonic-english"},
        {"transcript", text},
        {"voice", QJsonObject{{"mode", "id"}, {"id", voice}}},
        {"output_format",
         QJsonObject{{"container", "mp3"}, {"encoding", "mp3"}, {"sample_rate", 44100}}},
        {"language", "en"},
    };
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    // The log line names only the service, with no key or URL.
    request.sendingLines = {QStringLiteral("📤 Sending request to Cartesia Sonic")};
    return request;
}
