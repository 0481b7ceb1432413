/*
 * Implements the texts of TTSProviderError and HttpTTSProvider, which turns text into MP3 audio
 * through an HTTP speech service. generateSpeech hands the shared synthesizer a road: plan checks
 * the key, the address and the voice and may split the text, generateSpeechChunk sends each piece,
 * and join concatenates the answers in chunk order. A chunk's request goes through ServiceRequest
 * on one shared network manager; its transport errors, and the status and body that answered
 * checks, become TTSProviderError values carrying the service's wording. Accepted audio is written
 * to a temporary file on a worker thread, and that file's URL completes the chunk's future. The
 * ProviderNetwork singleton holds the manager, the synthesizer and the limits, so setLimits
 * affects every provider's later requests.
 */
#include "services/speech/TTSProvider.h"

#include "core/Log.h"
#include "core/ServiceRequest.h"
#include "core/Singletons.h"
#include "services/speech/ServiceErrorTexts.h"
#include "services/speech/SpeechSynthesizer.h"
#include "services/speech/TTSCacheService.h"
#include "services/speech/TextChunker.h"
#include "services/usage/TTSProviderCosts.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QStringDecoder>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace {

// The GUI thread's home for the providers' requests, and their speech
// engine: a provider made for one preview may go before its answer comes.
class ProviderNetwork : public QObject {
public:
    // Every provider reaches the same instance through Singletons, so all of them share one
    // manager, one synthesizer and one set of limits.
    static ProviderNetwork& shared() { return Singletons::get<ProviderNetwork>(); }
    QNetworkAccessManager manager;
    SpeechSynthesizer<TTSProviderError> synthesizer{this};
    // Written only by setLimits and read each time a chunk request is built, so a change affects
    // requests sent after it, not ones already under way.
    HttpTTSProvider::Limits limits;
};

// Lets qsizetype lengths and counts be turned into text through one helper.
QString number(qint64 value) {
    return QString::number(value);
}

} // namespace

// --- TTSProviderError ---

QString TTSProviderError::description() const {
    // A description from sharedDescription takes precedence; only when it yields none does the
    // kind choose the text.
    if (const auto shared = sharedDescription(*this)) {
        return *shared;
    }
    switch (kind()) {
    case Kind::textTooLong:
        // With number() 5000 this reads "Text exceeds maximum length of 5000 characters".
        return QStringLiteral("Text exceeds maximum length of ") + QString::number(number()) +
               QStringLiteral(" characters");
    case Kind::unsupportedVoice:
        return QStringLiteral("Voice '") + text() +
               QStringLiteral("' is not supported by this provider");
    case Kind::invalidAPIKey:
        return QStringLiteral("Invalid or missing API key");
    case Kind::rateLimitExceeded:
        return QStringLiteral("Rate limit exceeded. Please try again later.");
    default:
        return text(); // encodingError, timedOut, tooLarge, redirected, unusableKey
    }
}

// The advice comes from m_wording, which withWording attaches when a chunk request fails, so an
// error made without it gets whatever wording it was built with.
QString TTSProviderError::advice() const {
    switch (kind()) {
    case Kind::apiError:
    case Kind::invalidAPIKey: // a refusal's status; none when no key was sent
    case Kind::rateLimitExceeded:
        return m_wording.forStatus(number(), text());
    case Kind::networkError:
        // The only thing passed on is whether number() is nonzero; the error's text plays no part.
        return m_wording.connectionFailed(number() != 0);
    case Kind::timedOut:
        return m_wording.timedOut();
    case Kind::tooLarge:
        return m_wording.tooLarge();
    case Kind::redirected:
        return m_wording.redirected();
    case Kind::invalidURL:
        // For an address refusal the advice is the refusal's own text, the reason plan received
        // from BuildConfig::addressRefusal.
        return text();
    default:
        return {};
    }
}

// --- HttpTTSProvider ---

HttpTTSProvider::HttpTTSProvider(ConfiguredKey key, Traits traits)
    : m_key(std::move(key))
    , m_traits(std::move(traits)) {}

HttpTTSProvider::~HttpTTSProvider() = default;

// Although reached through any provider, this replaces the limits every provider shares.
void HttpTTSProvider::setLimits(const Limits& limits) {
    ProviderNetwork::shared().limits = limits;
}

// The withProgress flow logs no saved line; otherwise serviceName "X" and file "/tmp/a.mp3" give
// "✅ X audio saved to: a.mp3". The size is not used.
std::optional<QString> HttpTTSProvider::savedLine(const QUrl& file, qsizetype) const {
    if (m_traits.flow == Flow::withProgress) {
        return std::nullopt;
    }
    return QStringLiteral("✅ ") + m_traits.serviceName + QStringLiteral(" audio saved to: ") +
           file.fileName();
}

std::optional<QUrl> HttpTTSProvider::usableUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

// NaN and either infinity are thrown as an encodingError before any request is built.
void HttpTTSProvider::requireFiniteSpeed(double speed) {
    if (!std::isfinite(speed)) {
        throw TTSProviderError::encodingError(QStringLiteral("The speed must be a finite number"));
    }
}

QString HttpTTSProvider::inputLengthLine(const QString& text) {
    return QStringLiteral("   - Input text length: ") + number(speechLength(text)) +
           QStringLiteral(" characters");
}

// The accent and country are passed through as given, and one field of Voice is always left empty.
Voice HttpTTSProvider::listedVoice(const char* id, const char* name, VoiceGender gender,
                                   const char* description, const QString& provider,
                                   const QStringList& languages, VoiceTier tier,
                                   std::optional<QString> accent, std::optional<QString> country) {
    return Voice{QString::fromUtf8(id),
                 QString::fromUtf8(name),
                 std::move(accent),
                 std::move(country),
                 gender,
                 std::nullopt,
                 QString::fromUtf8(description),
                 languages,
                 provider,
                 tier};
}

// Costs are kept per thousand characters: 15 per thousand gives 0.015 per character.
double HttpTTSProvider::getCostPerCharacter() const {
    return TTSProviderCosts::costPerKChars(getProviderName(), std::nullopt, getTier()) / 1000.0;
}

// An unset variable and one set to an empty value both give the fallback.
QString HttpTTSProvider::configured(const char* variable, const QString& fallback) {
    const QString value = qEnvironmentVariable(variable);
    return value.isEmpty() ? fallback : value;
}

// The decoder is stateless, and a body that is not valid UTF-8 yields "Unknown error" rather than
// text holding replacement characters.
QString HttpTTSProvider::bodyText(const QByteArray& body) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    return decoder.hasError() ? QStringLiteral("Unknown error") : text;
}

QString HttpTTSProvider::describeTransportFailure(const QString& errorString, const QUrl& url,
                                                  const QString& apiKey) {
    QString text = errorString;
    const QUrl bare = url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
    for (const QString& form :
         {url.toString(), url.toString(QUrl::FullyEncoded), url.toDisplayString()}) {
        if (!form.isEmpty()) {
            text.replace(form, bare.toString());
        }
    }
    if (!apiKey.isEmpty()) {
        for (const QString& form : {apiKey, QString::fromUtf8(QUrl::toPercentEncoding(apiKey))}) {
            text.replace(form, QStringLiteral("…"));
        }
    }
    return text;
}

QFuture<QUrl> HttpTTSProvider::generateSpeech(const QString& text, const QString& voice,
                                              double speed) {
    // Every step holds the provider: the preview that made it may drop it.
    std::shared_ptr<HttpTTSProvider> self = shared_from_this();
    // One flag picks the log wording and whether progress is reported, both here and in the
    // lambdas below.
    const bool withProgress = m_traits.flow == Flow::withProgress;
    SpeechSynthesizer<TTSProviderError>::Road road;
    road.maxChunkSize = m_traits.maxChunkSize;
    // Chunks are requested one at a time.
    road.maxInFlight = 1;
    road.speed = speed;
    road.plan = [self, voice, speed](const QString& text) {
        return self->plan(text, voice, speed);
    };
    // The third argument the synthesizer supplies is ignored here.
    road.request = [self, voice, speed](const QString& chunk, QObject* scope,
                                        const std::function<void()>&) {
        return self->generateSpeechChunk(chunk, voice, speed, scope);
    };
    // A plain join in chunk order: the services send complete MP3 streams.
    road.join = [](const QList<QByteArray>& chunks) {
        QByteArray joined;
        for (const QByteArray& audio : chunks) {
            joined += audio;
        }
        return joined;
    };
    // The position text comes from the synthesizer; the flow only changes the words around it.
    road.chunkLine = [withProgress](const QString& position) {
        return (withProgress ? QStringLiteral("🎙️ Generating audio for chunk ")
                             : QStringLiteral("🎙️ Processing chunk ")) +
               position + QStringLiteral("...");
    };
    road.combinedLine = [withProgress](qsizetype count) {
        return QStringLiteral("✅ Combined ") + number(count) +
               (withProgress ? QStringLiteral(" audio chunks into single file")
                             : QStringLiteral(" chunks into single file"));
    };
    road.progressNote = m_traits.progressNote;
    // Only the withProgress flow passes its progress on to the synthesizer.
    if (withProgress) {
        road.progress = m_progress;
    }
    return ProviderNetwork::shared().synthesizer.speak(text, std::move(road)).audio();
}

// Checks run in a fixed order and each throws a TTSProviderError: a missing key (only outside the
// withProgress flow), an unusable key, a refused address, then an unknown voice. None is returned
// when the text fits in one chunk; otherwise the chunk list is.
std::optional<QStringList> HttpTTSProvider::plan(const QString& text, const QString& voice,
                                                 double speed) const {
    const qsizetype length = speechLength(text);
    const qsizetype limit = m_traits.maxChunkSize;
    const bool withProgress = m_traits.flow == Flow::withProgress;
    if (withProgress) {
        Log::info(Log::Area::speech, QStringLiteral("🔍 ") + m_traits.className +
                                         QStringLiteral(".generateSpeech called"));
    } else {
        Log::info(Log::Area::speech, QStringLiteral("🎙️ ") + m_traits.className +
                                         QStringLiteral(".generateSpeech called"));
    }
    Log::debug(Log::Area::speech, QStringLiteral("   - Text length: ") + number(length) +
                                      QStringLiteral(" characters"));
    if (withProgress) {
        Log::debug(Log::Area::speech, QStringLiteral("   - Max chunk size: ") + number(limit));
        Log::debug(Log::Area::speech, QStringLiteral("   - Voice: ") + voice);
        for (const QString& line : m_traits.extraOpeningLines) {
            Log::debug(Log::Area::speech, line);
        }
    } else {
        Log::debug(Log::Area::speech, QStringLiteral("   - Voice: ") + voice);
        Log::debug(Log::Area::speech,
                   QStringLiteral("   - Speed: ") + TTSCacheService::speedText(speed));
        if (m_key.isEmpty()) {
            throw TTSProviderError::invalidAPIKey();
        }
    }
    // Both flows stop here on a key that is present but unusable; the withProgress flow also lands
    // here on an empty key, having skipped the check above.
    if (!m_key.isUsable()) {
        throw TTSProviderError::unusableKey(m_key.refusal(m_traits.serviceName));
    }
    // The address is judged against its environment place, and a refusal's reason becomes the
    // invalidURL error's text.
    if (const auto why = BuildConfig::addressRefusal(
            address(), BuildConfig::environmentPlace(m_traits.addressPlace))) {
        throw TTSProviderError::invalidURL(*why);
    }

    // The voice must match a listed id exactly; names and case variants are not accepted.
    const QList<Voice>& voices = voiceList();
    const bool known = std::any_of(voices.cbegin(), voices.cend(),
                                   [&voice](const Voice& entry) { return entry.id == voice; });
    if (!known) {
        throw TTSProviderError::unsupportedVoice(voice);
    }

    // The limit is inclusive: with a limit of 4096, a text of 4096 goes whole and one of 4097 is
    // split.
    if (length <= limit) {
        if (withProgress) {
            Log::debug(Log::Area::speech,
                       QStringLiteral("✅ Text is within limit, processing as single chunk"));
        }
        return std::nullopt;
    }
    Log::warning(Log::Area::speech, QStringLiteral("⚠️ Text exceeds ") + number(limit) +
                                        QStringLiteral(" characters, splitting into chunks..."));
    const QStringList chunks = splitTextIntoChunks(text, limit);
    if (withProgress) {
        Log::info(Log::Area::speech, QStringLiteral("📝 Splitting text into ") +
                                         number(chunks.size()) + QStringLiteral(" chunks for TTS"));
    } else {
        Log::info(Log::Area::speech, QStringLiteral("📝 Split text into ") + number(chunks.size()) +
                                         QStringLiteral(" chunks"));
    }
    return chunks;
}

// Failures found before sending are returned as failed futures rather than thrown, so the caller
// sees one failure path.
QFuture<QUrl> HttpTTSProvider::generateSpeechChunk(const QString& text, const QString& voice,
                                                   double speed, QObject* scope) {
    const QString length = number(speechLength(text));
    if (m_traits.flow == Flow::withProgress) {
        Log::debug(Log::Area::speech, QStringLiteral("🎙️ generateSpeechChunk called with ") +
                                          length + QStringLiteral(" characters"));
    } else {
        Log::info(Log::Area::speech, QStringLiteral("🎙️ ") + m_traits.className +
                                         QStringLiteral(": Generating speech chunk (") + length +
                                         QStringLiteral(" characters)"));
    }

    ChunkRequest chunk;
    try {
        chunk = chunkRequest(text, voice, speed);
    } catch (const TTSProviderError& error) {
        return failedFuture<QUrl>(error);
    }
    // An invalid URL from chunkRequest fails the chunk without any network work.
    if (!chunk.url.isValid()) {
        return failedFuture<QUrl>(TTSProviderError::invalidURL());
    }
    // The request's details, as the OpenAI road logs its own.
    for (const QString& line : chunk.sendingLines) {
        Log::debug(Log::Area::speech, line);
    }

    QNetworkRequest request(chunk.url);
    for (const auto& [name, value] : chunk.headers) {
        request.setRawHeader(name, value);
    }
    // The promise is shared by the lambdas below and started now, so the returned future stays
    // running until answered or an error settles it.
    auto promise = std::make_shared<QPromise<QUrl>>();
    promise->start();
    QFuture<QUrl> future = promise->future();
    // A preview speaks Lectoria's own sentence: a shorter text is not the
    // user's to try.
    const ServiceAdvice wording{m_traits.serviceName, m_traits.keyPlace, m_traits.addressPlace,
                                false};
    // Every failure path attaches this wording before finishing the promise.
    auto fail = [promise, wording](const TTSProviderError& error) {
        promise->setException(error.withWording(wording));
        promise->finish();
    };

    ServiceRequest::Options options;
    options.serviceName = m_traits.serviceName + QStringLiteral(" speech service");
    options.body = chunk.body;
    const Limits& limits = ProviderNetwork::shared().limits;
    options.idleTimeoutMs = limits.idleTimeoutMs;
    options.totalTimeoutMs = limits.totalTimeoutMs;
    options.maxBodyBytes = limits.maxAnswerBytes;
    options.needsKnownEnd = true;
    // The provider, the promise and the failure lambda are kept alive by the callbacks until the
    // exchange settles.
    auto self = shared_from_this();
    const QUrl url = chunk.url;
    QFuture<ServiceResponse> exchange =
        ServiceRequest::send(ProviderNetwork::shared().manager, request, options);
    // The receiver is the shared ProviderNetwork, so the connection outlives this provider; the
    // isFinished check leaves an already settled exchange alone.
    if (scope) {
        // Nobody waits for the answer any more: the connection closes now.
        QObject::connect(scope, &QObject::destroyed, &ProviderNetwork::shared(),
                         [exchange]() mutable {
                             if (!exchange.isFinished()) {
                                 exchange.cancel();
                             }
                         });
    }
    // A successful exchange goes to answered; a ServiceRequestError is mapped to a provider error
    // below; any other failure message becomes a network error by the last lambda.
    whenFinishedAs<ServiceRequestError>(
        exchange, &ProviderNetwork::shared(),
        [self, promise, fail](const ServiceResponse& response) {
            self->answered(response, promise, fail);
        },
        [self, url, fail](const ServiceRequestError& error) {
            using Kind = ServiceRequestErrorKind;
            switch (error.kind()) {
            // Bodies that are empty, unexpected or unframed are all reported as one invalid
            // response.
            case Kind::emptyBody:
            case Kind::unexpectedBody:
            case Kind::unframed:
                fail(TTSProviderError::invalidResponse());
                break;
            case Kind::timedOut:
                fail(TTSProviderError::timedOut(error.description()));
                break;
            case Kind::tooLarge:
                fail(TTSProviderError::tooLarge(error.description()));
                break;
            case Kind::redirected:
                fail(TTSProviderError::redirected(error.description()));
                break;
            case Kind::errorAnswer:
                fail(TTSProviderError::apiError(error.number(), error.text()));
                break;
            case Kind::fileError:
                fail(TTSProviderError::fileError(error.description()));
                break;
            case Kind::network:
            case Kind::truncated:
                // The transport message passes through describeTransportFailure first, so neither
                // the key nor the URL's query reaches the error text.
                fail(TTSProviderError::networkError(
                    describeTransportFailure(error.description(), url, self->m_key.value),
                    ServiceRequest::isLocalAddress(url)));
                break;
            }
        },
        [](const QString& message) {
            return ServiceRequestError::make(ServiceRequestErrorKind::network, message);
        });
    return future;
}

// Checks run in order: a 401, a 429, any other non-200 status, an error message inside a 200 body,
// audio extraction, then an MP3 check; only audio passing all of them is written to a file.
void HttpTTSProvider::answered(const ServiceResponse& response,
                               const std::shared_ptr<QPromise<QUrl>>& promise,
                               const std::function<void(const TTSProviderError&)>& fail) {
    // Keeps the provider alive until the worker thread's file write has been handled.
    auto self = shared_from_this();
    {
        const int statusCode = response.status;
        const QByteArray& body = response.body;
        if (m_traits.flow == Flow::withProgress) {
            Log::debug(Log::Area::speech,
                       QStringLiteral("📥 Received response from ") + m_traits.serviceName);
        } else {
            Log::debug(Log::Area::speech, QStringLiteral("📥 Received response from ") +
                                              m_traits.serviceName + QStringLiteral(" (status: ") +
                                              number(statusCode) + u')');
        }
        // A 403 refuses the request, not necessarily the key (a region, a
        // plan): the service's own message says which.
        if (statusCode == 401) {
            // The status is kept on the error, so advice() can word it by status.
            fail(TTSProviderError::invalidAPIKey(statusCode));
            return;
        }
        if (statusCode == 429) {
            fail(TTSProviderError::rateLimitExceeded());
            return;
        }
        if (statusCode != 200) {
            // Any other non-200 status, such as 500, becomes apiError with the message
            // ServiceRequest::errorMessage takes from the body.
            fail(TTSProviderError::apiError(statusCode,
                                            ServiceRequest::errorMessage(statusCode, body)));
            return;
        }
        // The service's own error, though sent as a success.
        if (const auto message = ServiceRequest::errorInBody(statusCode, body)) {
            fail(TTSProviderError::apiError(statusCode, *message));
            return;
        }
        QByteArray audio;
        try {
            // audioFrom may throw a TTSProviderError, which fails the chunk like any other error.
            audio = audioFrom(body);
        } catch (const TTSProviderError& error) {
            fail(error);
            return;
        }
        // Only audio is ever handed on as audio.
        if (!ServiceRequest::looksLikeMp3(audio)) {
            fail(TTSProviderError::invalidResponse());
            return;
        }
        // The file is written on a worker thread; the result is handled on ProviderNetwork's
        // thread, and a write failure becomes a fileError through fail.
        whenFinishedAs<TTSProviderError>(
            QtConcurrent::run([audio] { return writeTemporaryAudio<TTSProviderError>(audio); }),
            &ProviderNetwork::shared(),
            [self, promise, size = audio.size()](const QUrl& file) {
                if (const auto line = self->savedLine(file, size)) {
                    Log::info(Log::Area::speech, *line);
                }
                // The URL is added before finish, so the future completes holding exactly one
                // result.
                promise->addResult(file);
                promise->finish();
            },
            fail, &TTSProviderError::fileError);
    }
}
