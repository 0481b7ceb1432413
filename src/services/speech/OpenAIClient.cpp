#include "services/speech/OpenAIClient.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/OrderedJobs.h"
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
#include <QPointer>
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
            "No OpenAI API key is set. Store the key in your keyring with: secret-tool store "
            "--label=\"Lectoria OpenAI key\" service com.lectoria.app account openai_api_key "
            "(it is used from the next read on), or start Lectoria with the environment "
            "variable OPENAI_API_KEY set, or set \"openai_api_key\" in "
            "~/.config/Lectoria/Lectoria.conf while Lectoria is not running.");
    }
    if (kind() == Kind::keyringLocked) {
        return QStringLiteral(
            "The keyring that holds the OpenAI API key is locked. Unlock it when the desktop "
            "asks for its password, or with your keyring manager, then try again.");
    }
    return kind() == Kind::noSpeakableText ? QStringLiteral("No speakable text") : message();
}

QString OpenAIError::advice() const {
    switch (kind()) {
    case Kind::networkError:
        if (number() != 0) {
            return QStringLiteral("Check that the service at the address in OPENAI_BASE_URL is "
                                  "running, then try again.");
        }
        return QStringLiteral("Check that this computer is connected to the internet, then try "
                              "again.");
    case Kind::timedOut:
        return QStringLiteral("Try again in a few minutes, or with a shorter text.");
    case Kind::tooLarge:
        return QStringLiteral("Try a shorter text.");
    case Kind::redirected:
        return QStringLiteral("Lectoria sends requests only to the address it was given. If "
                              "the service has moved, set its new address in OPENAI_BASE_URL.");
    case Kind::apiError: {
        const int status = statusCode();
        if (status == 401) {
            return QStringLiteral(
                "The OpenAI API key was refused. Check the key in the OPENAI_API_KEY environment "
                "variable or in your keyring (service com.lectoria.app, account openai_api_key).");
        }
        if (status == 403) {
            return QStringLiteral("The service refused the request; its message above says why.");
        }
        if (status == 408) {
            return QStringLiteral("The service did not answer in time. Try again in a few "
                                  "minutes, or with a shorter text.");
        }
        if (status == 413) {
            return QStringLiteral("The request was too large for the service. Try a shorter "
                                  "text.");
        }
        if (status == 429) {
            return QStringLiteral("The OpenAI account has reached its rate limit or used up its "
                                  "quota. Wait a minute and try again, or check the account's "
                                  "plan and billing.");
        }
        if (status >= 500) {
            return QStringLiteral("The service failed. Try again in a few minutes.");
        }
        return {};
    }
    default:
        return {};
    }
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
    QList<QFuture<void>> settled; // each chunk's end, once started
    QList<QByteArray> audio;      // the chunks handed on so far, in order
    // The parent of the run's open requests, gone once the run has ended.
    std::unique_ptr<QObject> requests;
    QPromise<QUrl> promise;
    bool cancelReported = false;

    bool cancelled() {
        if (!promise.isCanceled()) {
            return false;
        }
        if (!std::exchange(cancelReported, true)) {
            Log::console(QStringLiteral("🛑 Speech generation cancelled"));
            requests.reset();
            settled.clear();
            promise.finish();
        }
        return true;
    }
};

OpenAIClient& OpenAIClient::shared() {
    return Singletons::get<OpenAIClient>();
}

OpenAIClient::OpenAIClient()
    : OpenAIClient([](const QString& account, bool unlock) {
        return KeychainService().read(account, unlock);
    }) {}

OpenAIClient::OpenAIClient(KeychainLookup keychain)
    : m_keychain(std::move(keychain)) {
    m_keyLimit.setSingleShot(true);
    connect(&m_keyLimit, &QTimer::timeout, this, [this] {
        Log::console(QStringLiteral("⚠️ The keyring did not answer in time"));
        settleKey(m_keyLookups, std::nullopt);
    });
    lookUpKey(false);
}

void OpenAIClient::lookUpKey(bool unlock) {
    m_keyKnown = false;
    m_lookupUnlocks = unlock;
    const quint64 lookup = ++m_keyLookups;
    const QString environment = qEnvironmentVariable("OPENAI_API_KEY");
    if (!environment.isEmpty()) {
        m_apiKey = environment;
        m_keyringLocked = false;
        m_keyKnown = true;
        Log::console(QStringLiteral("✅ Loaded OpenAI API key from environment variable"));
        return;
    }
    // The keyring may be slow, or locked and asking for a password: it is
    // asked on a worker, and one that takes too long counts as holding no
    // key. Requests made meanwhile wait for the answer.
    const QString account = QStringLiteral("openai_api_key");
    auto read = QtConcurrent::run(
        [keychain = m_keychain, account, unlock] { return keychain(account, unlock); });
    m_keyLimit.start(unlock ? unlockLimitMs : keyLookupLimitMs);
    whenFinished(
        read, this, [this, lookup](const KeychainRead& stored) { settleKey(lookup, stored); },
        [this, lookup](const QString&) { settleKey(lookup, std::nullopt); });
}

void OpenAIClient::settleKey(quint64 lookup, const std::optional<KeychainRead>& keychainEntry) {
    if (lookup != m_keyLookups || m_keyKnown) {
        return;
    }
    m_keyLimit.stop();
    m_keyKnown = true;
    m_keyringLocked = false;
    m_apiKey.clear();
    const QString account = QStringLiteral("openai_api_key");
    if (keychainEntry && keychainEntry->isFound()) {
        // A Keychain entry counts even when empty.
        m_apiKey = keychainEntry->value;
        Log::console(QStringLiteral("✅ Loaded OpenAI API key from Keychain"));
    } else if (const auto defaults = UserDefaults::standard().string(account);
               defaults && !defaults->isEmpty()) {
        m_apiKey = *defaults;
        Log::console(QStringLiteral("✅ Loaded OpenAI API key from UserDefaults"));
    } else if (keychainEntry && keychainEntry->isLocked()) {
        m_keyringLocked = true;
        Log::console(QStringLiteral("🔒 The keyring is locked: the OpenAI API key cannot be read"));
    } else {
        Log::console(
            QStringLiteral("⚠️ No OpenAI API key found - please configure in settings"));
    }
    for (const auto& send : std::exchange(m_waitingForKey, {})) {
        send();
    }
}

void OpenAIClient::whenKeyLooked(std::function<void()> then) {
    if (m_keyKnown && !m_apiKey.isEmpty()) {
        then();
        return;
    }
    if (!m_keyKnown && !m_lookupUnlocks) {
        // The lookup under way asks no locked keyring to unlock; a request
        // that needs the key does.
        m_waitingForKey.append([this, then = std::move(then)]() mutable {
            if (m_apiKey.isEmpty() && m_keyringLocked) {
                whenKeyLooked(std::move(then));
            } else {
                then();
            }
        });
        return;
    }
    m_waitingForKey.append(std::move(then));
    if (m_keyKnown) {
        // None held: the key may have been stored, or the keyring unlocked,
        // since the last look.
        lookUpKey(true);
    }
}

OpenAIClient::~OpenAIClient() = default;

QFuture<bool> OpenAIClient::hasAPIKey() {
    if (m_keyKnown && !m_apiKey.isEmpty()) {
        return readyFuture(true);
    }
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    whenKeyLooked([this, promise] {
        promise->addResult(!m_apiKey.isEmpty());
        promise->finish();
    });
    return promise->future();
}

QFuture<bool> OpenAIClient::keyHeld() {
    if (m_keyKnown) {
        return readyFuture(!m_apiKey.isEmpty());
    }
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    m_waitingForKey.append([this, promise] {
        promise->addResult(!m_apiKey.isEmpty());
        promise->finish();
    });
    return promise->future();
}

QFuture<QString> OpenAIClient::apiKey() {
    auto promise = std::make_shared<QPromise<QString>>();
    promise->start();
    whenKeyLooked([this, promise] {
        if (m_apiKey.isEmpty()) {
            promise->setException(missingKeyError());
        } else {
            promise->addResult(m_apiKey);
        }
        promise->finish();
    });
    return promise->future();
}

OpenAIError OpenAIClient::missingKeyError() const {
    return m_keyringLocked ? OpenAIError::keyringLocked() : OpenAIError::missingAPIKey();
}

QString OpenAIClient::baseURL() {
    const QString configured = qEnvironmentVariable("OPENAI_BASE_URL");
    return configured.isEmpty() ? defaultBaseURL : configured;
}

void OpenAIClient::warmUp() {
    const QUrl url(baseURL());
    if (url.host().isEmpty()) {
        return;
    }
    if (url.scheme() == QLatin1String("https")) {
        m_network.connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)));
    } else if (url.scheme() == QLatin1String("http")) {
        m_network.connectToHost(url.host(), static_cast<quint16>(url.port(80)));
    }
}

QStringList OpenAIClient::splitTextIntoChunks(const QString& text, qsizetype maxSize) {
    return ::splitTextIntoChunks(text, maxSize);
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
        const qsizetype length = speechLength(text);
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
                speakChunks(run);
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
            run->requests = std::make_unique<QObject>();
            Log::console(QStringLiteral("💾 Cache MISS for single chunk - generating new audio"));
            await(
                generateSpeechChunk(run->text, run->voice, run->speed, run->requests.get()),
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

void OpenAIClient::speakChunks(const std::shared_ptr<SpeechRun>& run) {
    run->requests = std::make_unique<QObject>();
    run->settled.resize(run->chunks.size());
    showProgress(run, 0);
    OrderedJobs<QByteArray, OpenAIError>::run(
        run->chunks.size(), maxChunksInFlight, this,
        {
            .start = [this, run](qsizetype index) { return chunkAudio(run, index); },
            .deliver =
                [this, run](qsizetype index, const QByteArray& audio) {
                    run->audio.append(audio);
                    // A chunk counts once it and all before it are done.
                    if (index + 1 < run->chunks.size()) {
                        showProgress(run, index + 1);
                    }
                },
            .finished = [this, run] { joinChunks(run); },
            .failed = [this, run](const OpenAIError& error) { failSpeech(run, error); },
            // Destroying the scope aborts the requests still open.
            .cancel = [run] { run->requests.reset(); },
            .discard = {},
            .unexpected = &OpenAIError::fileError,
        });
}

void OpenAIClient::showProgress(const std::shared_ptr<SpeechRun>& run, qsizetype index) {
    const qsizetype count = run->chunks.size();
    const double progress = 0.5 + 0.4 * static_cast<double>(index) / static_cast<double>(count);
    const QString message = QStringLiteral("Generating audio (") + number(index + 1) + u'/' +
                            number(count) + QStringLiteral(" chunks)...");
    // Set at once, not posted: the joined result that follows the last
    // chunk may be delivered in the same turn, and the progress of every
    // chunk must show before it plays.
    AppState::shared().setProcessingProgress(progress);
    AppState::shared().setProcessingMessage(message);
}

QFuture<QByteArray> OpenAIClient::chunkAudio(const std::shared_ptr<SpeechRun>& run,
                                             qsizetype index) {
    // A future takes one continuation: the audio's is the relay below, the
    // result's the scheduler's, and `settled` that of the next equal chunk.
    auto audio = std::make_shared<QPromise<QByteArray>>();
    auto result = std::make_shared<QPromise<QByteArray>>();
    auto settled = std::make_shared<QPromise<void>>();
    for (const auto& promise : {audio, result}) {
        promise->start();
    }
    settled->start();
    run->settled[index] = settled->future();
    await(
        audio->future(),
        [result, settled](const QByteArray& bytes) {
            settled->finish();
            result->addResult(bytes);
            result->finish();
        },
        [result, settled](const OpenAIError& error) {
            settled->finish();
            result->setException(error);
            result->finish();
        });

    Log::console(QStringLiteral("🎙️ Generating audio for chunk ") + number(index + 1) + u'/' +
                 number(run->chunks.size()) + QStringLiteral("..."));
    // A chunk equal to an earlier one is looked up once the nearest such
    // chunk is done, and so cached: it costs no second request.
    const qsizetype earlier =
        index > 0 ? run->chunks.lastIndexOf(run->chunks.at(index), index - 1) : -1;
    if (earlier >= 0) {
        whenFinished(
            run->settled.at(earlier), this,
            [this, run, index, audio] { lookUpChunk(run, index, audio); },
            [this, run, index, audio](const QString&) { lookUpChunk(run, index, audio); });
    } else {
        lookUpChunk(run, index, audio);
    }
    return result->future();
}

void OpenAIClient::lookUpChunk(const std::shared_ptr<SpeechRun>& run, qsizetype index,
                               const std::shared_ptr<QPromise<QByteArray>>& promise) {
    const QString position = number(index + 1) + u'/' + number(run->chunks.size());
    const QString chunk = run->chunks.at(index);
    const QString voice = rawValue(run->voice);
    // Only the run's first failure is reported; a chunk stopped by it just ends.
    const OpenAIError stopped = OpenAIError::networkError(QStringLiteral("Operation canceled"));
    auto fail = [promise](const OpenAIError& error) {
        promise->setException(error);
        promise->finish();
    };
    await(
        m_cache.getCachedAudio(chunk, voice, run->speed),
        [=, this](const std::optional<QUrl>& cached) {
            if (cached) {
                Log::console(QStringLiteral("💾 Cache HIT for chunk ") + position);
                readChunk(*cached, false, promise);
                return;
            }
            // Stopped by a failure or by the caller.
            if (run->cancelled() || !run->requests) {
                fail(stopped);
                return;
            }
            Log::console(QStringLiteral("💾 Cache MISS for chunk ") + position +
                         QStringLiteral(" - generating"));
            await(
                generateSpeechChunk(chunk, run->voice, run->speed, run->requests.get()),
                [=, this](const QUrl& file) {
                    if (run->cancelled() || !run->requests) {
                        // Answered after the run failed or was given up: nothing more is kept.
                        (void)QtConcurrent::run(
                            [path = file.toLocalFile()] { QFile::remove(path); });
                        fail(stopped);
                        return;
                    }
                    await(
                        m_cache.cacheAudio(file, chunk, voice, run->speed),
                        [=, this](const std::optional<QUrl>&) {
                            Log::console(QStringLiteral("💾 Cached chunk ") + position);
                            readChunk(file, true, promise);
                        },
                        fail);
                },
                fail);
        },
        fail);
}

void OpenAIClient::readChunk(const QUrl& file, bool generated,
                             const std::shared_ptr<QPromise<QByteArray>>& promise) {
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
        [promise](const QByteArray& audio) {
            promise->addResult(audio);
            promise->finish();
        },
        [promise](const OpenAIError& error) {
            promise->setException(error);
            promise->finish();
        });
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
    run->requests.reset();
    run->settled.clear();
    run->promise.addResult(file);
    run->promise.finish();
}

void OpenAIClient::failSpeech(const std::shared_ptr<SpeechRun>& run, const OpenAIError& error) {
    if (run->cancelled()) {
        return; // the caller gave up: nothing to report
    }
    run->requests.reset();
    run->settled.clear();
    Log::console(QStringLiteral("❌ TTS generation failed: ") + error.description());
    run->promise.setException(error);
    run->promise.finish();
}

QFuture<QUrl> OpenAIClient::generateSpeechChunk(const QString& text, TTSVoice voice, double speed,
                                                QObject* scope) {
    const QString length = number(speechLength(text));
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
        Log::console(QStringLiteral("   - Endpoint: ") + Log::withoutUserInfo(url->toString()));
        Log::console(QStringLiteral("   - Input text length: ") + length +
                     QStringLiteral(" characters"));
        Log::console(QStringLiteral("   - Voice being sent to API: '") + rawValue(voice) + u'\'');
    }
    ServiceRequest::Options options;
    options.serviceName = QStringLiteral("speech service");
    options.expect = ExpectedBody::audio;
    options.maxBodyBytes = m_limits.maxSpeechBytes;
    options.needsKnownEnd = true;
    options.saveTo = newTemporaryAudioPath();
    return chainAs<OpenAIError, QUrl>(
        post(path, body, true, options, scope), this,
        [file = options.saveTo](const ServiceResponse&) {
            // Without its Xing/Info frame, as a joined file is: with it, GStreamer's
            // MP3 parser trims the encoder delay again after every seek and rate
            // change, and the decoder complains of an empty output buffer each time.
            return QtConcurrent::run([file] {
                const QByteArray mp3 = readAudio(file);
                QFile::remove(file);
                return writeTemporaryAudio(Mp3Join::join({mp3}));
            });
        },
        &OpenAIError::fileError);
}

// --- Requests ---

QFuture<ServiceResponse> OpenAIClient::post(const QString& path, const QJsonObject& body,
                                            bool logExchange, ServiceRequest::Options options,
                                            QObject* scope) {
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

    const auto url = endpoint(path);
    if (!url) {
        return fail(OpenAIError::invalidURL());
    }
    if (!m_keyKnown || m_apiKey.isEmpty()) {
        whenKeyLooked([=, this, guard = QPointer<QObject>(scope)] {
            if (scope && !guard) {
                // Given up while the key was looked for: nothing is sent.
                promise->setException(
                    OpenAIError::networkError(QStringLiteral("Operation canceled")));
                promise->finish();
                return;
            }
            if (m_apiKey.isEmpty()) {
                promise->setException(missingKeyError());
                promise->finish();
                return;
            }
            relay(post(path, body, logExchange, options, guard.data()), promise);
        });
        return future;
    }
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", "Bearer " + m_apiKey.toUtf8());
    request.setRawHeader("Content-Type", "application/json");
    options.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    options.idleTimeoutMs = m_limits.idleTimeoutMs;
    options.totalTimeoutMs = m_limits.totalTimeoutMs;
    QFuture<ServiceResponse> exchange = ServiceRequest::send(m_network, request, options);
    if (scope) {
        // Nobody waits for the answer any more: the connection closes now.
        connect(scope, &QObject::destroyed, this, [exchange]() mutable {
            if (!exchange.isFinished()) {
                exchange.cancel();
            }
        });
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
        [promise, local = ServiceRequest::isLocalAddress(*url)](const ServiceRequestError& error) {
            using Kind = ServiceRequestErrorKind;
            switch (error.kind()) {
            case Kind::emptyBody:
            case Kind::unexpectedBody:
            case Kind::unframed:
                promise->setException(OpenAIError::invalidResponse());
                break;
            case Kind::fileError:
                promise->setException(OpenAIError::fileError(error.description()));
                break;
            case Kind::timedOut:
                promise->setException(OpenAIError::timedOut(error.description()));
                break;
            case Kind::tooLarge:
                promise->setException(OpenAIError::tooLarge(error.description()));
                break;
            case Kind::redirected:
                promise->setException(OpenAIError::redirected(error.description()));
                break;
            default:
                promise->setException(OpenAIError::connectionFailed(error.description(), local));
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
            // Says what was wrong with the answer: an empty one was not the
            // trouble.
            const QJsonDocument document = QJsonDocument::fromJson(content.toUtf8());
            if (!document.isObject()) {
                throw OpenAIError::decodingError(
                    QStringLiteral("The podcast's title and summary did not come back as a JSON "
                                   "object."));
            }
            const QJsonObject object = document.object();
            if (!object.contains("title") || !object.contains("summary")) {
                throw OpenAIError::decodingError(QStringLiteral(
                    "The podcast's details came back without a \"title\" or a \"summary\"."));
            }
            const bool allStrings = std::all_of(object.constBegin(), object.constEnd(),
                                                [](const QJsonValue& v) { return v.isString(); });
            if (!allStrings) {
                throw OpenAIError::decodingError(
                    QStringLiteral("The podcast's details hold a value that is not text."));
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
