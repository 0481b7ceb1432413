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
    // anew. `caller`: whom the answer is for; once every caller that asked
    // has gone (each gave one), a request that has not left this computer is
    // withdrawn and forgotten, and the next caller asks anew.
    QFuture<QString> summarize(const QString& text, SummaryLength targetLength,
                               QObject* caller = nullptr);
    QFuture<QString> answerQuestion(const QString& question, const QString& context,
                                    const QList<AIMessage>& conversationHistory);
    QFuture<QString> generatePodcastScript(const QString& text, PodcastType podcastType,
                                           QObject* caller = nullptr);
    // The source text is accepted but not sent.
    QFuture<PodcastMetadata> generatePodcastMetadata(const QString& script,
                                                     const QString& sourceText,
                                                     QObject* caller = nullptr);
    QFuture<QString> generateAudioTitle(const QString& context, QObject* caller = nullptr);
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

    QFuture<PodcastMetadata> askPodcastMetadata(const QString& script, QObject* scope);
    // The content of the first choice of a chat answer; `scope` as
    // OpenAIRequests::post takes it.
    QFuture<QString> chat(const QJsonArray& messages, double temperature, int maxTokens,
                          bool jsonResponse = false, QObject* scope = nullptr);
    // chat() for an answer that is to be spoken: sent only where Lectoria has
    // room for the speech of the longest answer it may give; else nothing is
    // sent (OpenAISpeech::noRoom). A scope that goes while the room is looked
    // for withdraws it unsent.
    QFuture<QString> chatToSpeak(const QJsonArray& messages, double temperature, int maxTokens,
                                 QObject* scope = nullptr);

    // Answers used again for the same request while the session lasts (see
    // summarize), on their way or in, by the request's digest; the oldest
    // goes past `limit`. A failure is not kept, nor a request withdrawn
    // because every caller went before it left.
    template <typename T> class Kept {
    public:
        QFuture<T> get(QObject* context, const QString& key, QObject* caller,
                       const std::function<QFuture<T>(QObject* scope)>& ask) {
            if (const auto kept = m_answers.constFind(key); kept != m_answers.cend()) {
                told();
                want(context, *kept, caller);
                return (*kept)->answer;
            }
            auto entry = std::make_shared<Entry>();
            entry->key = key;
            entry->scope = std::make_unique<RequestScope>();
            entry->answer = ask(entry->scope.get());
            m_answers.insert(key, entry);
            m_order.append(key);
            if (m_order.size() > limit) {
                m_answers.remove(m_order.takeFirst());
            }
            want(context, entry, caller);
            whenFinished(
                entry->answer, context, [entry](const T&) { entry->scope.reset(); },
                [this, entry](const QString&) {
                    entry->scope.reset();
                    forget(entry);
                });
            return entry->answer;
        }

    private:
        struct Entry {
            QString key;
            QFuture<T> answer;
            std::unique_ptr<RequestScope> scope; // while the answer is on its way
            int callers = 0;                     // callers that gave one, still there
            bool always = false;                 // a caller gave none
        };
        using EntryPtr = std::shared_ptr<Entry>;

        void want(QObject* context, const EntryPtr& entry, QObject* caller) {
            if (!caller) {
                entry->always = true;
                return;
            }
            ++entry->callers;
            QObject::connect(caller, &QObject::destroyed, context,
                             [this, weak = std::weak_ptr<Entry>(entry)] {
                                 const EntryPtr gone = weak.lock();
                                 if (gone && --gone->callers == 0 && !gone->always && gone->scope &&
                                     !gone->scope->hasLeft()) {
                                     forget(gone);
                                     gone->scope.reset();
                                 }
                             });
        }
        void forget(const EntryPtr& entry) {
            if (m_answers.value(entry->key) == entry) {
                m_answers.remove(entry->key);
                m_order.removeOne(entry->key);
            }
        }

        static constexpr qsizetype limit = 64;
        static void told();
        QHash<QString, EntryPtr> m_answers;
        QStringList m_order;
    };

    std::unique_ptr<OpenAIKey> m_ownKey;
    OpenAIKey& m_key;
    OpenAIRequests m_requests;
    OpenAISpeech m_speech;
    Kept<QString> m_keptTexts; // summaries and scripts
    Kept<PodcastMetadata> m_keptMetadata;
};
