/*
 * Azure text-to-speech provider on top of HttpTTSProvider: a factory reads AZURE_API_KEY from the
 * build/environment config, and the constructor fixes the endpoint from a region or an override. A
 * fixed list of eight premium English voices serves as the catalogue. For each text chunk,
 * chunkRequest turns the speed into an SSML prosody rate, wraps the XML-escaped text in SSML and
 * fills the URL, headers, body and log lines of the chunk request. savedLine supplies the log line
 * for a saved chunk.
 */
#include "services/speech/providers/AzureProvider.h"

#include "core/Log.h"

#include <cmath>

// Returns null after a warning when the key is empty, so callers must check the result before use.
std::shared_ptr<AzureProvider> AzureProvider::fromEnvironment(const QString& region) {
    ConfiguredKey key = BuildConfig::environmentKey("AZURE_API_KEY");
    if (key.isEmpty()) {
        Log::warning(Log::Area::speech,
                     QStringLiteral("⚠️ No Azure API key found in environment"));
        return nullptr;
    }
    Log::info(Log::Area::speech, QStringLiteral("✅ Loaded Azure API key from environment"));
    return std::shared_ptr<AzureProvider>(new AzureProvider(std::move(key), region));
}

AzureProvider::AzureProvider(ConfiguredKey key, QString region)
    : HttpTTSProvider(std::move(key),
                      Traits{QStringLiteral("AzureProvider"),
                             QStringLiteral("Azure"),
                             chunkLimit,
                             Flow::withProgress,
                             QStringLiteral("the AZURE_API_KEY environment variable"),
                             QStringLiteral("AZURE_TTS_ENDPOINT"),
                             {QStringLiteral("   - Region: ") + region},
                             {}})
    , m_region(region)
    , m_endpoint(configured("AZURE_TTS_ENDPOINT",
                            QStringLiteral("https://") + region +
                                QStringLiteral(".tts.speech.microsoft.com/cognitiveservices/v1"))) {
}

const QList<Voice>& AzureProvider::availableVoices() {
    // A function-local static: the list is built once, on the first call, and every call returns a
    // reference to that same list.
    static const QList<Voice> voices = [] {
        const auto voice = [](const char* id, const char* name, VoiceGender gender,
                              const char* accent, const char* country, const char* language,
                              const char* description) {
            // Every entry gets provider "Azure", a single language and the premium tier.
            return listedVoice(id, name, gender, description, QStringLiteral("Azure"),
                               {QString::fromUtf8(language)}, VoiceTier::premium,
                               QString::fromUtf8(accent), QString::fromUtf8(country));
        };
        constexpr auto male = VoiceGender::male;
        constexpr auto female = VoiceGender::female;
        return QList<Voice>{
            voice("en-US-AriaNeural", "Aria", female, "American", "United States", "en-US",
                  "Professional, clear female voice"),
            voice("en-US-GuyNeural", "Guy", male, "American", "United States", "en-US",
                  "Clear, professional male voice"),
            voice("en-US-JennyNeural", "Jenny", female, "American", "United States", "en-US",
                  "Warm, friendly female voice"),
            voice("en-US-DavisNeural", "Davis", male, "American", "United States", "en-US",
                  "Authoritative, confident male voice"),
            voice("en-GB-SoniaNeural", "Sonia", female, "British", "United Kingdom", "en-GB",
                  "Professional British female voice"),
            voice("en-GB-RyanNeural", "Ryan", male, "British", "United Kingdom", "en-GB",
                  "Clear British male voice"),
            // The catalogue offers these two for preview as well.
            voice("en-AU-NatashaNeural", "Natasha", female, "Australian", "Australia", "en-AU",
                  "Warm, friendly Australian female voice"),
            voice("en-AU-WilliamNeural", "William", male, "Australian", "Australia", "en-AU",
                  "Confident Australian male voice"),
        };
    }();
    return voices;
}

// Only exactly 1.0 maps to "default". Speed 0.75 gives -25 and "-25%", and 1.2 gives "+20%". Speed
// 1.004 rounds to 0 and gives "0%" with no sign, since "+" is added only from 1 up.
QString AzureProvider::convertSpeedToRate(double speed) {
    if (speed == 1.0) {
        return QStringLiteral("default");
    }
    // Rounded, not truncated: 1.2 is 19.999999999999996 percent and means +20%.
    const double percent = std::round((speed - 1.0) * 100.0);
    // Checked before the cast, because converting NaN, infinity or a value beyond the qint64 range
    // to qint64 is undefined behaviour.
    if (!std::isfinite(percent) || std::fabs(percent) >= 9.0e18) {
        throw TTSProviderError::encodingError(QStringLiteral("The speed must be a finite number"));
    }
    const auto p = static_cast<qint64>(percent);
    return (p >= 1 ? QStringLiteral("+") : QString()) + QString::number(p) + u'%';
}

// '&' is replaced first so the ampersands of the entities added afterwards are not escaped again;
// "<" becomes "&lt;", not "&amp;lt;".
QString AzureProvider::escapeXml(const QString& text) {
    QString escaped = text;
    escaped.replace(u'&', QStringLiteral("&amp;"));
    escaped.replace(u'<', QStringLiteral("&lt;"));
    escaped.replace(u'>', QStringLiteral("&gt;"));
    escaped.replace(u'\'', QStringLiteral("&apos;"));
    escaped.replace(u'"', QStringLiteral("&quot;"));
    return escaped;
}

// Only the text passes through escapeXml. The text sits on its own line indented twelve spaces,
// and xml:lang is always en-US whatever the voice's locale.
QByteArray AzureProvider::ssml(const QString& text, const QString& voice, const QString& rate) {
    const QString document =
        QStringLiteral(
            "<speak version='1.0' xml:lang='en-US'>\n    <voice xml:lang='en-US' name='") +
        voice + QStringLiteral("'>\n        <prosody rate='") + rate + QStringLiteral("'>\n") +
        QString(12, u' ') + escapeXml(text) +
        QStringLiteral("\n        </prosody>\n    </voice>\n</speak>");
    return document.toUtf8();
}

// The rate is computed before the URL check, so an unusable speed throws even when the endpoint is
// unusable. With no usable URL, a default ChunkRequest is returned.
HttpTTSProvider::ChunkRequest AzureProvider::chunkRequest(const QString& text, const QString& voice,
                                                          double speed) const {
    const QString rate = convertSpeedToRate(speed);
    ChunkRequest request;
    const auto url = usableUrl(m_endpoint);
    if (!url) {
        return request;
    }
    request.url = *url;
    // The key travels in the Ocp-Apim-Subscription-Key header, and the audio is asked for as 24
    // kHz mono MP3.
    request.headers = {{"Ocp-Apim-Subscription-Key", apiKey().toUtf8()},
                       {"Content-Type", "application/ssml+xml"},
                       {"User-Agent", "lectoria-macos-app"},
                       {"X-Microsoft-OutputFormat", "audio-24khz-48kbitrate-mono-mp3"}};
    request.body = ssml(text, voice, rate);
    // The endpoint is logged through Log::withoutUserInfo, so any user info embedded in the URL is
    // left out of the log.
    request.sendingLines = {QStringLiteral("📤 Sending TTS request to Azure"),
                            QStringLiteral("   - Endpoint: ") +
                                Log::withoutUserInfo(url->toString()),
                            inputLengthLine(text), QStringLiteral("   - Voice: ") + voice,
                            QStringLiteral("   - Rate: ") + rate};
    return request;
}

// The file URL is ignored; only the byte count goes into the line.
std::optional<QString> AzureProvider::savedLine(const QUrl&, qsizetype bytes) const {
    return QStringLiteral("✅ Audio chunk generated successfully (") + QString::number(bytes) +
           QStringLiteral(" bytes)");
}
