#pragma once

#include "services/speech/TTSProvider.h"

// Speech from OpenAI's speech endpoint (OpenAISpeech::model), for previews of the
// catalogue's OpenAI voices. Chunks of up to 4000 characters.
class OpenAIProvider final : public HttpTTSProvider {
public:
    static constexpr qsizetype chunkLimit = 4000;
    static constexpr double costPerCharacter = 1.5e-5;

    // The key in the user defaults (Preferences::speechKey), else of OPENAI_API_KEY;
    // none when both are empty.
    static std::shared_ptr<OpenAIProvider> fromUserDefaults();
    // With a key found elsewhere (OpenAIKey).
    static std::shared_ptr<OpenAIProvider> withKey(const QString& apiKey);

    static const QList<Voice>& availableVoices();

    // The speech client's API prefix (OPENAI_BASE_URL), e.g. https://api.openai.com/v1.
    const QString& baseURL() const { return m_baseURL; }

    double getCostPerCharacter() const override { return costPerCharacter; }
    QString getProviderName() const override { return QStringLiteral("OpenAI"); }
    VoiceTier getTier() const override { return VoiceTier::premium; }

private:
    explicit OpenAIProvider(ConfiguredKey key);

    const QList<Voice>& voiceList() const override { return availableVoices(); }
    QString address() const override { return m_baseURL; }
    ChunkRequest chunkRequest(const QString& text, const QString& voice,
                              double speed) const override;

    const QString m_baseURL;
};
