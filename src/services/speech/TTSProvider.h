#pragma once

#include "core/Async.h"
#include "core/ServiceAdvice.h"
#include "core/ServiceRequest.h"
#include "models/voices/Voice.h"
#include "services/configuration/BuildConfig.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Why a speech provider produced no audio. description() is the text shown
// in the preview log.
enum class TTSProviderErrorKind {
    apiError,          // the service answered with a status other than 200
    textTooLong,       // never raised: long text is split instead
    unsupportedVoice,  // the voice is not in the provider's own list
    invalidURL,        // the endpoint makes no URL, or its address cannot take a path
    invalidResponse,   // the answer is not an HTTP answer
    noResponse,        // a 200 answer without usable audio
    invalidAPIKey,     // no key, or the service refused it (status 401)
    rateLimitExceeded, // status 429
    networkError,      // the connection failed or broke off
    fileError,         // an audio file could not be read or written
    encodingError,     // the request cannot be written (a speed that is not a number)
    timedOut,          // no answer in time
    tooLarge,          // an answer larger than any the provider takes
    redirected,        // the service sent the request elsewhere; not followed
    unusableKey,       // the key holds what a request cannot carry: nothing was sent
    noAudio,           // an answer holds no audio (the message says which)
};

// number(): the status of apiError and of a refused key, the limit of
// textTooLong, 1 for a networkError of a service on this computer or its
// network. text(): the body text of apiError, the voice of unsupportedVoice,
// what is wrong with the address of invalidURL, the message of the other
// kinds that carry one.
class TTSProviderError : public KindedError<TTSProviderError, TTSProviderErrorKind> {
public:
    static TTSProviderError apiError(int statusCode, const QString& message) {
        return TTSProviderError(Kind::apiError, statusCode, message);
    }
    static TTSProviderError textTooLong(int maxLength) {
        return TTSProviderError(Kind::textTooLong, maxLength);
    }
    static TTSProviderError unsupportedVoice(const QString& voice) {
        return TTSProviderError(Kind::unsupportedVoice, 0, voice);
    }
    static TTSProviderError invalidURL(const QString& why = {}) {
        return TTSProviderError(Kind::invalidURL, 0, why);
    }
    static TTSProviderError invalidResponse() { return TTSProviderError(Kind::invalidResponse); }
    static TTSProviderError noResponse() { return TTSProviderError(Kind::noResponse); }
    // statusCode: the service's refusal (401); none when no key was sent.
    static TTSProviderError invalidAPIKey(int statusCode = 0) {
        return TTSProviderError(Kind::invalidAPIKey, statusCode);
    }
    static TTSProviderError rateLimitExceeded() {
        return TTSProviderError(Kind::rateLimitExceeded, 429);
    }
    static TTSProviderError networkError(const QString& message, bool localService = false) {
        return TTSProviderError(Kind::networkError, localService ? 1 : 0, message);
    }
    static TTSProviderError timedOut(const QString& message) {
        return TTSProviderError(Kind::timedOut, 0, message);
    }
    static TTSProviderError tooLarge(const QString& message) {
        return TTSProviderError(Kind::tooLarge, 0, message);
    }
    static TTSProviderError redirected(const QString& message) {
        return TTSProviderError(Kind::redirected, 0, message);
    }
    static TTSProviderError fileError(const QString& message) {
        return TTSProviderError(Kind::fileError, 0, message);
    }
    static TTSProviderError encodingError(const QString& message) {
        return TTSProviderError(Kind::encodingError, 0, message);
    }
    static TTSProviderError noAudio(const QString& message) {
        return TTSProviderError(Kind::noAudio, 0, message);
    }
    // `why` names where the key is set, never the key.
    static TTSProviderError unusableKey(const QString& why) {
        return TTSProviderError(Kind::unusableKey, 0, why);
    }

    QString description() const override;
    // What the user can do about it, in the words of the provider that
    // failed (see withWording); empty when there is nothing to add.
    QString advice() const;
    TTSProviderError withWording(ServiceAdvice wording) const {
        TTSProviderError named(*this);
        named.m_wording = std::move(wording);
        return named;
    }

private:
    using KindedError::KindedError;
    ServiceAdvice m_wording;
};

// A text-to-speech service that turns text into one MP3 file. Used for voice
// previews; reading aloud goes through OpenAIClient.
class TTSProvider {
public:
    virtual ~TTSProvider() = default;

    // One MP3 file in the temporary folder, named by a new upper-case UUID.
    // The file belongs to the caller. Fails with TTSProviderError. Called on
    // the GUI thread; the result arrives there.
    virtual QFuture<QUrl> generateSpeech(const QString& text, const QString& voice,
                                         double speed) = 0;
    virtual double getCostPerCharacter() const = 0;
    virtual QString getProviderName() const = 0;
    virtual VoiceTier getTier() const = 0;
};

// The way every provider works: check the voice against its own list, then
// speak through the one speech engine (SpeechSynthesizer), uncached, at the
// provider's own chunk limit, one chunk request after another, the MP3 bytes
// joined as they are. A provider lives in a shared_ptr (its
// factories make one), and a running request keeps it alive.
class HttpTTSProvider : public TTSProvider, public std::enable_shared_from_this<HttpTTSProvider> {
public:
    ~HttpTTSProvider() override;

    struct Limits {
        int idleTimeoutMs = 60'000;   // without a byte moving
        int totalTimeoutMs = 180'000; // for a whole exchange
        qint64 maxAnswerBytes = 64LL * 1024 * 1024;
    };
    // For every provider's requests from now on, until the providers' shared
    // network goes (Singletons::destroyAll).
    static void setLimits(const Limits& limits);

    QFuture<QUrl> generateSpeech(const QString& text, const QString& voice, double speed) final;
    // The price table's figure for the provider's name and tier, per character.
    double getCostPerCharacter() const override;

    const QString& apiKey() const { return m_key.value; }
    // Where the chunk progress of a long text goes, for the providers whose
    // service shows it; none by default: previews show no progress.
    void onProgress(std::function<void(double progress, const QString& message)> progress) {
        m_progress = std::move(progress);
    }
    qsizetype maxChunkSize() const { return m_traits.maxChunkSize; }

    // A transport error's text with the request's query (where Google keeps
    // its key) and any trace of the key taken out.
    static QString describeTransportFailure(const QString& errorString, const QUrl& url,
                                            const QString& apiKey);
    // The body as UTF-8 text, or "Unknown error" when it is not UTF-8.
    static QString bodyText(const QByteArray& body);

protected:
    enum class Flow {
        // OpenAI, Google, Azure: never made without a key; chunk progress
        // goes to onProgress().
        withProgress,
        // Cartesia, Deepgram: an empty key is refused at call time; no
        // progress.
        keyCheckedAtCall,
    };

    struct Traits {
        QString className;   // in the opening line
        QString serviceName; // in the reply line
        qsizetype maxChunkSize = 0;
        Flow flow = Flow::withProgress;
        // Where the provider's key and address are set, for the advice.
        QString keyPlace;
        QString addressPlace;
        QStringList extraOpeningLines;
        QString progressNote; // between "chunks)" and "..." of the progress message
    };

    struct ChunkRequest {
        QUrl url; // not valid: the endpoint makes no URL
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        QStringList sendingLines; // written right before sending
    };

    HttpTTSProvider(ConfiguredKey key, Traits traits);

    // The voices this provider accepts, by exact id.
    virtual const QList<Voice>& voiceList() const = 0;
    // Where its requests go, as configured (Traits::addressPlace names it).
    virtual QString address() const = 0;
    // Handles the answer to one chunk's request.
    void answered(const ServiceResponse& response, const std::shared_ptr<QPromise<QUrl>>& promise,
                  const std::function<void(const TTSProviderError&)>& fail);
    // The request for one chunk; may throw TTSProviderError.
    virtual ChunkRequest chunkRequest(const QString& text, const QString& voice,
                                      double speed) const = 0;
    // The MP3 bytes of a 200 answer; throws TTSProviderError::noResponse
    // when there are none.
    virtual QByteArray audioFrom(const QByteArray& body) const { return body; }
    // The line written once a chunk's file is saved, if any; by default
    // "✅ <service> audio saved to: <file name>" where no progress is shown.
    virtual std::optional<QString> savedLine(const QUrl& file, qsizetype bytes) const;

    // The URL `text` names when it has a scheme and a host.
    static std::optional<QUrl> usableUrl(const QString& text);
    // Throws TTSProviderError::encodingError for a speed that is not a
    // finite number: no service format can carry one.
    static void requireFiniteSpeed(double speed);
    // "   - Input text length: N characters".
    static QString inputLengthLine(const QString& text);
    // A record of a provider's own voice list; those records name no age.
    static Voice listedVoice(const char* id, const char* name, VoiceGender gender,
                             const char* description, const QString& provider,
                             const QStringList& languages, VoiceTier tier,
                             std::optional<QString> accent = std::nullopt,
                             std::optional<QString> country = std::nullopt);
    // An environment variable's value, or the fallback when unset or empty.
    static QString configured(const char* variable, const QString& fallback);

private:
    // Writes the opening lines and checks key, address and voice (throwing
    // TTSProviderError); none when the text goes in one request.
    std::optional<QStringList> plan(const QString& text, const QString& voice, double speed) const;
    // One request; destroying `scope` aborts it.
    QFuture<QUrl> generateSpeechChunk(const QString& text, const QString& voice, double speed,
                                      QObject* scope);

    ConfiguredKey m_key;
    Traits m_traits;
    std::function<void(double progress, const QString& message)> m_progress;
};
