#pragma once

#include "services/speech/TTSProvider.h"

// Speech from Google Cloud Text-to-Speech, for previews of the catalogue's
// Google voices. The key travels in the query string and the audio comes
// back Base64-encoded in JSON. Chunks of up to 5000 characters.
class GoogleProvider final : public HttpTTSProvider {
public:
    static constexpr qsizetype chunkLimit = 5000;
    static constexpr double costPerCharacter = 4e-6;

    // The key of GOOGLE_TTS_API_KEY; none when it is empty.
    static std::shared_ptr<GoogleProvider> fromEnvironment();

    static const QList<Voice>& availableVoices();

    // https://texttospeech.googleapis.com/v1, or GOOGLE_TTS_BASE_URL.
    const QString& baseURL() const { return m_baseURL; }

    double getCostPerCharacter() const override { return costPerCharacter; }
    QString getProviderName() const override { return QStringLiteral("Google Cloud"); }
    VoiceTier getTier() const override { return VoiceTier::standard; }

    // The bytes of strict standard Base64 (padded, nothing outside the
    // alphabet); none for anything else.
    static std::optional<QByteArray> decodeBase64(const QString& text);

private:
    explicit GoogleProvider(ConfiguredKey key);

    const QList<Voice>& voiceList() const override { return availableVoices(); }
    QString address() const override { return m_baseURL; }
    ChunkRequest chunkRequest(const QString& text, const QString& voice,
                              double speed) const override;
    QByteArray audioFrom(const QByteArray& body) const override;
    std::optional<QString> savedLine(const QUrl& file, qsizetype bytes) const override;

    const QString m_baseURL;
};
