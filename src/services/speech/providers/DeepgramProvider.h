#pragma once

#include "services/speech/TTSProvider.h"

// Speech from Deepgram's speak endpoint (Aura voices), for previews of voices
// whose provider is "deepgram". The voice is the model in the query; no
// speed is sent. Chunks of up to 2000 characters.
class DeepgramProvider final : public HttpTTSProvider {
public:
    static constexpr qsizetype chunkLimit = 2000;

    // With the key in the user defaults (Preferences::speechKey), or an empty key, which
    // generateSpeech refuses.
    static std::shared_ptr<DeepgramProvider> create();

    static const QList<Voice>& voices();

    // https://api.deepgram.com/v1/speak, or DEEPGRAM_TTS_ENDPOINT.
    const QString& baseURL() const { return m_baseURL; }

    QString getProviderName() const override { return QStringLiteral("Deepgram"); }
    VoiceTier getTier() const override { return VoiceTier::premium; }

    // The Authorization value: the service's "Token" scheme before the key,
    // unless the stored key already carries it.
    static QByteArray authorization(const QString& apiKey);

private:
    DeepgramProvider();

    const QList<Voice>& voiceList() const override { return voices(); }
    QString address() const override { return m_baseURL; }
    ChunkRequest chunkRequest(const QString& text, const QString& voice,
                              double speed) const override;

    const QString m_baseURL;
};
