#pragma once

#include "core/Async.h"
#include "core/ServiceRequest.h"
#include "core/coding/EnumCases.h"
#include "models/PodcastType.h"
#include "models/ValueTypes.h"
#include "services/app/KeychainService.h"
#include "services/speech/TTSCacheService.h"

#include <QException>
#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <array>
#include <functional>
#include <memory>
#include <optional>

// Why a request to the speech or chat service failed. description() is the
// text shown to the user.
enum class OpenAIErrorKind {
    apiError,        // the service answered with a status other than 200
    invalidURL,      // the base URL and path make no URL
    invalidResponse, // the answer is not an HTTP answer
    noResponse,      // no choice in a chat answer
    noSpeakableText, // a long text with nothing but white space and sentence marks
    networkError,    // the connection failed or broke off
    fileError,       // an audio file could not be read or written
    decodingError,   // the answer is not the expected JSON (the message says how)
    missingAPIKey,   // no key is set: nothing was sent
    timedOut,        // no answer in time
    tooLarge,        // an answer larger than any the client takes
    redirected,      // the service sent the request elsewhere; not followed
    keyringLocked,   // the keyring that may hold the key is locked: nothing was sent
};

class OpenAIError : public KindedError<OpenAIError, OpenAIErrorKind> {
public:
    static OpenAIError apiError(int statusCode, const QString& message) {
        return OpenAIError(Kind::apiError, statusCode, message);
    }
    static OpenAIError invalidURL() { return OpenAIError(Kind::invalidURL); }
    static OpenAIError invalidResponse() { return OpenAIError(Kind::invalidResponse); }
    static OpenAIError noResponse() { return OpenAIError(Kind::noResponse); }
    static OpenAIError noSpeakableText() { return OpenAIError(Kind::noSpeakableText); }
    static OpenAIError missingAPIKey() { return OpenAIError(Kind::missingAPIKey); }
    static OpenAIError keyringLocked() { return OpenAIError(Kind::keyringLocked); }
    static OpenAIError networkError(const QString& message) {
        return OpenAIError(Kind::networkError, 0, message);
    }
    // localService: the service's address is this computer or its network,
    // so the internet is not what failed.
    static OpenAIError connectionFailed(const QString& message, bool localService) {
        return OpenAIError(Kind::networkError, localService ? 1 : 0, message);
    }
    static OpenAIError timedOut(const QString& message) {
        return OpenAIError(Kind::timedOut, 0, message);
    }
    static OpenAIError tooLarge(const QString& message) {
        return OpenAIError(Kind::tooLarge, 0, message);
    }
    static OpenAIError redirected(const QString& message) {
        return OpenAIError(Kind::redirected, 0, message);
    }
    static OpenAIError fileError(const QString& message) {
        return OpenAIError(Kind::fileError, 0, message);
    }
    static OpenAIError decodingError(const QString& message) {
        return OpenAIError(Kind::decodingError, 0, message);
    }

    int statusCode() const { return number(); }
    const QString& message() const { return text(); }
    QString description() const override;
    // What the user can do about it, true to the cause (no connection, a
    // refused key or request, a used-up quota, a slow or failing service, a
    // redirect, a size); empty when there is nothing to add.
    QString advice() const;

private:
    using KindedError::KindedError;
};

// How long a spoken summary should be. (`short` and `long` are C++ keywords.)
enum class SummaryLength { shortLength, medium, longLength };

template <> struct EnumCases<SummaryLength> {
    static constexpr std::array all{SummaryLength::shortLength, SummaryLength::medium,
                                    SummaryLength::longLength};
};

// The hint appended to the summary prompt.
QString lengthHint(SummaryLength length);
int maxTokens(SummaryLength length);

// The parts of a chat-completion answer that are read; other members are
// ignored, and every listed one is required.
struct ChatCompletionResponse {
    struct Message {
        QString content;
    };
    struct Choice {
        Message message;
    };
    QList<Choice> choices;

    QJsonObject toJson() const;
    static std::optional<ChatCompletionResponse> fromJson(const QJsonObject& object,
                                                          QString* error);
};

struct PodcastMetadata {
    QString title;
    QString summary;
};

// The one client of the OpenAI REST API: speech for texts of any length,
// chunk by chunk through the audio cache, and the chat prompts. All requests
// are asynchronous; results and failures (OpenAIError) arrive on the GUI
// thread. Nothing is retried. Created, like every QObject it talks to, on the
// GUI thread.
class OpenAIClient : public QObject {
    Q_OBJECT
public:
    // Reads the keyring; with unlock, a locked one is asked to unlock.
    using KeychainLookup = std::function<KeychainRead(const QString& account, bool unlock)>;

    static constexpr qsizetype maxChunkSize = 4000;
    // Chunk requests of one text sent at once: few, for the service's rate
    // limits.
    static constexpr int maxChunksInFlight = 4;

    // How long a request may take and how large a speech answer may be.
    struct Limits {
        int idleTimeoutMs = 60'000;   // without a byte moving
        int totalTimeoutMs = 180'000; // for a whole exchange
        // A chunk of at most 4,096 characters is a few minutes of MP3: far less.
        qint64 maxSpeechBytes = 64LL * 1024 * 1024;
    };
    void setLimits(const Limits& limits) { m_limits = limits; }

    static OpenAIClient& shared();

    // Finds the key: environment OPENAI_API_KEY, then the Keychain, then the
    // user defaults "openai_api_key". The Keychain is asked off the GUI
    // thread; one that has not answered within keyLookupLimitMs holds none.
    // While no key is held, every request that needs one looks again, and
    // asks a locked keyring to unlock (the desktop's own prompt, which may
    // take the user up to unlockLimitMs): a key stored or unlocked later
    // works without a restart.
    static constexpr int keyLookupLimitMs = 3000;
    static constexpr int unlockLimitMs = 120'000;
    OpenAIClient();
    explicit OpenAIClient(KeychainLookup keychain);
    ~OpenAIClient() override;

    // Whether a key is held, looking again (as a request does) while none is.
    QFuture<bool> hasAPIKey();
    // Whether a key is held once the lookup in progress, if any, has
    // settled; starts no lookup.
    QFuture<bool> keyHeld();
    // The key every OpenAI request uses, looked for as a request does; fails
    // with missingKeyError() when there is none.
    QFuture<QString> apiKey();
    // Why no key is held: the keyring was locked at the last look, or no
    // key is set.
    OpenAIError missingKeyError() const;

    // One MP3 file holding the whole text. The file belongs to the caller,
    // who removes it when done with it.
    QFuture<QUrl> generateSpeech(const QString& text, TTSVoice voice, double speed);

    QFuture<QString> summarize(const QString& text, SummaryLength targetLength);
    QFuture<QString> answerQuestion(const QString& question, const QString& context,
                                    const QList<AIMessage>& conversationHistory);
    QFuture<QString> generatePodcastScript(const QString& text, PodcastType podcastType);
    // The source text is accepted but not sent.
    QFuture<PodcastMetadata> generatePodcastMetadata(const QString& script,
                                                     const QString& sourceText);
    QFuture<QString> generateAudioTitle(const QString& context);
    // A title made of the text's first words, in the generated titles' form
    // ("Hello-There-Friends"), for when no title could be generated.
    static QString fallbackAudioTitle(const QString& context);

    static QStringList splitTextIntoChunks(const QString& text, qsizetype maxSize);

    // https://api.openai.com/v1, or OPENAI_BASE_URL when set.
    static QString baseURL();

    // Opens a connection to the service ahead of the first request (with
    // its TLS handshake for https); sends nothing.
    void warmUp();

private:
    struct SpeechRun;

    // Destroying `scope` aborts the request.
    QFuture<QUrl> generateSpeechChunk(const QString& text, TTSVoice voice, double speed,
                                      QObject* scope = nullptr);
    void speakSingleChunk(const std::shared_ptr<SpeechRun>& run);
    void speakChunks(const std::shared_ptr<SpeechRun>& run);
    void showProgress(const std::shared_ptr<SpeechRun>& run, qsizetype index);
    QFuture<QByteArray> chunkAudio(const std::shared_ptr<SpeechRun>& run, qsizetype index);
    void lookUpChunk(const std::shared_ptr<SpeechRun>& run, qsizetype index,
                     const std::shared_ptr<QPromise<QByteArray>>& promise);
    void readChunk(const QUrl& file, bool generated,
                   const std::shared_ptr<QPromise<QByteArray>>& promise);
    void joinChunks(const std::shared_ptr<SpeechRun>& run);
    void finishSpeech(const std::shared_ptr<SpeechRun>& run, const QUrl& file);
    void failSpeech(const std::shared_ptr<SpeechRun>& run, const OpenAIError& error);

    // POSTs the JSON body to baseURL() + path; the answer of status 200.
    // Destroying `scope` aborts the request.
    QFuture<ServiceResponse> post(const QString& path, const QJsonObject& body, bool logExchange,
                                  ServiceRequest::Options options, QObject* scope = nullptr);
    // The content of the first choice of a chat answer.
    QFuture<QString> chat(const QJsonArray& messages, double temperature, int maxTokens,
                          bool jsonResponse = false);

    // Runs `then` once a key is held, or once a fresh look (with unlock)
    // has found none.
    void whenKeyLooked(std::function<void()> then);
    void lookUpKey(bool unlock);
    void settleKey(quint64 lookup, const std::optional<KeychainRead>& keychainEntry);
    void relay(QFuture<ServiceResponse> from, const std::shared_ptr<QPromise<ServiceResponse>>& to);

    // Calls onValue or onError on the GUI thread when the future is done.
    template <typename T, typename OnValue, typename OnError>
    void await(QFuture<T> future, OnValue onValue, OnError onError);

    KeychainLookup m_keychain;
    QString m_apiKey;
    bool m_keyKnown = false;      // no lookup is running
    bool m_keyringLocked = false; // at the last look, with no key elsewhere
    bool m_lookupUnlocks = false; // the lookup under way may ask to unlock
    quint64 m_keyLookups = 0;     // a late answer of a given-up lookup is ignored
    QTimer m_keyLimit;
    QList<std::function<void()>> m_waitingForKey; // requests made before the key was known
    Limits m_limits;
    TTSCacheService m_cache;
    QNetworkAccessManager m_network;
};
