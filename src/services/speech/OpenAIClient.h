#pragma once

#include "core/Async.h"
#include "core/coding/EnumCases.h"
#include "models/ValueTypes.h"
#include "models/library/PodcastType.h"
#include "services/speech/OpenAIError.h"
#include "services/speech/OpenAIKey.h"
#include "services/speech/OpenAIRequests.h"
#include "services/speech/OpenAISpeech.h"
#include "services/speech/SpeechSynthesizer.h"

#include <QFuture>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <array>
#include <functional>
#include <memory>
#include <optional>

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

// The one client of the OpenAI REST API: the chat prompts, and speech for
// texts of any length through OpenAISpeech. Every request finds its key
// through OpenAIKey and goes through OpenAIRequests. All requests are
// asynchronous; results and failures (OpenAIError) arrive on the GUI thread.
// Nothing is retried. Created, like every QObject it talks to, on the GUI
// thread.
class OpenAIClient : public QObject {
    Q_OBJECT
public:
    using KeychainLookup = OpenAIKey::KeychainLookup;
    using Limits = OpenAIRequests::Limits;

    static constexpr qsizetype maxChunkSize = OpenAISpeech::maxChunkSize;
    static constexpr int maxChunksInFlight = OpenAISpeech::maxChunksInFlight;

    void setLimits(const Limits& limits) { m_requests.setLimits(limits); }

    static OpenAIClient& shared();

    // A client with a key of its own, looked up through `keychain` as it is
    // made, as a test makes one; the shared one uses OpenAIKey::shared().
    explicit OpenAIClient(KeychainLookup keychain);
    ~OpenAIClient() override;

    OpenAIKey& key() { return m_key; }

    // One MP3 file holding the whole text. The file belongs to the caller,
    // who removes it when done with it.
    QFuture<QUrl> generateSpeech(const QString& text, TTSVoice voice, double speed);
    // The same, for a caller that shows the chunk progress, may stop the
    // speech, or plays the cache's own file.
    SpeechJob speak(const QString& text, TTSVoice voice, double speed,
                    OpenAISpeech::Options options);

    // The summary, the podcast script, the podcast's metadata and a text's
    // title are paid for once in a session: asked for again in the same way (the same request),
    // the answer on its way or already in is used instead of a new request,
    // also when whoever asked first has gone. A failed request is asked
    // anew.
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
    static QString baseURL() { return OpenAIRequests::baseURL(); }

    // Opens a connection to the service ahead of the first request (with
    // its TLS handshake for https); sends nothing.
    void warmUp() { m_requests.warmUp(); }

private:
    friend class Singletons;
    // With the process's key (OpenAIKey::shared()).
    OpenAIClient();

    QFuture<PodcastMetadata> askPodcastMetadata(const QString& script);
    // The content of the first choice of a chat answer.
    QFuture<QString> chat(const QJsonArray& messages, double temperature, int maxTokens,
                          bool jsonResponse = false);
    // chat() for an answer that is to be spoken: sent only where Lectoria has
    // room for the speech of the longest answer it may give; else nothing is
    // sent (OpenAISpeech::noRoom).
    QFuture<QString> chatToSpeak(const QJsonArray& messages, double temperature, int maxTokens);

    // Answers used again for the same request while the session lasts (see
    // summarize), on their way or in, by the request's digest; the oldest
    // goes past `limit`. A failure is not kept.
    template <typename T> class Kept {
    public:
        QFuture<T> get(QObject* context, const QString& key,
                       const std::function<QFuture<T>()>& ask) {
            if (const auto kept = m_answers.constFind(key); kept != m_answers.cend()) {
                told();
                return *kept;
            }
            const QFuture<T> answer = ask();
            m_answers.insert(key, answer);
            m_order.append(key);
            if (m_order.size() > limit) {
                m_answers.remove(m_order.takeFirst());
            }
            whenFinished(
                answer, context, [](const T&) {},
                [this, key](const QString&) {
                    m_answers.remove(key);
                    m_order.removeOne(key);
                });
            return answer;
        }

    private:
        static constexpr qsizetype limit = 64;
        static void told();
        QHash<QString, QFuture<T>> m_answers;
        QStringList m_order;
    };

    std::unique_ptr<OpenAIKey> m_ownKey;
    OpenAIKey& m_key;
    OpenAIRequests m_requests;
    OpenAISpeech m_speech;
    Kept<QString> m_keptTexts; // summaries and scripts
    Kept<PodcastMetadata> m_keptMetadata;
};
