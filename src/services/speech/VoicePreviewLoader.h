#pragma once

#include "core/Errors.h"
#include "models/voices/Voice.h"

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

class AudioEngine;
class TTSProvider;

// Why a preview could not be made: the voice's provider has no key (the
// description says which one it needs), or its keyring is locked.
class VoicePreviewError : public ErrorOf<VoicePreviewError> {
public:
    explicit VoicePreviewError(QString text)
        : m_text(std::move(text)) {}
    QString description() const override { return m_text; }

private:
    QString m_text;
};

// Lets the user hear a catalogue voice before choosing it: a prepared clip
// from the resource folder when there is one, else speech generated on the
// spot by the voice's provider. Previews have an audio engine of their own,
// apart from the main player. Every result is a flag (playback started or
// not); failures are logged, and only a missing key is thrown
// (VoicePreviewError), so that the user learns which key to set. The engine is only touched on the
// GUI thread; calls from elsewhere are passed there.
class VoicePreviewLoader : public QObject {
    Q_OBJECT

public:
    inline static const QString previewSentence = QStringLiteral(
        "Hi, I am so excited to read to you on Lectoria. The best place for audio learners.");

    static VoicePreviewLoader& shared();

    ~VoicePreviewLoader() override;

    // Replaces the engine previews play through; whatever plays stops.
    void setEngine(std::unique_ptr<AudioEngine> engine);

    // Stops the preview that sounds, then plays the voice's clip or, without
    // one, speaks previewText (the preview sentence when none) in the voice.
    // A preview being generated when the next one starts still plays once
    // ready: the last to reach its file wins.
    QFuture<bool> playPreview(const Voice& voice,
                              const std::optional<QString>& previewText = std::nullopt);
    // Stops the preview that sounds and drops every preview still being
    // prepared, e.g. when the window that asked for them goes away.
    void stopPreview();

    // The file of the preview that sounds now, if any.
    std::optional<QUrl> currentPreview() const;
    // The voice of the preview asked for last, while it is being prepared
    // or sounds; none once it has ended, failed or been stopped. Every
    // window that shows previews reads it here, so they agree.
    std::optional<Voice> previewingVoice() const;
    // Whether that preview sounds now (else it is still being prepared).
    bool isPreviewSounding() const { return m_previewing && m_previewing->sounding; }

    // The clip names tried for a voice, in order: "<provider>-<id>.m4a", and
    // for Azure and Google ids without a locale the locale variants.
    static QStringList previewFileNames(const Voice& voice);
    // The first usable (non-empty) clip in the resource folder. Reads the
    // disk: call it off the GUI thread where it matters.
    static std::optional<QUrl> getCachedPreviewURL(const Voice& voice);
    // Plays the file; true once it sounds.
    QFuture<bool> playFromFile(const QUrl& file);
    // Speaks text (the preview sentence when none) with the voice's provider
    // at speed 1.0 and plays the result, which is removed when the preview
    // ends, stops or is replaced.
    QFuture<bool> generateAndPlayPreview(const Voice& voice, const std::optional<QString>& text);
    // A new provider for the voice's provider name (any case), or none when
    // the name is unknown or its key is missing. OpenAI voices' previews use
    // the key speech uses (OpenAIKey), not this.
    static std::shared_ptr<TTSProvider> getProvider(const Voice& voice);

    // The key a provider's previews need ("AZURE_API_KEY"), by provider
    // name in any case; none for an unknown provider.
    static std::optional<QString> keyName(const QString& provider);
    // "Previews of Azure voices need AZURE_API_KEY."
    static QString missingKeyText(const Voice& voice);
    // What a window says of a preview that did not start: why, when the
    // failure said (a missing key), else that none is available.
    static QString failureText(const Voice& voice, const std::optional<QString>& why);
    // The providers (in lower case) whose key is held now. Asks no keyring
    // to unlock; waits for OpenAIKey's lookup in progress, if any.
    static QFuture<QSet<QString>> providersWithKey();

signals:
    // previewingVoice() or isPreviewSounding() changed.
    void previewingChanged();

private:
    friend class Singletons;
    // Plays through the desktop's audio engine, made on first use.
    VoicePreviewLoader();

    struct Previewing {
        Voice voice;
        quint64 request = 0;
        bool sounding = false;
    };
    struct Loading {
        QUrl file;
        bool generated = false;
        std::shared_ptr<QPromise<bool>> promise;
    };
    struct Sounding {
        QUrl file;
        bool generated = false;
    };

    AudioEngine& engine();
    void connectEngine();
    // Stops what sounds and what is loading (step one of every preview).
    void stopCurrent();
    QFuture<bool> playFile(const QUrl& file, bool generated);
    void startLoading(const QUrl& file, bool generated, std::shared_ptr<QPromise<bool>> promise);
    void handleReady();
    void handleFailed(const QString& message);
    void handleFinished();
    // The preview of `request` has started (or not); the last one asked
    // for is what previewingVoice() names.
    void settlePreview(quint64 request, bool started);
    // What sounded has gone: the preview shown as sounding has ended.
    void endSoundingPreview();
    void setPreviewing(std::optional<Previewing> previewing);
    // Runs start() on the GUI thread and hands its result back.
    template <typename Start> QFuture<bool> onGuiThread(Start start);

    std::unique_ptr<AudioEngine> m_engine;
    std::optional<Loading> m_loading;
    std::optional<Sounding> m_sounding;
    // Counts stops of either kind: a file that was on its way to the engine
    // when one happened is not played.
    quint64 m_stops = 0;
    // Counts stopPreview() calls: a preview being looked up or generated
    // when one happened is not played.
    quint64 m_cancels = 0;
    std::optional<Previewing> m_previewing;
    quint64 m_requests = 0;
};
