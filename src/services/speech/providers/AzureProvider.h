#pragma once

#include "services/speech/TTSProvider.h"

// Speech from the Azure Speech service of one region, for previews of the
// catalogue's Azure voices. The body is SSML; the speed becomes a prosody
// rate. Chunks of up to 7000 characters.
class AzureProvider final : public HttpTTSProvider {
public:
    static constexpr qsizetype chunkLimit = 7000;
    static constexpr double costPerCharacter = 1.5e-5;

    // The key of AZURE_API_KEY; none when it is empty.
    static std::shared_ptr<AzureProvider> fromEnvironment(const QString& region);

    static const QList<Voice>& availableVoices();

    const QString& region() const { return m_region; }
    // https://<region>.tts.speech.microsoft.com/cognitiveservices/v1, or the
    // whole of AZURE_TTS_ENDPOINT (the region is part of the host).
    const QString& endpoint() const { return m_endpoint; }

    double getCostPerCharacter() const override { return costPerCharacter; }
    QString getProviderName() const override { return QStringLiteral("Azure"); }
    VoiceTier getTier() const override { return VoiceTier::premium; }

    // "default" for 1.0, else the change rounded to whole percent: "+20%",
    // "-25%", "0%". Throws TTSProviderError::encodingError when the speed is
    // not finite or its percentage is out of range.
    static QString convertSpeedToRate(double speed);
    // The speak document for one chunk, text escaped.
    static QByteArray ssml(const QString& text, const QString& voice, const QString& rate);
    // & < > ' " as entities, the ampersand first.
    static QString escapeXml(const QString& text);

private:
    AzureProvider(ConfiguredKey key, QString region);

    const QList<Voice>& voiceList() const override { return availableVoices(); }
    QString address() const override { return m_endpoint; }
    ChunkRequest chunkRequest(const QString& text, const QString& voice,
                              double speed) const override;
    std::optional<QString> savedLine(const QUrl& file, qsizetype bytes) const override;

    const QString m_region;
    const QString m_endpoint;
};
