#pragma once

#include "services/speech/TTSProvider.h"

// Speech from Cartesia's Sonic bytes endpoint, for previews of voices whose
// provider is "cartesia". No speed is sent. Chunks of up to 2000 characters.
class CartesiaProvider final : public HttpTTSProvider {
public:
    static constexpr qsizetype chunkLimit = 2000;

    // With the key in the user defaults (Preferences::speechKey), or an empty key, which
    // generateSpeech refuses.
    static std::shared_ptr<CartesiaProvider> create();

    static const QList<Voice>& voices();

    // https://api.cartesia.ai/tts/bytes, or CARTESIA_TTS_ENDPOINT.
    const QString& baseURL() const { return m_baseURL; }

    QString getProviderName() const override { return QStringLiteral("Cartesia"); }
    VoiceTier getTier() const override { return VoiceTier::premium; }

private:
    CartesiaProvider();

    const QList<Voice>& voiceList() const override { return voices(); }
    QString address() const override { return m_baseURL; }
    ChunkRequest chunkRequest(const QString& text, const QString& voice,
                              double speed) const override;

    const QString m_baseURL;
};
