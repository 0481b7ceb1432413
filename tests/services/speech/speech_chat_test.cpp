/*
 * Checks that the chat-completion calls of OpenAIClient send exactly the expected JSON bodies to a
 * fake HTTP server, and that they read or reject the answers correctly. Each ChatTest points the
 * client at the fake server through environment variables. A test then registers a canned or
 * computed response on the chat path, calls a client method, and compares the last recorded body
 * with one built from the prompt constants and the message and body helpers. Further tests check
 * console log lines and the error kind for each unreadable answer. Another checks that a queued
 * request whose QObject callers were all destroyed is withdrawn, while a shared or already-sent
 * request is reused.
 */
#include "services/speech/OpenAIClient.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

namespace {

using speech::errorOf;
using speech::resultOf;

// The fake server is mounted at "/v1", so every chat call must arrive at this full path.
const QString chatPath = QStringLiteral("/v1/chat/completions");

// The prompts as the service must receive them.
const QString summarySystem = QStringLiteral(
    "You are creating an AUDIO SUMMARY that will be narrated to a listener. Write in a natural, "
    "conversational speaking voice as if you're explaining the key points to "
    "someone.\n\nGuidelines:\n- Use a friendly, engaging tone suitable for listening\n- Structure "
    "the summary as spoken narration, not written text\n- Include natural transitions between "
    "points (\"First...\", \"Additionally...\", \"Most importantly...\")\n- Avoid bullet points, "
    "lists, or written formatting - speak in complete sentences\n- Make it flow naturally when "
    "read aloud\n- Focus on the most important insights and takeaways\n\nTarget length: ");
// The whole source text follows this prefix uncut; the summary test sends over 20000 characters
// and expects all of them.
const QString summaryUser =
    QStringLiteral("Create an audio summary of this content that I can listen to:\n\n");
// The context, cut to 3000 characters, sits between this head and answerSystemTail in one system
// message.
const QString answerSystemHead =
    QStringLiteral("You are a helpful learning assistant. The user is listening to audio narration "
                   "of the following content:\n\n---\n");
const QString answerSystemTail =
    QStringLiteral("\n---\n\nAnswer their question clearly and concisely, referencing the content "
                   "they're listening to. Keep your answer under 60 seconds when spoken (about 150 "
                   "words). Focus on helping them understand the material.");
// A script prompt is built as style + scriptDuration + duration + scriptWordCount + word count +
// scriptWords + text + scriptTail.
const QString scriptDuration = QStringLiteral("\n\nTarget Duration: ");
const QString scriptWordCount = QStringLiteral("\nSource Word Count: ");
const QString scriptWords = QStringLiteral(
    " words\n\nPlease create an engaging podcast script based on this content:\n\n---\n");
const QString scriptTail = QStringLiteral(
    "\n---\n\nRemember:\n- Make it conversational and engaging for audio\n- Maintain the key "
    "information and insights\n- Length should match the target duration\n- Write ONLY the script "
    "content (no stage directions or meta-commentary)");
// One style preamble per PodcastType; the script test pairs each with its type.
const QString styleEducational = QStringLiteral(
    "You are an expert educational podcast creator. Convert the provided content into an engaging "
    "educational podcast script.\n\nStructure:\n1. Introduction - Hook the listener and preview "
    "key topics\n2. Key Concepts - Explain main ideas clearly with examples\n3. Practical "
    "Applications - How to use this information\n4. Summary - Recap main points and "
    "takeaways\n\nStyle: Clear, friendly, informative. Use analogies and examples. Break down "
    "complex ideas.\nTone: Enthusiastic teacher helping someone learn");
const QString styleFictional = QStringLiteral(
    "You are a creative storyteller. Transform the provided content into an engaging fictional "
    "narrative podcast.\n\nStructure:\n1. Set the scene - Create a compelling scenario\n2. Develop "
    "characters - Make concepts into characters/personas\n3. Build narrative - Weave information "
    "through story\n4. Resolution - Conclude with key insights\n\nStyle: Dramatic, engaging, "
    "creative. Use vivid descriptions and dialogue.\nTone: Storyteller bringing content to life");
const QString styleBusiness =
    QStringLiteral("You are a business strategy consultant creating analysis podcasts. Transform "
                   "the content into professional business insights.\n\nStructure:\n1. Context - "
                   "Market situation and background\n2. Analysis - Deep dive into implications\n3. "
                   "Strategic Insights - What this means for business\n4. Recommendations - "
                   "Actionable next steps\n\nStyle: Professional, analytical, strategic. Use "
                   "business terminology.\nTone: Expert consultant providing valuable insights");
const QString styleConversational = QStringLiteral(
    "You are creating an interview-style podcast with two hosts discussing the content. Make it "
    "feel like a natural conversation.\n\nStructure:\n1. Introduction - Hosts introduce topic "
    "casually\n2. Discussion - Back-and-forth exploring ideas\n3. Questions & Answers - Hosts ask "
    "each other clarifying questions\n4. Wrap-up - Key takeaways from discussion\n\nStyle: "
    "Conversational, friendly, engaging. Natural dialogue between Host A and Host B.\nTone: Two "
    "knowledgeable friends discussing fascinating topic");
const QString styleDeepDive = QStringLiteral(
    "You are an expert researcher creating in-depth analysis podcasts. Provide comprehensive "
    "exploration of the content.\n\nStructure:\n1. Overview - Comprehensive introduction\n2. "
    "Detailed Analysis - Thorough examination of each aspect\n3. Connections - How ideas "
    "interrelate\n4. Implications - Broader significance and impact\n\nStyle: Thorough, academic "
    "yet accessible, comprehensive. Leave no stone unturned.\nTone: Knowledgeable expert providing "
    "deep understanding");
const QString styleQuickSummary =
    QStringLiteral("You are creating a fast-paced summary podcast. Distill the content to its "
                   "essence.\n\nStructure:\n1. Quick intro - What we're covering\n2. Key Points - "
                   "3-5 main ideas (numbered)\n3. Main Takeaways - Bottom line\n4. Quick wrap - "
                   "Final thought\n\nStyle: Concise, efficient, focused. Get to the point "
                   "quickly.\nTone: Energetic narrator delivering essentials");
// Metadata prompt: this head, then at most the first 1000 characters of the script, then
// metadataTail, whose leading "..." is always sent.
const QString metadataHead =
    QStringLiteral("Based on this podcast script and source material, generate a compelling title "
                   "and summary.\n\nPodcast Script Preview:\n");
const QString metadataTail = QStringLiteral(
    "...\n\nGenerate:\n1. A compelling, descriptive title (max 60 characters)\n2. A concise "
    "2-sentence summary of what this podcast covers\n\nReturn ONLY valid JSON in this exact "
    "format:\n{\"title\": \"Your Title Here\", \"summary\": \"Your summary here.\"}");
// Title prompt: this head, then at most the first 500 characters of the text, then titleTail.
const QString titleHead = QStringLiteral(
    "Based on this text content, generate a concise, descriptive filename (3-5 words max, no "
    "special characters).\nMake it clear what the audio is about.\n\nContent:\n");
const QString titleTail =
    QStringLiteral("...\n\nReturn ONLY the title text, nothing else. Use hyphens instead of "
                   "spaces.\nExample: Market-Analysis-Report or Product-Launch-Summary");

// Builds one entry of the "messages" array.
QJsonObject message(const QString& role, const QString& content) {
    return {{"role", role}, {"content", content}};
}

// Builds a full request body with a fixed model. Because QJsonObject equality compares every key,
// a request carrying an extra key such as response_format matches only if the expected body adds
// it too.
QJsonObject body(const QJsonArray& messages, double temperature, int maxTokens) {
    return {{"model", "gpt-4o-mini"},
            {"messages", messages},
            {"temperature", temperature},
            {"max_tokens", maxTokens}};
}

// Wraps content in a minimal 200 completion with a single choice; the client is expected to return
// this content verbatim unless a test says otherwise.
FakeResponse answer(const QString& content) {
    const QJsonObject choice{{"index", 0},
                             {"message", QJsonObject{{"role", "assistant"}, {"content", content}}},
                             {"finish_reason", "stop"}};
    return FakeResponse::json(
        200, QJsonDocument(QJsonObject{{"id", "chatcmpl-1"}, {"choices", QJsonArray{choice}}}));
}

// Each test gets its own fake server and a client built after the environment points at that
// server.
class ChatTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        // The base URL ends in "/v1", so the client's "/chat/completions" requests land on
        // chatPath.
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("OPENAI_API_KEY", "chat-key");
        // The keychain reader always reports no entry, so the key must come from OPENAI_API_KEY;
        // the summary test sees it as "Bearer chat-key".
        client = std::make_unique<OpenAIClient>(
            [](const QString&, bool) { return KeychainRead::absent(); });
    }

    void TearDown() override {
        // The client is destroyed before the base fixture's teardown runs.
        client.reset();
        IsolatedTest::TearDown();
    }

    // Parses the most recently recorded request body as a JSON object.
    QJsonObject lastBody() const {
        EXPECT_FALSE(server.requests().isEmpty());
        return server.requests().last().json().object();
    }

    QJsonArray lastMessages() const { return lastBody().value("messages").toArray(); }

    FakeHttpServer server;
    std::unique_ptr<OpenAIClient> client;
};

// Each summary length maps to its own hint text and max_tokens, always at temperature 0.3.
TEST_F(ChatTest, SummarySendsTheLengthHintAndTokenLimit) {
    struct Case {
        SummaryLength length;
        QString hint;
        int maxTokens;
    };
    const Case cases[] = {
        {SummaryLength::shortLength, "20-25% of original length, 3 key points", 200},
        {SummaryLength::medium, "25-30% of original length, 5 key points", 400},
        {SummaryLength::longLength, "30-40% of original length, 7-10 key points", 600},
    };
    server.on("POST", chatPath, answer("  A summary.\n"));
    // 20000 characters plus a final line show that the summary text is sent without any cut.
    const QString text = QString(20000, u'w') + QStringLiteral("\nend");
    for (const Case& c : cases) {
        // Leading spaces and the trailing newline survive, so summaries are not trimmed.
        EXPECT_EQ(resultOf(client->summarize(text, c.length)), "  A summary.\n");
        EXPECT_EQ(lastBody(), body({message("system", summarySystem + c.hint),
                                    message("user", summaryUser + text)},
                                   0.3, c.maxTokens));
    }
    // Path and headers are checked only on the last request; every case goes through the same
    // call.
    const RecordedRequest request = server.requests().last();
    EXPECT_EQ(request.path, chatPath);
    EXPECT_EQ(request.header("Authorization"), "Bearer chat-key");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The prompts contain newlines, which JSON escapes as \n, so a raw newline byte could only
    // come from indented formatting.
    EXPECT_FALSE(request.body.contains('\n')) << "compact JSON";
}

// Roles cycle user, assistant, system over indices 0 to 9, so the last six (4 to 9) run assistant,
// system, user, assistant, system, user. System entries are kept, and the question comes last as a
// user message, at temperature 0.7 and 200 tokens.
TEST_F(ChatTest, AnswerSendsTheContextAndTheLastSixMessages) {
    server.on("POST", chatPath, answer("Because."));
    QList<AIMessage> history;
    const MessageRole roles[] = {MessageRole::user, MessageRole::assistant, MessageRole::system};
    for (int i = 0; i < 10; ++i) {
        history.append(AIMessage::make(roles[i % 3], QStringLiteral("message %1").arg(i)));
    }
    // 5000 characters of decomposed accents: only the first 3000 are sent.
    const QString accent = QStringLiteral("e\u0301");
    // Each accent is two UTF-16 units, so the 3000 sent are 6000 units; a cut by QString length
    // would keep only 1500 accents.
    const QString context = accent.repeated(5000);

    EXPECT_EQ(resultOf(client->answerQuestion("Why?", context, history)), "Because.");
    const QJsonArray expected{
        message("system", answerSystemHead + accent.repeated(3000) + answerSystemTail),
        message("assistant", "message 4"),
        message("system", "message 5"),
        message("user", "message 6"),
        message("assistant", "message 7"),
        message("system", "message 8"),
        message("user", "message 9"),
        message("user", "Why?")};
    EXPECT_EQ(lastBody(), body(expected, 0.7, 200));

    // With an empty history only the system context and the question are sent.
    EXPECT_EQ(resultOf(client->answerQuestion("And?", "short", {})), "Because.");
    EXPECT_EQ(lastMessages(),
              QJsonArray({message("system", answerSystemHead + "short" + answerSystemTail),
                          message("user", "And?")}));
}

// For 1500 words each podcast type gets its own duration range, written with an en dash, at
// temperature 0.8 and 4000 tokens.
TEST_F(ChatTest, PodcastScriptStatesStyleDurationAndWordCount) {
    struct Case {
        PodcastType type;
        QString style;
        QString duration; // for 1500 words
    };
    const Case cases[] = {
        {PodcastType::educational, styleEducational, "12–15 minutes"},
        {PodcastType::fictional, styleFictional, "13–17 minutes"},
        {PodcastType::business, styleBusiness, "11–14 minutes"},
        {PodcastType::conversational, styleConversational, "14–18 minutes"},
        {PodcastType::deepDive, styleDeepDive, "15–20 minutes"},
        {PodcastType::quickSummary, styleQuickSummary, "3–5 minutes"},
    };
    server.on("POST", chatPath, answer("Welcome to the show."));
    const QString text = QStringLiteral("word ").repeated(1500);
    for (const Case& c : cases) {
        // A fresh capture per case, so each sees only its own three log lines.
        LogCapture log;
        EXPECT_EQ(resultOf(client->generatePodcastScript(text, c.type)), "Welcome to the show.");
        const QString prompt = c.style + scriptDuration + c.duration + scriptWordCount + "1500" +
                               scriptWords + text + scriptTail;
        EXPECT_EQ(lastBody(), body({message("user", prompt)}, 0.8, 4000))
            << rawValue(c.type).toStdString();
        // "Welcome to the show." is 20 characters long, which is the count logged.
        EXPECT_EQ(log.consoleLines(),
                  QStringList({"📝 Generating podcast script for type: " + rawValue(c.type),
                               "📤 Request sent: /chat/completions",
                               "✅ Podcast script generated (20 characters)"}));
    }
}

// Words are counted by splitting on spaces and dropping empty pieces: "  spaced   out  " gives 2,
// and text with only newlines and tabs gives 1. Counts this small give "0–0 minutes", while 300
// words give "2–3 minutes".
TEST_F(ChatTest, PodcastWordsAreSeparatedBySpacesOnly) {
    struct Case {
        QString text;
        QString duration;
        QString count;
    };
    const Case cases[] = {
        {QStringLiteral("word ").repeated(300), "2–3 minutes", "300"},
        {QStringLiteral("  spaced   out  "), "0–0 minutes", "2"},
        {QStringLiteral("one\ntwo\tthree\nfour"), "0–0 minutes", "1"},
        {QString(), "0–0 minutes", "0"},
    };
    server.on("POST", chatPath, answer("Script."));
    for (const Case& c : cases) {
        resultOf(client->generatePodcastScript(c.text, PodcastType::educational));
        // The script prompt is the only message, so it is the first one.
        const QString prompt = lastMessages().first().toObject().value("content").toString();
        EXPECT_TRUE(
            prompt.contains(scriptDuration + c.duration + scriptWordCount + c.count + scriptWords))
            << c.count.toStdString();
    }
}

// Of the 1200-character script only 1000 characters are sent, and the source text never appears.
// The extra "mood" key in the answer is ignored, and "Deep Sea" gives the logged 8 characters.
TEST_F(ChatTest, PodcastMetadataAsksForJsonAndReadsTitleAndSummary) {
    const QString script = QString(1200, u's');
    server.on("POST", chatPath,
              answer(R"({"title": "Deep Sea", "summary": "Fish. More fish.", "mood": "calm"})"));
    LogCapture log;
    const PodcastMetadata metadata =
        resultOf(client->generatePodcastMetadata(script, "source text is not sent"));
    EXPECT_EQ(metadata.title, "Deep Sea");
    EXPECT_EQ(metadata.summary, "Fish. More fish.");
    QJsonObject expected =
        body({message("user", metadataHead + QString(1000, u's') + metadataTail)}, 0.7, 200);
    // Only the metadata call asks for a JSON response format.
    expected.insert("response_format", QJsonObject{{"type", "json_object"}});
    EXPECT_EQ(lastBody(), expected);
    EXPECT_EQ(log.consoleLines(),
              QStringList({"📋 Generating podcast metadata", "📤 Request sent: /chat/completions",
                           "✅ Podcast metadata generated (a title of 8 "
                           "characters)"}));

    // A short script is followed by "..." all the same.
    resultOf(client->generatePodcastMetadata("Short.", ""));
    EXPECT_EQ(lastMessages().first().toObject().value("content").toString(),
              metadataHead + "Short." + metadataTail);

    // An answer that is there but unusable says what is wrong with it.
    const struct {
        const char* content;
        const char* description;
    } unusable[] = {
        {R"({"title": "T", "summary": "S", "minutes": 12})",
         "The podcast's details hold a value that is not text."},
        {R"({"title": "T"})",
         "The podcast's details came back without a \"title\" or a \"summary\"."},
        {R"(["T", "S"])", "The podcast's title and summary did not come back as a JSON object."},
        {"Title: T", "The podcast's title and summary did not come back as a JSON object."},
    };
    for (const auto& u : unusable) {
        server.on("POST", chatPath, answer(QString::fromUtf8(u.content)));
        // A script of its own: the details of one asked for already are used again.
        const auto error =
            errorOf(client->generatePodcastMetadata(script + QString::fromUtf8(u.content), ""));
        ASSERT_TRUE(error) << u.content;
        EXPECT_EQ(error->kind(), OpenAIError::Kind::decodingError) << u.content;
        EXPECT_EQ(error->description(), QString::fromUtf8(u.description));
    }
}

TEST_F(ChatTest, AudioTitleIsTrimmedAndNothingMore) {
    server.on("POST", chatPath, answer("\n  Market-Analysis-Report \r\n"));
    const QString context = QString(800, u'c');
    LogCapture log;
    EXPECT_EQ(resultOf(client->generateAudioTitle(context)), "Market-Analysis-Report");
    EXPECT_EQ(lastBody(),
              body({message("user", titleHead + QString(500, u'c') + titleTail)}, 0.5, 20));
    EXPECT_EQ(log.consoleLines(), QStringList({"🏷️ Generating audio title from context",
                                               "📤 Request sent: /chat/completions",
                                               "✅ Generated title (22 characters)"}));

    // An all-whitespace answer gives an empty title, not an error.
    server.on("POST", chatPath, answer(" \n\t "));
    EXPECT_EQ(resultOf(client->generateAudioTitle("short")), "");
    EXPECT_EQ(lastMessages().first().toObject().value("content").toString(),
              titleHead + "short" + titleTail);
}

// An empty choices array is noResponse. A missing array, null content, a second choice without a
// message and non-JSON text are decodingError, so one bad choice fails the whole answer. A non-2xx
// status is apiError, with the status and body in its description.
TEST_F(ChatTest, AnswersThatCannotBeReadFail) {
    struct Case {
        FakeResponse response;
        OpenAIError::Kind kind;
        QString description; // empty: any text
    };
    const Case cases[] = {
        {FakeResponse::json(200, R"({"choices": []})"), OpenAIError::Kind::noResponse,
         "No response from API"},
        {FakeResponse::json(200, R"({"id": "x"})"), OpenAIError::Kind::decodingError, ""},
        {FakeResponse::json(200, R"({"choices": [{"message": {"content": null}}]})"),
         OpenAIError::Kind::decodingError, ""},
        {FakeResponse::json(200, R"({"choices": [{"message": {"content": "a"}}, {}]})"),
         OpenAIError::Kind::decodingError, ""},
        {FakeResponse::text(200, "<html>"), OpenAIError::Kind::decodingError, ""},
        {FakeResponse::text(429, "slow down"), OpenAIError::Kind::apiError,
         "API Error (429): slow down"},
    };
    for (const Case& c : cases) {
        server.on("POST", chatPath, c.response);
        const auto error = errorOf(client->summarize("text", SummaryLength::medium));
        ASSERT_TRUE(error) << c.response.body.toStdString();
        EXPECT_EQ(error->kind(), c.kind) << c.response.body.toStdString();
        // An empty expected description only requires some non-empty text.
        if (!c.description.isEmpty()) {
            EXPECT_EQ(error->description(), c.description);
        } else {
            EXPECT_FALSE(error->description().isEmpty());
        }
    }
}

// A summary, script, podcast details or title is wanted while one of its
// callers is: once every caller has gone before the request left this
// computer (it waited for a connection), it is withdrawn, never sent, and
// the next caller asks anew. A request wanted still, or already out, is
// sent once and its answer used again.
TEST_F(ChatTest, AChatRequestAllOfWhoseCallersWentBeforeItLeftIsWithdrawn) {
    // When set, the handler holds chat text requests too, so they are out but unanswered.
    bool holdTexts = false;
    // Questions, recognised by their system prompt, are always held. The answer is valid metadata
    // JSON, so one response serves all four kinds.
    server.on("POST", chatPath, [&holdTexts](const RecordedRequest& request) {
        const QJsonArray messages = request.json().object().value("messages").toArray();
        const QString system = messages.first().toObject().value("content").toString();
        FakeResponse response = answer(QStringLiteral("{\"title\": \"T\", \"summary\": \"S\"}"));
        // The questions take every connection until the test lets them go.
        return system.startsWith(answerSystemHead) || holdTexts ? response.held() : response;
    });
    enum class Kind { summary, script, details, title };
    // Each typed future is viewed as QFuture<void> so all four kinds go through one loop; caller
    // is the QObject whose lifetime the request follows.
    const auto ask = [this](Kind kind, const QString& text, QObject* caller) {
        switch (kind) {
        case Kind::summary:
            return QFuture<void>(client->summarize(text, SummaryLength::medium, caller));
        case Kind::script:
            return QFuture<void>(
                client->generatePodcastScript(text, PodcastType::educational, caller));
        case Kind::details:
            return QFuture<void>(client->generatePodcastMetadata(text, QString(), caller));
        case Kind::title:
            return QFuture<void>(client->generateAudioTitle(text, caller));
        }
        return QFuture<void>();
    };
    // Only the first case, a sole caller gone while the request still waited, expects a
    // withdrawal.
    const struct {
        const char* name;
        int callers;     // that give one; the first goes
        bool anyone;     // a caller that gives none
        bool leftBefore; // the request is out when the first goes
        bool withdrawn;
    } cases[] = {
        {"its one caller went", 1, false, false, true},
        {"one of two callers went", 2, false, false, false},
        {"a caller gave none", 1, true, false, false},
        {"its caller went once it was out", 1, false, true, false},
    };
    // Six held questions are taken to fill every connection, leaving the chat request queued.
    const int connections = 6;
    int round = 0;
    for (const auto& c : cases) {
        for (const Kind kind : {Kind::summary, Kind::script, Kind::details, Kind::title}) {
            // The round number makes each text unique, so sent() counts only this iteration and no
            // earlier answer can be reused.
            const QString text = QStringLiteral("Text %1 of a chat request.").arg(++round);
            SCOPED_TRACE(c.name + (" #" + std::to_string(round)));
            // Counts recorded chat POSTs whose body contains this iteration's text.
            const auto sent = [&] {
                const QList<RecordedRequest> all = server.requests("POST", chatPath);
                return std::count_if(all.cbegin(), all.cend(), [&](const RecordedRequest& r) {
                    return QString::fromUtf8(r.body).contains(text);
                });
            };
            QList<QFuture<QString>> busy;
            // Connections are filled only when the request must still be waiting when the first
            // caller goes.
            if (!c.leftBefore) {
                for (int i = 0; i < connections; ++i) {
                    busy << client->answerQuestion("Why?", QStringLiteral("Busy %1").arg(i), {});
                }
                ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == connections; }));
            }
            holdTexts = c.leftBefore;
            LogCapture log;
            std::vector<std::unique_ptr<QObject>> callers;
            QList<QFuture<void>> asked;
            for (int i = 0; i < c.callers; ++i) {
                callers.push_back(std::make_unique<QObject>());
                asked << ask(kind, text, callers.back().get());
            }
            if (c.anyone) {
                asked << ask(kind, text, nullptr);
            }
            if (c.leftBefore) {
                // Waits until the server holds the request and the log reports one request sent,
                // so it is out before the caller goes.
                ASSERT_TRUE(
                    waitUntil([&] { return sent() == 1 && speech::requestsSent(log) == 1; }));
            }
            // Destroys the first caller; any others stay alive.
            callers.front().reset();
            // A withdrawn request fails at once with networkError.
            if (c.withdrawn) {
                const auto error = speech::errorOf(asked.first());
                ASSERT_TRUE(error) << "not withdrawn";
                EXPECT_EQ(error->kind(), OpenAIError::Kind::networkError);
            } else {
                // Otherwise the first future must still be pending after 200 ms, because the
                // request is queued or held.
                EXPECT_FALSE(waitUntil([&] { return asked.first().isFinished(); }, 200))
                    << "withdrawn while wanted, or out";
            }
            holdTexts = false;
            // Releasing every held response frees the connections for anything still queued.
            server.releaseAll();
            for (const QFuture<QString>& question : busy) {
                ASSERT_TRUE(speech::finish(question));
            }
            if (c.withdrawn) {
                // Even with connections free, a withdrawn request must stay unsent for 300 ms.
                EXPECT_FALSE(waitUntil([&] { return sent() > 0; }, 300))
                    << "the withdrawn request was sent";
            } else {
                // Every future finishes without error, including the one whose caller was
                // destroyed, since the request it shared went ahead.
                for (const QFuture<void>& each : asked) {
                    EXPECT_TRUE(speech::finish(each));
                    EXPECT_FALSE(speech::errorOf(each));
                }
            }
            // Asked for again: the answer in, or a new request for a withdrawn one.
            const QFuture<void> again = ask(kind, text, nullptr);
            EXPECT_FALSE(speech::errorOf(again));
            EXPECT_EQ(sent(), 1);
        }
    }
}

// Two choices written to JSON and read back keep their order and message content.
TEST(ChatCompletionResponseTest, ReadsBackWhatItWrites) {
    ChatCompletionResponse response;
    response.choices = {{{"first"}}, {{"second"}}};
    QString error;
    const auto read = ChatCompletionResponse::fromJson(response.toJson(), &error);
    ASSERT_TRUE(read) << error.toStdString();
    ASSERT_EQ(read->choices.size(), 2);
    EXPECT_EQ(read->choices[1].message.content, "second");
}

} // namespace
