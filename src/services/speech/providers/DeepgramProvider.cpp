/*
 * Builds Deepgram Aura requests on top of HttpTTSProvider. create always returns an instance, with
 * the stored key and the address from DEEPGRAM_TTS_ENDPOINT or the default, read once. voices
 * holds the fixed catalogue. chunkRequest puts the voice into the query as the model and sends
 * only the text in a JSON body. authorization adds the "Token" scheme to the key unless it is
 * already there.
 */
#include "services/speech/providers/DeepgramProvider.h"

#include "platform/Preferences.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

// Private constructor, so make_shared cannot be used; new inside the class does the job.
std::shared_ptr<DeepgramProvider> DeepgramProvider::create() {
    return std::shared_ptr<DeepgramProvider>(new DeepgramProvider());
}

DeepgramProvider::DeepgramProvider()
    : HttpTTSProvider(
          BuildConfig::storedKey(Preferences::SpeechKey::deepgram),
          Traits{QStringLiteral("DeepgramProvider"),
                 QStringLiteral("Deepgram"),
                 chunkLimit,
                 Flow::keyCheckedAtCall,
                 BuildConfig::settingPlace(Preferences::name(Preferences::SpeechKey::deepgram)),
                 QStringLiteral("DEEPGRAM_TTS_ENDPOINT"),
                 {},
                 {}})
    , m_baseURL(configured("DEEPGRAM_TTS_ENDPOINT",
                           QStringLiteral("https://api.deepgram.com/v1/speak"))) {}

// The list is built once on the first call and shared after that. Every entry is English and
// premium, and tagged "deepgram".
const QList<Voice>& DeepgramProvider::voices() {
    static const QList<Voice> list = [] {
        const auto voice = [](const char* id, const char* name, VoiceGender gender,
                              const char* description) {
            return listedVoice(id, name, gender, description, QStringLiteral("deepgram"),
                               {QStringLiteral("en")}, VoiceTier::premium);
        };
        constexpr auto male = VoiceGender::male;
        constexpr auto female = VoiceGender::female;
        return QList<Voice>{
            voice("aura-asteria-en", "Asteria", female, "Female, clear and professional"),
            voice("aura-luna-en", "Luna", female, "Female, warm and friendly"),
            voice("aura-stella-en", "Stella", female, "Female, professional and authoritative"),
            voice("aura-athena-en", "Athena", female, "Female, authoritative and confident"),
            voice("aura-hera-en", "Hera", female, "Female, confident and strong"),
            voice("aura-orion-en", "Orion", male, "Male, strong and clear"),
            voice("aura-arcas-en", "Arcas", male, "Male, friendly and approachable"),
            voice("aura-perseus-en", "Perseus", male, "Male, professional and clear"),
            voice("aura-angus-en", "Angus", male, "Male, conversational and natural"),
        };
    }();
    return list;
}

// Example: "abc" becomes "Token abc", and "Token abc" stays as it is. The check is case-sensitive,
// so "token abc" becomes "Token token abc", and an empty key gives just "Token ".
QByteArray DeepgramProvider::authorization(const QString& apiKey) {
    const QString scheme = QStringLiteral("Token ");
    return (apiKey.startsWith(scheme) ? apiKey : scheme + apiKey).toUtf8();
}

HttpTTSProvider::ChunkRequest DeepgramProvider::chunkRequest(const QString& text,
                                                             const QString& voice,
                                                             double /*speed: not sent*/) const {
    ChunkRequest request;
    // An unusable base address leaves the request empty, with no URL.
    const auto base = usableUrl(m_baseURL);
    if (!base) {
        return request;
    }
    // The voice id is the model parameter, and MP3 is asked for as both encoding and container;
    // QUrlQuery takes care of escaping the values.
    QUrlQuery query;
    query.setQueryItems({{QStringLiteral("model"), voice},
                         {QStringLiteral("encoding"), QStringLiteral("mp3")},
                         {QStringLiteral("container"), QStringLiteral("mp3")}});
    // setQuery replaces any query the configured base already had, so parameters put into
    // DEEPGRAM_TTS_ENDPOINT are dropped.
    QUrl url = *base;
    url.setQuery(query);
    // The URL is checked again after the query is added, because a voice id could make it invalid;
    // an invalid result again gives an empty request.
    if (!url.isValid()) {
        return request;
    }
    request.url = url;
    request.headers = {{"Authorization", authorization(apiKey())},
                       {"Content-Type", "application/json"}};
    // The speed is never sent, so audio is always at the service's default rate.
    request.body = QJsonDocument(QJsonObject{{"text", text}}).toJson(QJsonDocument::Compact);
    request.sendingLines = {QStringLiteral("📤 Sending request to Deepgram Aura")};
    return request;
}
