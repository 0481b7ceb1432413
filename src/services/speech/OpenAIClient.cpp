/*
 * Fronts the chat and speech services: speech requests go to OpenAISpeech, chat requests are
 * posted through the shared request object to the chat completions path and their reply decoded,
 * and the prompt builders (summary, question, podcast script and metadata, audio title) shape
 * messages for that path. Summary, script, metadata and title requests are keyed by a SHA-256
 * digest of their parts and looked up in m_keptTexts or m_keptMetadata, so a repeated request
 * reuses the earlier answer. Answers meant to be spoken go through chatToSpeak, which first looks
 * for storage room for their text and only then sends the chat request. The members are built in
 * the order key, requests, speech, each from the one before.
 */
#include "services/speech/OpenAIClient.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/ServiceRequest.h"
#include "core/Sha256.h"
#include "core/Singletons.h"
#include "services/speech/TextChunker.h"

#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QtConcurrent>

#include <algorithm>

namespace {

// Passed to ServiceRequest as the largest reply body accepted from the chat service: 8 × 1024 ×
// 1024 = 8,388,608 bytes.
constexpr qint64 maxChatBytes = 8LL * 1024 * 1024;
// About as many characters as a token of the chat model's answer holds.
constexpr qsizetype charactersPerToken = 4;
// One chat message object in the form the request's messages array takes.
QJsonObject message(const QString& role, const QString& content) {
    return {{"role", role}, {"content", content}};
}

// The system-style instructions placed at the head of a podcast script prompt, one per podcast
// type.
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
    // Reached only for a value outside the listed cases; the script prompt then starts directly
    // with its target duration.
    return {};
}

} // namespace

// --- SummaryLength and ChatCompletionResponse ---

QString lengthHint(SummaryLength length) {
    // Appended to the summary's system prompt after "Target length: " and also used in the
    // summary's cache key.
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
    // 200 tokens per step of the enum's underlying value plus one: a value of 0 gives 200, a value
    // of 2 gives 600.
    return 200 * (static_cast<int>(length) + 1);
}

QJsonObject ChatCompletionResponse::toJson() const {
    QJsonArray array;
    for (const Choice& choice : choices) {
        // Only each choice's message content is written, so fromJson on this output gives the same
        // choices back.
        array.append(QJsonObject{{"message", QJsonObject{{"content", choice.message.content}}}});
    }
    return {{"choices", array}};
}

std::optional<ChatCompletionResponse> ChatCompletionResponse::fromJson(const QJsonObject& object,
                                                                       QString* error) {
    // error may be null; then the empty result alone reports the failure.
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
        // Reading from a value that is not an object yields an undefined value instead of failing,
        // so the single check below catches a non-object choice, a missing message and non-string
        // content alike.
        const QJsonValue message = choice.toObject().value("message");
        const QJsonValue content = message.toObject().value("content");
        if (!choice.isObject() || !message.isObject() || !content.isString()) {
            return fail(QStringLiteral("a choice has no message content"));
        }
        // An empty choices list is accepted here; chat turns it into OpenAIError::noResponse.
        response.choices.append(Choice{Message{content.toString()}});
    }
    return response;
}

// --- OpenAIClient ---

namespace {

// The digest of a request's parts, to know it again.
QString keyOf(const QStringList& parts) {
    // The parts are serialized as a JSON array before hashing, so ["a", "bc"] and ["ab", "c"] give
    // different keys where plain concatenation would not.
    return Sha256::hex(QJsonDocument(QJsonArray::fromStringList(parts)).toJson());
}

void tellKept() {
    Log::info(Log::Area::speech,
              QStringLiteral("ℹ️ The same request was made already - using its answer"));
}

} // namespace

// Both specialisations write the same log line when a repeated request reuses a kept answer.
template <> void OpenAIClient::Kept<QString>::told() {
    tellKept();
}

template <> void OpenAIClient::Kept<PodcastMetadata>::told() {
    tellKept();
}

OpenAIClient& OpenAIClient::shared() {
    return Singletons::get<OpenAIClient>();
}

// Uses the process-wide key; m_ownKey stays empty.
OpenAIClient::OpenAIClient()
    : m_key(OpenAIKey::shared())
    , m_requests(m_key)
    , m_speech(m_requests) {}

// m_key binds to the key just created in m_ownKey from the given keychain lookup, so this client
// owns its key for its whole lifetime.
OpenAIClient::OpenAIClient(KeychainLookup keychain)
    : m_ownKey(std::make_unique<OpenAIKey>(std::move(keychain)))
    , m_key(*m_ownKey)
    , m_requests(m_key)
    , m_speech(m_requests) {}

OpenAIClient::~OpenAIClient() = default;

// Forwards to the free function from TextChunker.
QStringList OpenAIClient::splitTextIntoChunks(const QString& text, qsizetype maxSize) {
    return ::splitTextIntoChunks(text, maxSize);
}

// --- Speech ---

QFuture<QUrl> OpenAIClient::generateSpeech(const QString& text, TTSVoice voice, double speed) {
    // Default speech options, and only the audio future of the returned job is kept.
    return speak(text, voice, speed, {}).audio();
}

SpeechJob OpenAIClient::speak(const QString& text, TTSVoice voice, double speed,
                              OpenAISpeech::Options options) {
    return m_speech.speak(text, voice, speed, std::move(options));
}

// --- Chat ---

QFuture<QString> OpenAIClient::chat(const QJsonArray& messages, double temperature, int maxTokens,
                                    bool jsonResponse, QObject* scope) {
    // The model name is fixed here; temperature and token budget come from each caller.
    QJsonObject body{
        {"model", "gpt-4o-mini"},
        {"messages", messages},
        {"temperature", temperature},
        {"max_tokens", maxTokens},
    };
    // JSON mode is requested only when jsonResponse is set; askPodcastMetadata is the one caller
    // here that sets it.
    if (jsonResponse) {
        body.insert("response_format", QJsonObject{{"type", "json_object"}});
    }
    ServiceRequest::Options options;
    options.serviceName = QStringLiteral("chat service");
    options.maxBodyBytes = maxChatBytes;
    return relayAs<OpenAIError, QString>(
        m_requests.post(QStringLiteral("/chat/completions"), body, false, options, scope), this,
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
            // A well-formed reply with no choices is reported as noResponse, apart from malformed
            // data.
            if (response->choices.isEmpty()) {
                throw OpenAIError::noResponse();
            }
            // Only the first choice is used; any further choices are dropped.
            return response->choices.first().message.content;
        },
        &OpenAIError::fileError);
}

QFuture<QString> OpenAIClient::chatToSpeak(const QJsonArray& messages, double temperature,
                                           int maxTokens, QObject* scope) {
    // The spoken answer can be up to this many characters: a budget of 200 tokens asks for room
    // for 800 characters.
    const qsizetype characters = qsizetype(maxTokens) * charactersPerToken;
    return chainAs<OpenAIError, QString>(
        QtConcurrent::run([characters] { return OpenAISpeech::placeFor(characters); }), this,
        [this, messages, temperature, maxTokens, characters, given = scope != nullptr,
         scope = QPointer<QObject>(scope)](const AppPaths::Room& room) {
            // An empty path means no place was found for that many characters, and the request
            // fails before anything is sent.
            if (room.path.isEmpty()) {
                return failedFuture<QString>(OpenAISpeech::noRoom(room, characters));
            }
            if (given && !scope) {
                // Every caller went while the room was looked for.
                return failedFuture<QString>(
                    OpenAIError::networkError(QStringLiteral("Operation canceled")));
            }
            // scope.data() is the original scope, or null when none was given.
            return chat(messages, temperature, maxTokens, false, scope.data());
        },
        &OpenAIError::fileError);
}

// --- Chat prompts ---

QFuture<QString> OpenAIClient::summarize(const QString& text, SummaryLength targetLength,
                                         QObject* caller) {
    // Ends with "Target length: " so the length hint appended below completes the sentence.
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
    // The key holds the length hint and the full text, so the same text summarized at two lengths
    // gives two separate kept answers.
    return m_keptTexts.get(this, keyOf({QStringLiteral("summary"), lengthHint(targetLength), text}),
                           caller, [&](QObject* scope) {
                               // A low temperature of 0.3 and a token budget scaled by the target
                               // length.
                               return chatToSpeak(
                                   {message("system", system + lengthHint(targetLength)),
                                    message("user", user + text)},
                                   0.3, maxTokens(targetLength), scope);
                           });
}

QFuture<QString> OpenAIClient::answerQuestion(const QString& question, const QString& context,
                                              const QList<AIMessage>& conversationHistory) {
    // Only the first 3000 graphemes of the context reach the prompt, whatever its length.
    const QString system =
        QStringLiteral("You are a helpful learning assistant. The user is listening to audio "
                       "narration of the following content:\n\n---\n") +
        Graphemes::prefix(context, 3000) +
        QStringLiteral("\n---\n\nAnswer their question clearly and concisely, referencing the "
                       "content they're listening to. Keep your answer under 60 seconds when "
                       "spoken (about 150 words). Focus on helping them understand the material.");
    QJsonArray messages{message("system", system)};
    // Keeps at most the last six history messages: with ten, mid(4) keeps the messages at indexes
    // 4 to 9; with fewer than six, the max clamps the start to 0 and all are kept.
    for (const AIMessage& past :
         conversationHistory.mid(std::max<qsizetype>(0, conversationHistory.size() - 6))) {
        messages.append(message(rawValue(past.role), past.content));
    }
    messages.append(message("user", question));
    // No scope and no cache lookup: every question is sent, with room looked for 800 characters.
    return chatToSpeak(messages, 0.7, 200);
}

QFuture<QString> OpenAIClient::generatePodcastScript(const QString& text, PodcastType podcastType,
                                                     QObject* caller) {
    Log::info(Log::Area::speech,
              QStringLiteral("📝 Generating podcast script for type: ") + rawValue(podcastType));
    // Only spaces separate words here; tabs and line breaks do not.
    const qint64 wordCount = text.split(u' ', Qt::SkipEmptyParts).size();
    // The prompt is built before the cache lookup, even when a kept script is reused and the
    // prompt goes unsent.
    const QString prompt =
        stylePrompt(podcastType) + QStringLiteral("\n\nTarget Duration: ") +
        estimateDuration(podcastType, wordCount) + QStringLiteral("\nSource Word Count: ") +
        QString::number(wordCount) +
        QStringLiteral(" words\n\nPlease create an engaging podcast script based on this "
                       "content:\n\n---\n") +
        text +
        QStringLiteral("\n---\n\nRemember:\n- Make it conversational and engaging for audio\n- "
                       "Maintain the key information and insights\n- Length should match the "
                       "target duration\n- Write ONLY the script content (no stage directions or "
                       "meta-commentary)");
    return relayAs<OpenAIError, QString>(
        m_keptTexts.get(this, keyOf({QStringLiteral("script"), rawValue(podcastType), text}),
                        caller,
                        [&](QObject* scope) {
                            // 4000 tokens ask chatToSpeak for room for 16,000 characters.
                            return chatToSpeak({message("user", prompt)}, 0.8, 4000, scope);
                        }),
        this,
        [](const QString& script) {
            Log::info(Log::Area::speech, QStringLiteral("✅ Podcast script generated (") +
                                             QString::number(Graphemes::count(script)) +
                                             QStringLiteral(" characters)"));
            return script;
        },
        &OpenAIError::fileError);
}

QFuture<PodcastMetadata> OpenAIClient::generatePodcastMetadata(const QString& script,
                                                               const QString& sourceText,
                                                               QObject* caller) {
    // The metadata depends on the script alone, which is also all its cache key holds.
    Q_UNUSED(sourceText);
    Log::info(Log::Area::speech, QStringLiteral("📋 Generating podcast metadata"));
    return m_keptMetadata.get(this, keyOf({QStringLiteral("metadata"), script}), caller,
                              [&](QObject* scope) { return askPodcastMetadata(script, scope); });
}

// Sent with JSON mode on, and without the room check, since the answer is not spoken.
QFuture<PodcastMetadata> OpenAIClient::askPodcastMetadata(const QString& script, QObject* scope) {
    const QString prompt =
        QStringLiteral("Based on this podcast script and source material, generate a compelling "
                       "title and summary.\n\nPodcast Script Preview:\n") +
        Graphemes::prefix(script, 1000) +
        QStringLiteral("...\n\nGenerate:\n1. A compelling, descriptive title (max 60 "
                       "characters)\n2. A concise 2-sentence summary of what this podcast "
                       "covers\n\nReturn ONLY valid JSON in this exact format:\n{\"title\": \"Your "
                       "Title Here\", \"summary\": \"Your summary here.\"}");
    return relayAs<OpenAIError, PodcastMetadata>(
        chat({message("user", prompt)}, 0.7, 200, true, scope), this,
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
            // Every value in the object must be text, not only the title and summary: {"title":
            // "A", "summary": "B", "n": 1} is rejected.
            const bool allStrings = std::all_of(object.constBegin(), object.constEnd(),
                                                [](const QJsonValue& v) { return v.isString(); });
            if (!allStrings) {
                throw OpenAIError::decodingError(
                    QStringLiteral("The podcast's details hold a value that is not text."));
            }
            PodcastMetadata metadata{object.value("title").toString(),
                                     object.value("summary").toString()};
            Log::info(Log::Area::speech,
                      QStringLiteral("✅ Podcast metadata generated (a title of ") +
                          QString::number(Graphemes::count(metadata.title)) +
                          QStringLiteral(" characters)"));
            return metadata;
        },
        &OpenAIError::fileError);
}

// Up to five words, split on whitespace and stripped to letters, digits and combining marks; words
// left empty are skipped and do not count. Example: "Hello, world! 42 — ok" gives
// "Hello-world-42-ok", and empty or punctuation-only text gives "Audio".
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
        // Tested after each append, so the loop stops at exactly five kept words.
        if (words.size() == 5) {
            break;
        }
    }
    return words.isEmpty() ? QStringLiteral("Audio") : words.join(u'-');
}

QFuture<QString> OpenAIClient::generateAudioTitle(const QString& context, QObject* caller) {
    Log::debug(Log::Area::speech, QStringLiteral("🏷️ Generating audio title from context"));
    const QString prompt =
        QStringLiteral("Based on this text content, generate a concise, descriptive filename "
                       "(3-5 words max, no special characters).\nMake it clear what the audio is "
                       "about.\n\nContent:\n") +
        Graphemes::prefix(context, 500) +
        QStringLiteral("...\n\nReturn ONLY the title text, nothing else. Use hyphens instead of "
                       "spaces.\nExample: Market-Analysis-Report or Product-Launch-Summary");
    // The key is the whole prompt, which holds only the first 500 graphemes of context, so texts
    // sharing that prefix share one kept title.
    return relayAs<OpenAIError, QString>(
        m_keptTexts.get(
            this, keyOf({QStringLiteral("title"), prompt}), caller,
            [&](QObject* scope) { return chat({message("user", prompt)}, 0.5, 20, false, scope); }),
        this,
        [](const QString& content) {
            // Only trimmed; the answer is otherwise used as returned, without checking it against
            // the requested word count or characters.
            const QString title = content.trimmed();
            Log::info(Log::Area::speech, QStringLiteral("✅ Generated title (") +
                                             QString::number(Graphemes::count(title)) +
                                             QStringLiteral(" characters)"));
            return title;
        },
        &OpenAIError::fileError);
}
