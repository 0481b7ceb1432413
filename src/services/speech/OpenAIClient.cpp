#include "services/speech/OpenAIClient.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/ServiceRequest.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "services/app/KeychainService.h"
#include "services/speech/Mp3Join.h"
#include "services/speech/ServiceErrorTexts.h"
#include "services/speech/TextChunker.h"

#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>
#include <QtConcurrent>

#include <array>
#include <type_traits>

namespace {

constexpr qint64 maxChatBytes = 8LL * 1024 * 1024;
const QString defaultBaseURL = QStringLiteral("https://api.openai.com/v1");

QString number(qint64 value) {
    return QString::number(value);
}

// baseURL() followed by the path, when that makes a URL to send to.
std::optional<QUrl> endpoint(const QString& path) {
    const QUrl url(OpenAIClient::baseURL() + path, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

QString newTemporaryAudioPath() {
    return AppPaths::temporary() + u'/' +
           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".mp3");
}

// Runs on a worker thread; a failure travels as OpenAIError.
QUrl writeTemporaryAudio(const QByteArray& audio) {
    QFile file(newTemporaryAudioPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(audio) != audio.size()) {
        throw OpenAIError::fileError(file.errorString());
    }
    return QUrl::fromLocalFile(file.fileName());
}

QByteArray readAudio(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw OpenAIError::fileError(file.errorString());
    }
    return file.readAll();
}

QJsonObject message(const QString& role, const QString& content) {
    return {{"role", role}, {"content", content}};
}

QString stylePrompt(PodcastType type) {
    switch (type) {
    case PodcastType::educational:
        return QStringLiteral(
            "You are an expert educational podcast creator. Convert the provided content into an "
            "engaging educational podcast script.\n\nStructure:\n1. Introduction - Hook the "
            "listener and preview key topics\n2. Key Concepts - Explain main ideas clearly with "
            "examples\n3. Practical Applications - How to use this information\n4. Summary - "
            "Recap main points and takeaways\n\nStyle: Clear, friendly, informative. Use "
            "analogies and examples. Break down complex ideas.\nTone: Enthusiastic teacher "
            "helping someone learn");
    case PodcastType::fictional:
        return QStringLiteral(
            "You are a creative storyteller. Transform the provided content into an engaging "
            "fictional narrative podcast.\n\nStructure:\n1. Set the scene - Create a compelling "
            "scenario\n2. Develop characters - Make concepts into characters/personas\n3. Build "
            "narrative - Weave information through story\n4. Resolution - Conclude with key "
            "insights\n\nStyle: Dramatic, engaging, creative. Use vivid descriptions and "
            "dialogue.\nTone: Storyteller bringing content to life");
    case PodcastType::business:
        return QStringLiteral(
            "You are a business strategy consultant creating analysis podcasts. Transform the "
            "content into professional business insights.\n\nStructure:\n1. Context - Market "
            "situation and background\n2. Analysis - Deep dive into implications\n3. Strategic "
            "Insights - What this means for business\n4. Recommendations - Actionable next "
            "steps\n\nStyle: Professional, analytical, strategic. Use business terminology.\nTone: "
            "Expert consultant providing valuable insights");
    case PodcastType::conversational:
        return QStringLiteral(
            "You are creating an interview-style podcast with two hosts discussing the content. "
            "Make it feel like a natural conversation.\n\nStructure:\n1. Introduction - Hosts "
            "introduce topic casually\n2. Discussion - Back-and-forth exploring ideas\n3. "
            "Questions & Answers - Hosts ask each other clarifying questions\n4. Wrap-up - Key "
            "takeaways from discussion\n\nStyle: Conversational, friendly, engaging. Natural "
            "dialogue between Host A and Host B.\nTone: Two knowledgeable friends discussing "
            "fascinating topic");
    case PodcastType::deepDive:
        return QStringLiteral(
            "You are an expert researcher creating in-depth analysis podcasts. Provide "
            "comprehensive exploration of the content.\n\nStructure:\n1. Overview - Comprehensive "
            "introduction\n2. Detailed Analysis - Thorough examination of each aspect\n3. "
            "Connections - How ideas interrelate\n4. Implications - Broader significance and "
            "impact\n\nStyle: Thorough, academic yet accessible, comprehensive. Leave no stone "
            "unturned.\nTone: Knowledgeable expert providing deep understanding");
    case PodcastType::quickSummary:
        return QStringLiteral(
            "You are creating a fast-paced summary podcast. Distill the content to its "
            "essence.\n\nStructure:\n1. Quick intro - What we're covering\n2. Key Points - 3-5 "
            "main ideas (numbered)\n3. Main Takeaways - Bottom line\n4. Quick wrap - Final "
            "thought\n\nStyle: Concise, efficient, focused. Get to the point quickly.\nTone: "
            "Energetic narrator delivering essentials");
    }
    return {};
}

} // namespace

// --- OpenAIError ---

QString OpenAIError::description() const {
    if (const auto shared = sharedDescription(*this)) {
        return *shared;
    }
    if (kind() == Kind::missingAPIKey) {
        return QStringLiteral(
            "No OpenAI API key is set. Set the environment variable OPENAI_API_KEY, or store the "
            "key with: secret-tool store --label=\"Lectoria OpenAI key\" service "
            "com.lectoria.app account openai_api_key, or set \"openai_api_key\" in "
            "~/.config/Lectoria/Lectoria.conf; then start Lectoria again.");
    }
    return kind() == Kind::noSpeakableText ? QStringLiteral("No speakable text") : message();
}

// --- SummaryLength and ChatCompletionResponse ---

QString lengthHint(SummaryLength length) {
    switch (length) {
    case SummaryLength::shortLength:
        return QStringLiteral("20-25% of original length, 3 key points");
    case SummaryLength::medium:
        return QStringLiteral("25-30% of original length, 5 key points");
    case SummaryLength::longLength:
        return QStringLiteral("30-40% of original length, 7-10 key points");
    }
    return {};
}

int maxTokens(SummaryLength length) {
    return 200 * (static_cast<int>(length) + 1);
}

QJsonObject ChatCompletionResponse::toJson() const {
    QJsonArray array;
    for (const Choice& choice : choices) {
        array.append(QJsonObject{{"message", QJsonObject{{"content", choice.message.content}}}});
    }
    return {{"choices", array}};
}

std::optional<ChatCompletionResponse> ChatCompletionResponse::fromJson(const QJsonObject& object,
                                                                       QString* error) {
    auto fail = [error](const QString& what) -> std::optional<ChatCompletionResponse> {
        if (error) {
            *error = QStringLiteral("The data couldn't be read because ") + what + u'.';
        }
        return std::nullopt;
    };
    const QJsonValue choices = object.value("choices");
    if (!choices.isArray()) {
        return fail(QStringLiteral("\"choices\" is missing or not a list"));
    }
    ChatCompletionResponse response;
    for (const QJsonValue& choice : choices.toArray()) {
        const QJsonValue message = choice.toObject().value("message");
        const QJsonValue content = message.toObject().value("content");
        if (!choice.isObject() || !message.isObject() || !content.isString()) {
            return fail(QStringLiteral("a choice has no message content"));
        }
        response.choices.append(Choice{Message{content.toString()}});
    }
    return response;
}

// --- OpenAIClient ---

struct OpenAIClient::SpeechRun {
    QString text;
    TTSVoice voice;
    double speed;
    QStringList chunks;
    QList<QByteArray> audio;
    QPromise<QUrl> promise;
    // Once the run's future is cancelled, no further request is sent.
    QFuture<ServiceResponse> inFlight;

    bool cancelled() {
        if (promise.isCanceled()) {
            Log::console(QStringLiteral("🛑 Speech generation cancelled"));
            promise.finish();
            return true;
        }
        return false;
    }
};

OpenAIClient& OpenAIClient::shared() {
    return Singletons::get<OpenAIClient>();
}

OpenAIClient::OpenAIClient()
    : OpenAIClient([](const QString& account) { return KeychainService().get(account); }) {}

OpenAIClient::OpenAIClient(KeychainLookup keychain) {
    const QString environment = qEnvironmentVariable("OPENAI_API_KEY");
    if (!environment.isEmpty()) {
        m_apiKey = environment;
        m_keyKnown = true;
        Log::console(QStringLiteral("✅ Loaded OpenAI API key from environment variable"));
        return;
    }
    // The keyring may be slow, or locked and asking for a password: it is
    // asked on a worker, and one that takes too long counts as holding no
    // key. Requests made meanwhile wait for the answer.
    const QString account = QStringLiteral("openai_api_key");
    auto lookup = QtConcurrent::run([keychain, account] { return keychain(account); });
    m_keyLimit.setSingleShot(true);
    connect(&m_keyLimit, &QTimer::timeout, this, [this] {
        Log::console(QStringLiteral("⚠️ The keyring did not answer in time"));
        settleKey(std::nullopt);
    });
    m_keyLimit.start(keyLookupLimitMs);
    whenFinished(
        lookup, this,
        [this](const std::optional<QString>& stored) {
            if (!m_keyKnown) {
                settleKey(stored);
            }
        },
        [this](const QString&) {
            if (!m_keyKnown) {
                settleKey(std::nullopt);
            }
        });
}

void OpenAIClient::settleKey(const std::optional<QString>& keychainEntry) {
    m_keyLimit.stop();
    m_keyKnown = true;
    const QString account = QStringLiteral("openai_api_key");
    if (keychainEntry) {
        // A Keychain entry counts even when empty.
        m_apiKey = *keychainEntry;
        Log::console(QStringLiteral("✅ Loaded OpenAI API key from Keychain"));
    } else if (const auto defaults = UserDefaults::standard().string(account);
               defaults && !defaults->isEmpty()) {
        m_apiKey = *defaults;
        Log::console(QStringLiteral("✅ Loaded OpenAI API key from UserDefaults"));
    } else {
        Log::console(
            QStringLiteral("⚠️ No OpenAI API key found - please configure in settings"));
    }
    for (const auto& send : std::exchange(m_waitingForKey, {})) {
        send();
    }
}

OpenAIClient::~OpenAIClient() = default;

QString OpenAIClient::baseURL() {
    const QString configured = qEnvironmentVariable("OPENAI_BASE_URL");
    return configured.isEmpty() ? defaultBaseURL : configured;
}

QStringList OpenAIClient::splitTextIntoChunks(const QString& text, qsizetype maxSize) {
    return ::splitTextIntoChunks(text, maxSize);
}

bool OpenAIClient::hasSpeakableText(const QString& text) {
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return !c.isSpace() && !c.isPunct(); });
}

template <typename T, typename OnValue, typename OnError>
void OpenAIClient::await(QFuture<T> future, OnValue onValue, OnError onError) {
    whenFinishedAs<OpenAIError>(std::move(future), this, std::move(onValue), std::move(onError),
                                &OpenAIError::fileError);
}

// --- Speech ---

QFuture<QUrl> OpenAIClient::generateSpeech(const QString& text, TTSVoice voice, double speed) {
    auto run = std::make_shared<SpeechRun>();
    run->text = text;
    run->voice = voice;
    run->speed = speed;
    run->promise.start();
    QFuture<QUrl> future = run->promise.future();

    // Counting and splitting a long text is work for a background thread.
    auto plan = QtConcurrent::run([text, voice]() -> std::optional<QStringList> {
        const qsizetype length = Graphemes::count(text);
        Log::console(QStringLiteral("🔍 OpenAIClient.generateSpeech called"));
        Log::console(QStringLiteral("   - Text length: ") + number(length) +
                     QStringLiteral(" characters"));
        Log::console(QStringLiteral("   - Max chunk size: ") + number(maxChunkSize));
        Log::console(QStringLiteral("   - Voice: ") + rawValue(voice));
        if (!hasSpeakableText(text)) {
            return QStringList(); // nothing to say, nothing to pay for
        }
        if (length <= maxChunkSize) {
            Log::console(QStringLiteral("✅ Text is within limit, processing as single chunk"));
            return std::nullopt;
        }
        Log::console(QStringLiteral("⚠️ Text exceeds ") + number(maxChunkSize) +
                     QStringLiteral(" characters, splitting into chunks..."));
        const QStringList chunks = ::splitTextIntoChunks(text, maxChunkSize);
        Log::console(QStringLiteral("📝 Splitting text into ") + number(chunks.size()) +
                     QStringLiteral(" chunks for TTS"));
        return chunks;
    });
    await(
        plan,
        [this, run](const std::optional<QStringList>& chunks) {
            if (!chunks) {
                speakSingleChunk(run);
            } else if (chunks->isEmpty()) {
                failSpeech(run, OpenAIError::noSpeakableText());
            } else {
                run->chunks = *chunks;
                speakChunk(run, 0);
            }
        },
        [this, run](const OpenAIError& error) { failSpeech(run, error); });
    return future;
}

void OpenAIClient::speakSingleChunk(const std::shared_ptr<SpeechRun>& run) {
    const QString voice = rawValue(run->voice);
    auto fail = [this, run](const OpenAIError& error) { failSpeech(run, error); };
    await(
        m_cache.getCachedAudio(run->text, voice, run->speed),
        [this, run, voice, fail](const std::optional<QUrl>& cached) {
            if (cached) {
                Log::console(
                    QStringLiteral("💾 Cache HIT for single chunk - returning cached audio"));
                // The caller owns and removes what it gets: hand out a copy,
                // never the cache's own file.
                const QString path = cached->toLocalFile();
                await(
                    QtConcurrent::run([path] { return writeTemporaryAudio(readAudio(path)); }),
                    [this, run](const QUrl& copy) { finishSpeech(run, copy); }, fail);
                return;
            }
            if (run->cancelled()) {
                return;
            }
            Log::console(QStringLiteral("💾 Cache MISS for single chunk - generating new audio"));
            await(
                generateSpeechChunk(run->text, run->voice, run->speed, &run->inFlight),
                [this, run, voice, fail](const QUrl& file) {
                    await(
                        m_cache.cacheAudio(file, run->text, voice, run->speed),
                        [this, run, file](const std::optional<QUrl>&) {
                            Log::console(QStringLiteral("💾 Cached new audio for single chunk"));
                            finishSpeech(run, file);
                        },
                        fail);
                },
                fail);
        },
        fail);
}

void OpenAIClient::speakChunk(const std::shared_ptr<SpeechRun>& run, qsizetype index) {
    if (run->cancelled()) {
        return;
    }
    const qsizetype count = run->chunks.size();
    const QString position = number(index + 1) + u'/' + number(count);
    const QString chunk = run->chunks.at(index);
    const QString voice = rawValue(run->voice);
    Log::console(QStringLiteral("🎙️ Generating audio for chunk ") + position +
                 QStringLiteral("..."));
    const double progress = 0.5 + 0.4 * static_cast<double>(index) / static_cast<double>(count);
    const QString progressMessage =
        QStringLiteral("Generating audio (") + position + QStringLiteral(" chunks)...");
    MainThread::post([progress, progressMessage] {
        AppState::shared().setProcessingProgress(progress);
        AppState::shared().setProcessingMessage(progressMessage);
    });

    auto fail = [this, run](const OpenAIError& error) { failSpeech(run, error); };
    await(
        m_cache.getCachedAudio(chunk, voice, run->speed),
        [=, this](const std::optional<QUrl>& cached) {
            if (cached) {
                Log::console(QStringLiteral("💾 Cache HIT for chunk ") + position);
                collectChunk(run, index, *cached, false);
                return;
            }
            if (run->cancelled()) {
                return;
            }
            Log::console(QStringLiteral("💾 Cache MISS for chunk ") + position +
                         QStringLiteral(" - generating"));
            await(
                generateSpeechChunk(chunk, run->voice, run->speed, &run->inFlight),
                [=, this](const QUrl& file) {
                    await(
                        m_cache.cacheAudio(file, chunk, voice, run->speed),
                        [=, this](const std::optional<QUrl>&) {
                            Log::console(QStringLiteral("💾 Cached chunk ") + position);
                            collectChunk(run, index, file, true);
                        },
                        fail);
                },
                fail);
        },
        fail);
}

void OpenAIClient::collectChunk(const std::shared_ptr<SpeechRun>& run, qsizetype index,
                                const QUrl& file, bool generated) {
    const QString path = file.toLocalFile();
    // A chunk file of our own goes as soon as it has been read; cached files
    // stay where the cache keeps them.
    auto read = QtConcurrent::run([path, generated] {
        struct RemoveAfterwards {
            QString path;
            bool remove;
            ~RemoveAfterwards() {
                if (remove) {
                    QFile::remove(path);
                }
            }
        } cleanup{path, generated};
        return readAudio(path);
    });
    await(
        read,
        [this, run, index](const QByteArray& audio) {
            run->audio.append(audio);
            if (index + 1 < run->chunks.size()) {
                speakChunk(run, index + 1);
            } else {
                joinChunks(run);
            }
        },
        [this, run](const OpenAIError& error) { failSpeech(run, error); });
}

void OpenAIClient::joinChunks(const std::shared_ptr<SpeechRun>& run) {
    const QList<QByteArray> audio = std::exchange(run->audio, {});
    await(
        QtConcurrent::run([audio] { return writeTemporaryAudio(Mp3Join::join(audio)); }),
        [this, run](const QUrl& file) {
            Log::console(QStringLiteral("✅ Combined ") + number(run->chunks.size()) +
                         QStringLiteral(" audio chunks into single file"));
            finishSpeech(run, file);
        },
        [this, run](const OpenAIError& error) { failSpeech(run, error); });
}

void OpenAIClient::finishSpeech(const std::shared_ptr<SpeechRun>& run, const QUrl& file) {
    if (run->cancelled()) {
        // Nobody takes the file any more.
        (void)QtConcurrent::run([path = file.toLocalFile()] { QFile::remove(path); });
        return;
    }
    run->promise.addResult(file);
    run->promise.finish();
}

void OpenAIClient::failSpeech(const std::shared_ptr<SpeechRun>& run, const OpenAIError& error) {
    Log::console(QStringLiteral("❌ TTS generation failed: ") + error.description());
    run->promise.setException(error);
    run->promise.finish();
}

QFuture<QUrl> OpenAIClient::generateSpeechChunk(const QString& text, TTSVoice voice, double speed,
                                                QFuture<ServiceResponse>* exchange) {
    const QString length = number(Graphemes::count(text));
    Log::console(QStringLiteral("🎙️ generateSpeechChunk called with ") + length +
                 QStringLiteral(" characters"));
    Log::console(QStringLiteral("   - Voice enum: ") + rawValue(voice));
    Log::console(QStringLiteral("   - Voice rawValue: ") + rawValue(voice));
    Log::console(QStringLiteral("   - Speed: ") + TTSCacheService::speedText(speed));
    const QJsonObject body{
        {"model", "tts-1"},
        {"input", text},
        {"voice", rawValue(voice)},
        {"speed", speed},
    };
    const QString path = QStringLiteral("/audio/speech");
    if (const auto url = endpoint(path)) {
        Log::console(QStringLiteral("📤 Sending TTS request to OpenAI"));
        Log::console(QStringLiteral("   - Endpoint: ") + url->toString());
        Log::console(QStringLiteral("   - Input text length: ") + length +
                     QStringLiteral(" characters"));
        Log::console(QStringLiteral("   - Voice being sent to API: '") + rawValue(voice) + u'\'');
    }
    ServiceRequest::Options options;
    options.serviceName = QStringLiteral("speech service");
    options.expect = ExpectedBody::audio;
    options.maxBodyBytes = m_limits.maxSpeechBytes;
    options.saveTo = newTemporaryAudioPath();
    return relayAs<OpenAIError, QUrl>(
        post(path, body, true, options, exchange), this,
        [file = options.saveTo](const ServiceResponse&) { return QUrl::fromLocalFile(file); },
        &OpenAIError::fileError);
}

// --- Requests ---

QFuture<ServiceResponse> OpenAIClient::post(const QString& path, const QJsonObject& body,
                                            bool logExchange, ServiceRequest::Options options,
                                            QFuture<ServiceResponse>* started) {
    auto promise = std::make_shared<QPromise<ServiceResponse>>();
    promise->start();
    QFuture<ServiceResponse> future = promise->future();
    auto fail = [this, promise](const OpenAIError& error) {
        // Delivered from the event loop like every other result.
        MainThread::post(this, [promise, error] {
            promise->setException(error);
            promise->finish();
        });
        return promise->future();
    };

    if (!m_keyKnown) {
        m_waitingForKey.append(
            [=, this] { relay(post(path, body, logExchange, options, started), promise); });
        return future;
    }
    const auto url = endpoint(path);
    if (!url) {
        return fail(OpenAIError::invalidURL());
    }
    if (m_apiKey.isEmpty()) {
        return fail(OpenAIError::missingAPIKey());
    }
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", "Bearer " + m_apiKey.toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    options.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    options.idleTimeoutMs = m_limits.idleTimeoutMs;
    options.totalTimeoutMs = m_limits.totalTimeoutMs;
    QFuture<ServiceResponse> exchange = ServiceRequest::send(m_network, request, options);
    if (started) {
        *started = exchange;
    }
    whenFinishedAs<ServiceRequestError>(
        exchange, this,
        [promise, logExchange](const ServiceResponse& response) {
            if (logExchange) {
                Log::console(QStringLiteral("📥 Received response from OpenAI"));
                Log::console(QStringLiteral("   - Status code: ") + number(response.status));
                Log::console(QStringLiteral("   - Response size: ") + number(response.bodySize) +
                             QStringLiteral(" bytes"));
            }
            if (response.status != 200) {
                const QString message =
                    ServiceRequest::errorMessage(response.status, response.body);
                if (logExchange) {
                    Log::console(QStringLiteral("❌ OpenAI API error: ") + number(response.status));
                    Log::console(QStringLiteral("   - Error response: ") +
                                 ServiceRequest::excerpt(response.body));
                }
                promise->setException(OpenAIError::apiError(response.status, message));
            } else {
                promise->addResult(response);
            }
            promise->finish();
        },
        [promise](const ServiceRequestError& error) {
            using Kind = ServiceRequestErrorKind;
            switch (error.kind()) {
            case Kind::emptyBody:
            case Kind::unexpectedBody:
                promise->setException(OpenAIError::invalidResponse());
                break;
            case Kind::fileError:
                promise->setException(OpenAIError::fileError(error.description()));
                break;
            default:
                promise->setException(OpenAIError::networkError(error.description()));
            }
            promise->finish();
        },
        [](const QString& message) {
            return ServiceRequestError::make(ServiceRequestErrorKind::network, message);
        });
    return future;
}

void OpenAIClient::relay(QFuture<ServiceResponse> from,
                         const std::shared_ptr<QPromise<ServiceResponse>>& to) {
    whenFinishedAs<OpenAIError>(
        from, this,
        [to](const ServiceResponse& response) {
            to->addResult(response);
            to->finish();
        },
        [to](const OpenAIError& error) {
            to->setException(error);
            to->finish();
        },
        &OpenAIError::networkError);
}

QFuture<QString> OpenAIClient::chat(const QJsonArray& messages, double temperature, int maxTokens,
                                    bool jsonResponse) {
    QJsonObject body{
        {"model", "gpt-4o-mini"},
        {"messages", messages},
        {"temperature", temperature},
        {"max_tokens", maxTokens},
    };
    if (jsonResponse) {
        body.insert("response_format", QJsonObject{{"type", "json_object"}});
    }
    ServiceRequest::Options options;
    options.serviceName = QStringLiteral("chat service");
    options.maxBodyBytes = maxChatBytes;
    return relayAs<OpenAIError, QString>(
        post(QStringLiteral("/chat/completions"), body, false, options), this,
        [](const ServiceResponse& answer) {
            QJsonParseError parseError;
            const QJsonDocument document = QJsonDocument::fromJson(answer.body, &parseError);
            if (parseError.error != QJsonParseError::NoError) {
                throw OpenAIError::decodingError(
                    QStringLiteral("The data couldn't be read because it isn't "
                                   "in the correct format."));
            }
            QString error;
            const auto response = ChatCompletionResponse::fromJson(document.object(), &error);
            if (!response) {
                throw OpenAIError::decodingError(error);
            }
            if (response->choices.isEmpty()) {
                throw OpenAIError::noResponse();
            }
            return response->choices.first().message.content;
        },
        &OpenAIError::fileError);
}

// --- Chat prompts ---

QFuture<QString> OpenAIClient::summarize(const QString& text, SummaryLength targetLength) {
    const QString system = QStringLiteral(
        "You are creating an AUDIO SUMMARY that will be narrated to a listener. Write in a "
        "natural, conversational speaking voice as if you're explaining the key points to "
        "someone.\n\nGuidelines:\n- Use a friendly, engaging tone suitable for listening\n- "
        "Structure the summary as spoken narration, not written text\n- Include natural "
        "transitions between points (\"First...\", \"Additionally...\", \"Most "
        "importantly...\")\n- Avoid bullet points, lists, or written formatting - speak in "
        "complete sentences\n- Make it flow naturally when read aloud\n- Focus on the most "
        "important insights and takeaways\n\nTarget length: ");
    const QString user =
        QStringLiteral("Create an audio summary of this content that I can listen to:\n\n");
    return chat(
        {message("system", system + lengthHint(targetLength)), message("user", user + text)}, 0.3,
        maxTokens(targetLength));
}

QFuture<QString> OpenAIClient::answerQuestion(const QString& question, const QString& context,
                                              const QList<AIMessage>& conversationHistory) {
    const QString system =
        QStringLiteral("You are a helpful learning assistant. The user is listening to audio "
                       "narration of the following content:\n\n---\n") +
        Graphemes::prefix(context, 3000) +
        QStringLiteral("\n---\n\nAnswer their question clearly and concisely, referencing the "
                       "content they're listening to. Keep your answer under 60 seconds when "
                       "spoken (about 150 words). Focus on helping them understand the material.");
    QJsonArray messages{message("system", system)};
    for (const AIMessage& past :
         conversationHistory.mid(std::max<qsizetype>(0, conversationHistory.size() - 6))) {
        messages.append(message(rawValue(past.role), past.content));
    }
    messages.append(message("user", question));
    return chat(messages, 0.7, 200);
}

QFuture<QString> OpenAIClient::generatePodcastScript(const QString& text, PodcastType podcastType) {
    Log::console(QStringLiteral("📝 Generating podcast script for type: ") + rawValue(podcastType));
    // Only spaces separate words here; tabs and line breaks do not.
    const qint64 wordCount = text.split(u' ', Qt::SkipEmptyParts).size();
    const QString prompt =
        stylePrompt(podcastType) + QStringLiteral("\n\nTarget Duration: ") +
        estimateDuration(podcastType, wordCount) + QStringLiteral("\nSource Word Count: ") +
        number(wordCount) +
        QStringLiteral(" words\n\nPlease create an engaging podcast script based on this "
                       "content:\n\n---\n") +
        text +
        QStringLiteral("\n---\n\nRemember:\n- Make it conversational and engaging for audio\n- "
                       "Maintain the key information and insights\n- Length should match the "
                       "target duration\n- Write ONLY the script content (no stage directions or "
                       "meta-commentary)");
    return relayAs<OpenAIError, QString>(
        chat({message("user", prompt)}, 0.8, 4000), this,
        [](const QString& script) {
            Log::console(QStringLiteral("✅ Podcast script generated (") +
                         number(Graphemes::count(script)) + QStringLiteral(" characters)"));
            return script;
        },
        &OpenAIError::fileError);
}

QFuture<PodcastMetadata> OpenAIClient::generatePodcastMetadata(const QString& script,
                                                               const QString& sourceText) {
    Q_UNUSED(sourceText);
    Log::console(QStringLiteral("📋 Generating podcast metadata"));
    const QString prompt =
        QStringLiteral("Based on this podcast script and source material, generate a compelling "
                       "title and summary.\n\nPodcast Script Preview:\n") +
        Graphemes::prefix(script, 1000) +
        QStringLiteral("...\n\nGenerate:\n1. A compelling, descriptive title (max 60 "
                       "characters)\n2. A concise 2-sentence summary of what this podcast "
                       "covers\n\nReturn ONLY valid JSON in this exact format:\n{\"title\": \"Your "
                       "Title Here\", \"summary\": \"Your summary here.\"}");
    return relayAs<OpenAIError, PodcastMetadata>(
        chat({message("user", prompt)}, 0.7, 200, true), this,
        [](const QString& content) {
            const QJsonDocument document = QJsonDocument::fromJson(content.toUtf8());
            const QJsonObject object = document.object();
            const bool allStrings = std::all_of(object.constBegin(), object.constEnd(),
                                                [](const QJsonValue& v) { return v.isString(); });
            if (!document.isObject() || !allStrings || !object.contains("title") ||
                !object.contains("summary")) {
                throw OpenAIError::noResponse();
            }
            PodcastMetadata metadata{object.value("title").toString(),
                                     object.value("summary").toString()};
            Log::console(QStringLiteral("✅ Podcast metadata generated: ") + metadata.title);
            return metadata;
        },
        &OpenAIError::fileError);
}

QString OpenAIClient::fallbackAudioTitle(const QString& context) {
    QStringList words;
    for (const QString& word :
         context.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        QString kept;
        for (const QChar c : word) {
            if (c.isLetterOrNumber() || c.isMark()) {
                kept += c;
            }
        }
        if (!kept.isEmpty()) {
            words << kept;
        }
        if (words.size() == 5) {
            break;
        }
    }
    return words.isEmpty() ? QStringLiteral("Audio") : words.join(u'-');
}

QFuture<QString> OpenAIClient::generateAudioTitle(const QString& context) {
    Log::console(QStringLiteral("🏷️ Generating audio title from context"));
    const QString prompt =
        QStringLiteral("Based on this text content, generate a concise, descriptive filename "
                       "(3-5 words max, no special characters).\nMake it clear what the audio is "
                       "about.\n\nContent:\n") +
        Graphemes::prefix(context, 500) +
        QStringLiteral("...\n\nReturn ONLY the title text, nothing else. Use hyphens instead of "
                       "spaces.\nExample: Market-Analysis-Report or Product-Launch-Summary");
    return relayAs<OpenAIError, QString>(
        chat({message("user", prompt)}, 0.5, 20), this,
        [](const QString& content) {
            const QString title = content.trimmed();
            Log::console(QStringLiteral("✅ Generated title: ") + title);
            return title;
        },
        &OpenAIError::fileError);
}
