/*
 * Drives five HTTP speech providers (OpenAI, Google, Azure, Cartesia and Deepgram) against a local
 * fake HTTP server. It checks what each request carries, how each answer becomes an audio file or
 * an error with advice, and how long text is split into chunks. VoiceProviderTest's SetUp points
 * every provider's address variable at that server and stores a key for each provider before any
 * test makes one. Each test installs answers with server.on or onSequence, calls generateSpeech,
 * and passes the returned future to outcomeOf, which waits for it and reduces it to audio bytes or
 * an error text. providerCases lists the providers in a fixed order, and several tests keep tables
 * that they index by the same position.
 */
#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "services/speech/TTSProvider.h"
#include "services/speech/TextChunker.h"
#include "services/speech/providers/AzureProvider.h"
#include "services/speech/providers/CartesiaProvider.h"
#include "services/speech/providers/DeepgramProvider.h"
#include "services/speech/providers/GoogleProvider.h"
#include "services/speech/providers/OpenAIProvider.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/advice_checks.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>
#include <functional>
#include <limits>

namespace {

// Each provider gets its own distinct key, so a header or query can be matched to the provider it
// belongs to, and the key-search test can look for every one of them in logs and errors.
const QString openAIKey = QStringLiteral("sk-openai-secret");
const QString googleKey = QStringLiteral("AIzaGoogleSecret");
const QString azureKey = QStringLiteral("azure-secret");
const QString cartesiaKey = QStringLiteral("cartesia-secret");
const QString deepgramKey = QStringLiteral("deepgram-secret");

// What a speech request ended in: the audio file's bytes, or the error text.
struct Outcome {
    // Set only when the future gave a URL; holds the bytes read back from that local file, and
    // stays empty when the request failed.
    std::optional<QByteArray> audio;
    // The local path of the audio file, kept so tests can check its folder and name or delete it.
    std::optional<QString> file;
    // Empty unless a TTSProviderError was thrown; in that case it holds the error's description,
    // and advice holds its advice.
    QString error;
    QString advice;
};

// Polls up to 15 s for the future to finish, then reads it. A URL result is opened as a local
// file, and its bytes and path are stored. A TTSProviderError becomes its description and advice.
// Any other exception leaves this function. On a timeout it records a test failure and returns the
// marker error "(unfinished)" with no audio.
Outcome outcomeOf(const QFuture<QUrl>& future) {
    // The answer needs this thread: an unfinished future is not waited on.
    if (!waitUntil([&] { return future.isFinished(); }, 15000)) {
        ADD_FAILURE() << "the speech did not end within 15 s";
        return {std::nullopt, std::nullopt, QStringLiteral("(unfinished)"), {}};
    }
    Outcome outcome;
    try {
        // result() rethrows the exception the future finished with, which is how a provider's
        // failure reaches the catch below.
        const QUrl url = future.result();
        QFile file(url.toLocalFile());
        // A file that cannot be opened fails the test, but the code still goes on, and readAll
        // then yields empty bytes.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << url.toString().toStdString();
        outcome.audio = file.readAll();
        outcome.file = url.toLocalFile();
    } catch (const TTSProviderError& error) {
        outcome.error = error.description();
        outcome.advice = error.advice();
    }
    return outcome;
}

// Builds a successful Google answer: the audio's Base64 text in the audioContent member of a JSON
// object. For example, audio "ID3 mp3" becomes {"audioContent": <its Base64>}.
QByteArray googleAnswer(const QByteArray& audio) {
    return QJsonDocument(QJsonObject{{"audioContent", QString::fromLatin1(audio.toBase64())}})
        .toJson();
}

// One provider as the tests drive it.
struct ProviderCase {
    // Shown in SCOPED_TRACE and in failure messages.
    const char* name;
    // Makes a fresh provider on each call. Tests that change an address or a key call it again
    // after the change, so the provider sees the new value.
    std::function<std::shared_ptr<HttpTTSProvider>()> make;
    // The path the fake server answers on; it must equal the path this provider posts to.
    QString path;
    // A voice id this provider accepts, spelled exactly.
    QString voice;
    // The text a request carried.
    std::function<QString(const RecordedRequest&)> input;
    // A 200 answer carrying the audio.
    std::function<FakeResponse(const QByteArray&)> success;
    // The most characters one request may carry; longer text must be split into chunks no longer
    // than this.
    qsizetype limit;
};

// Returns the providers in a fixed order: OpenAI, Google, Azure, Cartesia, Deepgram. Tables in
// several tests run parallel to this list by index: expected errors, key places, wrong-case
// voices, address variables, progress messages and key stores. Adding or moving an entry means
// changing all of those tables too.
QList<ProviderCase> providerCases() {
    // Every provider except Google answers with raw MP3 bytes; Google wraps them in JSON.
    const auto bytes = [](const QByteArray& audio) {
        return FakeResponse::bytes(200, audio, "audio/mpeg");
    };
    // Reads one top-level string member of a JSON request body, for providers that send the text
    // there under the name given.
    const auto jsonMember = [](const char* key) {
        return [key](const RecordedRequest& request) {
            return request.json().object().value(key).toString();
        };
    };
    return {
        {"OpenAI", [] { return OpenAIProvider::fromUserDefaults(); }, "/v1/audio/speech", "alloy",
         jsonMember("input"), bytes, 4000},
        {"Google", [] { return GoogleProvider::fromEnvironment(); }, "/v1/text:synthesize",
         "en-US-Neural2-C",
         [](const RecordedRequest& request) {
             // Google nests the text as input.text.
             return request.json().object().value("input").toObject().value("text").toString();
         },
         [](const QByteArray& audio) { return FakeResponse::json(200, googleAnswer(audio)); },
         5000},
        {"Azure", [] { return AzureProvider::fromEnvironment("eastus"); }, "/cognitiveservices/v1",
         "en-US-JennyNeural",
         [](const RecordedRequest& request) {
             // Azure sends SSML, not JSON. The text is taken from the line after the prosody start
             // tag, indented by 12 spaces, up to the line with 8 spaces before the closing tag.
             // The pattern is static, so it is compiled once, and DotMatchesEverything lets the
             // captured text span line breaks.
             static const QRegularExpression text(
                 QStringLiteral("<prosody rate='[^']*'>\\n {12}(.*)\\n {8}</prosody>"),
                 QRegularExpression::DotMatchesEverythingOption);
             return text.match(QString::fromUtf8(request.body)).captured(1);
         },
         bytes, 7000},
        {"Cartesia", [] { return CartesiaProvider::create(); }, "/tts/bytes",
         "a0e99841-438c-4a64-b679-ae501e7d6091", jsonMember("transcript"), bytes, 2000},
        {"Deepgram", [] { return DeepgramProvider::create(); }, "/v1/speak", "aura-luna-en",
         jsonMember("text"), bytes, 2000},
    };
}

// Builds a string of count copies of c; for example, ('w', 3) gives "www".
QString repeated(char c, qsizetype count) {
    return QString(count, QLatin1Char(c));
}

class VoiceProviderTest : public IsolatedTest {
protected:
    // Points every provider's address variable at the fake server, so each request reaches it. It
    // then stores one key per provider where that provider reads it: Google and Azure from the
    // environment, and OpenAI, Cartesia and Deepgram from settings.
    void SetUp() override {
        IsolatedTest::SetUp();
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("GOOGLE_TTS_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("AZURE_TTS_ENDPOINT", server.url("/cognitiveservices/v1").toString().toUtf8());
        setEnv("CARTESIA_TTS_ENDPOINT", server.url("/tts/bytes").toString().toUtf8());
        setEnv("DEEPGRAM_TTS_ENDPOINT", server.url("/v1/speak").toString().toUtf8());
        // Unset so the OpenAI key comes from settings alone; ProvidersWithoutAKeyAreNotMade tests
        // the case where the environment is consulted.
        unsetEnv("OPENAI_API_KEY");
        setEnv("GOOGLE_TTS_API_KEY", googleKey.toUtf8());
        setEnv("AZURE_API_KEY", azureKey.toUtf8());
        UserDefaults::standard().set("openai_api_key", openAIKey);
        UserDefaults::standard().set("cartesia_api_key", cartesiaKey);
        UserDefaults::standard().set("deepgram_api_key", deepgramKey);
    }

    // The texts of the requests from the `from`th on.
    QStringList inputs(const ProviderCase& provider, qsizetype from = 0) const {
        QStringList result;
        // Applies the provider's text reader to each recorded request from index from onward. For
        // example, with four requests and from 2, it gives the texts of the last two.
        for (const RecordedRequest& request : server.requests().mid(from)) {
            result.append(provider.input(request));
        }
        return result;
    }

    // Answers each request with the first character of its text as audio.
    void echoFirstCharacter(const ProviderCase& provider) {
        // The handler keeps its own copy of provider, so it does not depend on the caller's
        // ProviderCase still existing when the server calls it. Each chunk gets ID3 plus its first
        // character as audio, so the joined audio spells out the chunks' order. For example,
        // chunks starting A, B and C join to ID3AID3BID3C.
        server.on("POST", provider.path, [provider](const RecordedRequest& request) {
            return provider.success("ID3" + provider.input(request).left(1).toUtf8());
        });
    }

    QStringList temporaryFiles() const {
        // Hidden files are listed too, so a leftover dot-file also counts.
        return QDir(AppPaths::temporary()).entryList(QDir::Files | QDir::Hidden);
    }

    // Records every request and answers with what tests install through on or onSequence. A newer
    // on for the same method and path takes over from the earlier one, which the loops below rely
    // on.
    FakeHttpServer server;
};

// For each provider, a 200 answer must give a file in the temporary folder whose name is an
// uppercase UUID with .mp3. Every other answer in the table must give its exact error text, and
// that text is the same for all five providers.
TEST_F(VoiceProviderTest, AnswersBecomeAudioOrTheRightError) {
    // Three bytes that are not valid UTF-8; the expected error shows "Unknown error" in place of
    // this body.
    const QByteArray notUtf8("\xff\xfe\xfd", 3);
    struct Answer {
        int status;
        QByteArray body;
    };
    // Only 401 and 429 get fixed texts; the other statuses are shown with their body. The last
    // answer is a 200 whose JSON body holds an error message, and it must fail too.
    const QList<Answer> answers{{201, "created"},
                                {401, "who?"},
                                {403, "forbidden"},
                                {429, "slow down"},
                                {500, "boom"},
                                {500, notUtf8},
                                {200, R"({"error":{"message":"quota exceeded"}})"}};
    const QString invalidKey = "Invalid or missing API key";
    const QString rateLimit = "Rate limit exceeded. Please try again later.";
    // Per answer above: OpenAI, Google, Azure, Cartesia, Deepgram.
    const QList<QStringList> expected{
        {"API Error (201): created", "API Error (201): created", "API Error (201): created",
         "API Error (201): created", "API Error (201): created"},
        {invalidKey, invalidKey, invalidKey, invalidKey, invalidKey},
        {"API Error (403): forbidden", "API Error (403): forbidden", "API Error (403): forbidden",
         "API Error (403): forbidden", "API Error (403): forbidden"},
        {rateLimit, rateLimit, rateLimit, rateLimit, rateLimit},
        {"API Error (500): boom", "API Error (500): boom", "API Error (500): boom",
         "API Error (500): boom", "API Error (500): boom"},
        {"API Error (500): Unknown error", "API Error (500): Unknown error",
         "API Error (500): Unknown error", "API Error (500): Unknown error",
         "API Error (500): Unknown error"},
        // A success whose body is the service's error: its own words.
        {"API Error (200): quota exceeded", "API Error (200): quota exceeded",
         "API Error (200): quota exceeded", "API Error (200): quota exceeded",
         "API Error (200): quota exceeded"},
    };

    const QList<ProviderCase> providers = providerCases();
    for (qsizetype p = 0; p < providers.size(); ++p) {
        const ProviderCase& provider = providers.at(p);
        SCOPED_TRACE(provider.name);
        // One success per provider, before its failures, so each provider leaves exactly one file.
        server.on("POST", provider.path, provider.success("ID3-mp3-bytes"));
        const Outcome success =
            outcomeOf(provider.make()->generateSpeech("Hello there.", provider.voice, 1.0));
        EXPECT_EQ(success.error, QString());
        EXPECT_EQ(success.audio, QByteArray("ID3-mp3-bytes"));
        ASSERT_TRUE(success.file);
        EXPECT_EQ(QFileInfo(*success.file).absolutePath(), AppPaths::temporary());
        // The name must be an uppercase UUID followed by .mp3, for example
        // 0A1B2C3D-0000-0000-0000-00000000ABCD.mp3.
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.mp3$")
                        .match(QFileInfo(*success.file).fileName())
                        .hasMatch());

        for (qsizetype a = 0; a < answers.size(); ++a) {
            SCOPED_TRACE(answers.at(a).status);
            // Replaces the success answer, so each failure is checked against a new provider.
            server.on("POST", provider.path,
                      FakeResponse::text(answers.at(a).status, answers.at(a).body));
            const Outcome failure =
                outcomeOf(provider.make()->generateSpeech("Hello there.", provider.voice, 1.0));
            EXPECT_EQ(failure.audio, std::nullopt);
            EXPECT_EQ(failure.error, expected.at(a).at(p));
        }
    }
    // One file per success; failures leave nothing behind.
    EXPECT_EQ(temporaryFiles().size(), providers.size());
}

// Each case arranges one failure of the Google provider, then checks the description against says
// and the advice against advice. The first field names the case in SCOPED_TRACE. The end of the
// loop body undoes what a case changed, so cases run in order without carrying state forward.
TEST_F(VoiceProviderTest, EveryFailureGetsTrueAdviceInTheProvidersWords) {
    // A second server used only as the redirect target; it must never receive a request.
    FakeHttpServer elsewhere;
    const QString path = "/v1/text:synthesize";
    // Turns a response into an arrange step that installs it on the Google path. The inner lambda
    // keeps its own copy of response, since the argument passed in is gone by the time the step
    // runs.
    auto answer = [&](const FakeResponse& response) {
        return [&, response] { server.on("POST", path, response); };
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* says;   // in the description
        const char* advice; // in the advice; none: no advice
    } cases[] = {
        {"local service down", [this] { setEnv("GOOGLE_TTS_BASE_URL", "http://127.0.0.1:9/v1"); },
         nullptr, "Check that the service at the address in GOOGLE_TTS_BASE_URL is running"},
        {"bad key", answer(FakeResponse::json(401, "{}")), "Invalid or missing API key",
         "The Google Cloud API key was refused. Check the key in the GOOGLE_TTS_API_KEY "
         "environment variable."},
        {"refused request",
         answer(FakeResponse::json(403, R"({"error":{"message":"Not in your region"}})")),
         "API Error (403): Not in your region", "its message above says why"},
        {"refused without a message", answer(FakeResponse::json(403, "{}")),
         "API Error (403): HTTP 403", "refused the request without saying why"},
        {"408", answer(FakeResponse::json(408, "{}")), nullptr, "did not answer in time"},
        {"time-out",
         [&] {
             // Shortened limits, so the hanging answer ends after 300 ms of silence or 2 s in
             // total; they are reset after the case.
             HttpTTSProvider::setLimits({.idleTimeoutMs = 300, .totalTimeoutMs = 2000});
             server.on("POST", path, FakeResponse::hang());
         },
         "The Google Cloud speech service did not answer in time", "Try again"},
        {"413", answer(FakeResponse::json(413, "{}")), nullptr, "too large"},
        {"over-long answer",
         [&] {
             // With answers capped at 1024 bytes, a 200 carrying 4099 bytes of audio, and more
             // once Base64-encoded, must be refused as too large.
             HttpTTSProvider::setLimits({.maxAnswerBytes = 1024});
             server.on("POST", path,
                       FakeResponse::json(200, googleAnswer("ID3" + QByteArray(4096, 'x'))));
         },
         "too large", nullptr},
        {"quota", answer(FakeResponse::json(429, "{}")), nullptr,
         "The Google Cloud account has reached its rate limit"},
        {"redirect", answer(FakeResponse::redirect(307, elsewhere.url(path))),
         "which Lectoria does not follow", "GOOGLE_TTS_BASE_URL"},
        {"service error", answer(FakeResponse::json(503, "{}")), nullptr,
         "The service failed. Try again in a few minutes"},
        {"huge error body", answer(FakeResponse::json(500, hugeJsonError())),
         "API Error (500): Upstream overloaded", "The service failed"},
        {"other 4xx", answer(FakeResponse::json(400, "{}")), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Arranges the case first, then makes a new provider, so an address changed by arrange is
        // the one read.
        c.arrange();
        const Outcome failure = outcomeOf(GoogleProvider::fromEnvironment()->generateSpeech(
            "Hello there.", "en-US-Neural2-C", 1.0));
        ASSERT_EQ(failure.audio, std::nullopt);
        // The last argument is true only for the bad-key case.
        expectTrueAdvice({failure.error, failure.advice}, c.says, c.advice,
                         QString::fromLatin1(c.name) == "bad key");
        // A preview speaks Lectoria's own sentence, never the user's text.
        EXPECT_FALSE(failure.advice.contains("shorter")) << failure.advice.toStdString();
        // Restores what arrange may have changed, the address and then the limits, so the next
        // case starts from SetUp's state.
        setEnv("GOOGLE_TTS_BASE_URL", server.url("/v1").toString().toUtf8());
        HttpTTSProvider::setLimits({});
    }
    // The 307 answer was not followed to the other server.
    EXPECT_EQ(elsewhere.requestCount(), 0);
    // The internet is named only for a service away from this network.
    EXPECT_TRUE(TTSProviderError::networkError("Connection refused", false)
                    .advice()
                    .contains("connected to the internet"));
}

// A 401 from each provider must give advice naming the place that provider's key is read from: an
// environment variable, the keyring, or the settings file under the config directory. The strings
// are compared whole.
TEST_F(VoiceProviderTest, ARefusedKeyIsLookedForWhereEachProviderKeepsIt) {
    const QStringList places{
        "The OpenAI API key was refused. Check the key in the OPENAI_API_KEY environment "
        "variable or in your keyring (service com.lectoria.app, account openai_api_key).",
        "The Google Cloud API key was refused. Check the key in the GOOGLE_TTS_API_KEY "
        "environment variable.",
        "The Azure API key was refused. Check the key in the AZURE_API_KEY environment variable.",
        "The Cartesia API key was refused. Check the key in \"cartesia_api_key\" in " +
            configDir() + "/Lectoria/Lectoria.conf.",
        "The Deepgram API key was refused. Check the key in \"deepgram_api_key\" in " +
            configDir() + "/Lectoria/Lectoria.conf.",
    };
    const QList<ProviderCase> providers = providerCases();
    for (qsizetype p = 0; p < providers.size(); ++p) {
        const ProviderCase& provider = providers.at(p);
        SCOPED_TRACE(provider.name);
        server.on("POST", provider.path, FakeResponse::json(401, "{}"));
        const Outcome failure =
            outcomeOf(provider.make()->generateSpeech("Hello there.", provider.voice, 1.0));
        EXPECT_EQ(failure.advice, places.at(p));
    }
}

// Checks the exact OpenAI request and its console lines. Speed 1.25 goes into the JSON speed
// member unchanged, and the 9-character text is under the 4000 limit, so it is sent in one piece.
TEST_F(VoiceProviderTest, OpenAIRequestAndLog) {
    server.on("POST", "/v1/audio/speech", FakeResponse::bytes(200, "ID3 mp3"));
    LogCapture log;
    // The outcome is not used; only the recorded request and the log lines are checked.
    outcomeOf(OpenAIProvider::fromUserDefaults()->generateSpeech("Hi there.", "nova", 1.25));
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/audio/speech");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + openAIKey.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(
        request.json().object(),
        QJsonObject(
            {{"model", "tts-1"}, {"input", "Hi there."}, {"voice", "nova"}, {"speed", 1.25}}));
    EXPECT_EQ(
        log.consoleLines(),
        QStringList({"✅ OpenAI API key loaded from UserDefaults",
                     "🔍 OpenAIProvider.generateSpeech called", "   - Text length: 9 characters",
                     "   - Max chunk size: 4000", "   - Voice: nova",
                     "✅ Text is within limit, processing as single chunk",
                     "🎙️ generateSpeechChunk called with 9 characters",
                     "📤 Sending TTS request to OpenAI",
                     "   - Endpoint: " + server.url("/v1/audio/speech").toString(),
                     "   - Input text length: 9 characters", "📥 Received response from OpenAI"}));
}

// The Google key may travel only as the query item key; neither auth header may be present. Speed
// 0.75 must arrive as speakingRate, with pitch and volume gain both 0.
TEST_F(VoiceProviderTest, GoogleRequestKeepsTheKeyInTheQueryOnly) {
    server.on("POST", "/v1/text:synthesize", FakeResponse::json(200, googleAnswer("ID3 mp3")));
    LogCapture log;
    const Outcome outcome = outcomeOf(
        GoogleProvider::fromEnvironment()->generateSpeech("Hi there.", "en-US-Wavenet-F", 0.75));
    EXPECT_EQ(outcome.audio, QByteArray("ID3 mp3"));
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.path, "/v1/text:synthesize");
    // The whole query must be exactly this one item, so nothing else is added to the URL.
    EXPECT_EQ(request.query.toString(QUrl::FullyEncoded), "key=" + googleKey);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_FALSE(request.hasHeader("X-API-Key"));
    EXPECT_EQ(
        request.json().object(),
        QJsonObject({{"input", QJsonObject{{"text", "Hi there."}}},
                     {"voice", QJsonObject{{"languageCode", "en-US"}, {"name", "en-US-Wavenet-F"}}},
                     {"audioConfig", QJsonObject{{"audioEncoding", "MP3"},
                                                 {"speakingRate", 0.75},
                                                 {"pitch", 0},
                                                 {"volumeGainDb", 0}}}}));
    EXPECT_EQ(log.consoleLines(),
              QStringList(
                  {"✅ Loaded Google TTS API key from environment",
                   "🔍 GoogleProvider.generateSpeech called", "   - Text length: 9 characters",
                   "   - Max chunk size: 5000", "   - Voice: en-US-Wavenet-F",
                   "   - Quality: 2.5/5 (Standard tier - fallback)",
                   "✅ Text is within limit, processing as single chunk",
                   "🎙️ generateSpeechChunk called with 9 characters",
                   "📤 Sending TTS request to Google Cloud",
                   "   - Endpoint: " + server.url("/v1/text:synthesize").toString(),
                   "   - Input text length: 9 characters", "📥 Received response from Google Cloud",
                   "✅ Audio file saved to temporary location"}));
}

TEST_F(VoiceProviderTest, AzureSendsTheExactSsml) {
    server.on("POST", "/cognitiveservices/v1", FakeResponse::bytes(200, "ID3 mp3!"));
    LogCapture log;
    // Holds an ampersand, quotes, angle brackets, an already-escaped entity, a non-ASCII letter
    // and a line break, so any change in escaping or layout changes the bytes compared below. It
    // counts 50 QString characters, with é as one.
    const QString text = QStringLiteral("Tom & Jerry's \"best\" <show> &amp; café\nsecond line");
    const Outcome outcome = outcomeOf(
        AzureProvider::fromEnvironment("eastus")->generateSpeech(text, "en-GB-SoniaNeural", 1.2));
    EXPECT_EQ(outcome.audio, QByteArray("ID3 mp3!"));
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.path, "/cognitiveservices/v1");
    EXPECT_EQ(request.header("Ocp-Apim-Subscription-Key"), azureKey.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/ssml+xml");
    EXPECT_EQ(request.header("User-Agent"), "lectoria-macos-app");
    EXPECT_EQ(request.header("X-Microsoft-OutputFormat"), "audio-24khz-48kbitrate-mono-mp3");
    QFile golden(QStringLiteral(LECTORIA_TESTS_DIR "/data/voices/azure-sonia-request.ssml"));
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    // The whole SSML body is compared byte for byte with the stored file.
    EXPECT_EQ(request.body, golden.readAll());

    // Index 6 is skipped, because mid(7) compares from the eighth line on. Speed 1.2 must show as
    // +20% here.
    const QStringList lines = log.consoleLines();
    EXPECT_EQ(lines.mid(0, 6),
              QStringList({"✅ Loaded Azure API key from environment",
                           "🔍 AzureProvider.generateSpeech called",
                           "   - Text length: 50 characters", "   - Max chunk size: 7000",
                           "   - Voice: en-GB-SoniaNeural", "   - Region: eastus"}));
    EXPECT_EQ(lines.mid(7),
              QStringList({"🎙️ generateSpeechChunk called with 50 characters",
                           "📤 Sending TTS request to Azure",
                           "   - Endpoint: " + server.url("/cognitiveservices/v1").toString(),
                           "   - Input text length: 50 characters", "   - Voice: en-GB-SoniaNeural",
                           "   - Rate: +20%", "📥 Received response from Azure",
                           "✅ Audio chunk generated successfully (8 bytes)"}));
}

// With the endpoint variable unset, the region given to fromEnvironment goes into the default host
// name.
TEST_F(VoiceProviderTest, AzureDefaultEndpointCarriesTheRegion) {
    unsetEnv("AZURE_TTS_ENDPOINT");
    EXPECT_EQ(AzureProvider::fromEnvironment("westeurope")->endpoint(),
              "https://westeurope.tts.speech.microsoft.com/cognitiveservices/v1");
}

// The rate is (speed − 1) × 100, rounded to a whole percent and shown with a sign. Only exactly
// 1.0 gives "default". 1.001 is 0.1% and shows as "0%", 0.999 also shows as "0%" without a minus,
// and 1.006 is 0.6% and rounds to "+1%".
TEST_F(VoiceProviderTest, AzureRatesAreRoundedToWholePercent) {
    const QList<std::pair<double, QString>> rates{
        {1.0, "default"}, {1.5, "+50%"}, {2.0, "+100%"}, {1.25, "+25%"},
        {1.2, "+20%"},    {1.1, "+10%"}, {0.75, "-25%"}, {0.9, "-10%"},
        {1.001, "0%"},    {0.999, "0%"}, {1.006, "+1%"}, {0.5, "-50%"},
    };
    for (const auto& [speed, rate] : rates) {
        EXPECT_EQ(AzureProvider::convertSpeedToRate(speed), rate) << speed;
    }
    // NaN, infinity and a value too large for a percentage must throw rather than give a rate.
    for (double speed : {std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(), 1e300}) {
        EXPECT_THROW(AzureProvider::convertSpeedToRate(speed), TTSProviderError) << speed;
    }
    // Speed 1.0 reaches the service as "default".
    server.on("POST", "/cognitiveservices/v1", FakeResponse::bytes(200, "ID3 x"));
    outcomeOf(
        AzureProvider::fromEnvironment("eastus")->generateSpeech("Hi.", "en-US-GuyNeural", 1.0));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(server.requests().first().body.contains("<prosody rate='default'>"));
}

TEST_F(VoiceProviderTest, AzureAcceptsTheCatalogueAustralianVoices) {
    server.on("POST", "/cognitiveservices/v1", FakeResponse::bytes(200, "ID3 x"));
    // Each const char* becomes a fresh QString copy on each pass.
    for (const QString voice : {"en-AU-NatashaNeural", "en-AU-WilliamNeural"}) {
        const Outcome outcome = outcomeOf(
            AzureProvider::fromEnvironment("eastus")->generateSpeech("G'day.", voice, 1.0));
        EXPECT_EQ(outcome.error, QString()) << voice.toStdString();
        // The voice must appear in the SSML's name attribute.
        EXPECT_TRUE(server.requests().last().body.contains("name='" + voice.toUtf8() + "'"));
    }
}

// Speeds 2.0 and 1.0 must give byte-identical bodies and headers, so the speed never reaches
// Cartesia, though the log still prints it.
TEST_F(VoiceProviderTest, CartesiaRequestIgnoresTheSpeed) {
    server.on("POST", "/tts/bytes", FakeResponse::bytes(200, "ID3 mp3"));
    LogCapture log;
    const QString voice = "79a125e8-cd45-4c13-8a67-188112f4dd22";
    const Outcome outcome =
        outcomeOf(CartesiaProvider::create()->generateSpeech("Hi.", voice, 2.0));
    outcomeOf(CartesiaProvider::create()->generateSpeech("Hi.", voice, 1.0));
    ASSERT_EQ(server.requestCount(), 2);
    const RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.path, "/tts/bytes");
    EXPECT_TRUE(request.query.isEmpty());
    EXPECT_EQ(request.header("X-API-Key"), cartesiaKey.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Cartesia-Version"), "2024-06-10");
    EXPECT_FALSE(request.hasHeader("Authorization"));
    EXPECT_EQ(request.json().object(),
              QJsonObject(
                  {{"model_id", "sonic-english"},
                   {"transcript", "Hi."},
                   {"voice", QJsonObject{{"mode", "id"}, {"id", voice}}},
                   {"output_format",
                    QJsonObject{{"container", "mp3"}, {"encoding", "mp3"}, {"sample_rate", 44100}}},
                   {"language", "en"}}));
    // The raw body is also checked, so that the sample rate is written as an integer.
    EXPECT_TRUE(request.body.contains("\"sample_rate\":44100")) << "an integer";
    // The second request, made at speed 1.0, must match the first exactly.
    EXPECT_EQ(server.requests().last().body, request.body);
    EXPECT_EQ(server.requests().last().headers, request.headers);

    ASSERT_TRUE(outcome.file);
    // The first nine lines: eight from the first call, and the opening line of the second.
    EXPECT_EQ(
        log.consoleLines().mid(0, 9),
        QStringList({"🎙️ CartesiaProvider.generateSpeech called",
                     "   - Text length: 3 characters", "   - Voice: " + voice, "   - Speed: 2.0",
                     "🎙️ CartesiaProvider: Generating speech chunk (3 characters)",
                     "📤 Sending request to Cartesia Sonic",
                     "📥 Received response from Cartesia (status: 200)",
                     "✅ Cartesia audio saved to: " + QFileInfo(*outcome.file).fileName(),
                     "🎙️ CartesiaProvider.generateSpeech called"}));
}

// The Deepgram voice travels in the query as model, with a fixed encoding and container; the body
// holds only the text. The two speeds must again give identical requests.
TEST_F(VoiceProviderTest, DeepgramRequestPutsTheVoiceInTheQuery) {
    server.on("POST", "/v1/speak", FakeResponse::bytes(200, "ID3 mp3"));
    LogCapture log;
    const Outcome outcome =
        outcomeOf(DeepgramProvider::create()->generateSpeech("Hi.", "aura-orion-en", 2.0));
    outcomeOf(DeepgramProvider::create()->generateSpeech("Hi.", "aura-orion-en", 1.0));
    ASSERT_EQ(server.requestCount(), 2);
    const RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.path, "/v1/speak");
    // The order of the query items is part of what is compared.
    EXPECT_EQ(request.query.toString(QUrl::FullyEncoded),
              "model=aura-orion-en&encoding=mp3&container=mp3");
    EXPECT_EQ(request.header("Authorization"), "Token " + deepgramKey.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.json().object(), QJsonObject({{"text", "Hi."}}));
    EXPECT_EQ(server.requests().last().body, request.body);
    EXPECT_EQ(server.requests().last().headers, request.headers);
    ASSERT_TRUE(outcome.file);
    EXPECT_EQ(log.consoleLines().mid(0, 8),
              QStringList({"🎙️ DeepgramProvider.generateSpeech called",
                           "   - Text length: 3 characters", "   - Voice: aura-orion-en",
                           "   - Speed: 2.0",
                           "🎙️ DeepgramProvider: Generating speech chunk (3 characters)",
                           "📤 Sending request to Deepgram Aura",
                           "📥 Received response from Deepgram (status: 200)",
                           "✅ Deepgram audio saved to: " + QFileInfo(*outcome.file).fileName()}));
}

// Token is added unless the stored key already starts with it. That check is case-sensitive: a
// lowercase prefix is kept as part of the key, and Token is added before it.
TEST_F(VoiceProviderTest, DeepgramSendsTheTokenSchemeOnce) {
    server.on("POST", "/v1/speak", FakeResponse::bytes(200, "ID3 mp3"));
    const QList<std::pair<QString, QByteArray>> keys{
        {"abc123", "Token abc123"},
        {"Token abc123", "Token abc123"},
        {"token abc123", "Token token abc123"},
    };
    for (const auto& [stored, sent] : keys) {
        UserDefaults::standard().set("deepgram_api_key", stored);
        outcomeOf(DeepgramProvider::create()->generateSpeech("Hi.", "aura-luna-en", 1.0));
        EXPECT_EQ(server.requests().last().header("Authorization"), sent) << stored.toStdString();
    }
}

TEST_F(VoiceProviderTest, KeysAndVoicesAreCheckedBeforeAnyRequest) {
    // Cartesia's key is removed and Deepgram's is set empty; both must count as missing.
    UserDefaults::standard().remove("cartesia_api_key");
    UserDefaults::standard().set("deepgram_api_key", QString());
    const QString invalidKey = "Invalid or missing API key";
    EXPECT_EQ(outcomeOf(CartesiaProvider::create()->generateSpeech(
                            "Hi.", "a0e99841-438c-4a64-b679-ae501e7d6091", 1.0))
                  .error,
              invalidKey);
    // The key comes first, even for a voice nobody knows.
    EXPECT_EQ(outcomeOf(CartesiaProvider::create()->generateSpeech("Hi.", "nobody", 1.0)).error,
              invalidKey);
    EXPECT_EQ(
        outcomeOf(DeepgramProvider::create()->generateSpeech("Hi.", "aura-luna-en", 1.0)).error,
        invalidKey);
    // Restores the keys, so the voice checks below are not stopped by the key check.
    UserDefaults::standard().set("cartesia_api_key", cartesiaKey);
    UserDefaults::standard().set("deepgram_api_key", deepgramKey);

    // Ids are compared exactly.
    const QStringList wrongCase{"Alloy", "en-us-Neural2-C", "en-US-jennyneural",
                                "A0E99841-438C-4A64-B679-AE501E7D6091", "Aura-luna-en"};
    // wrongCase runs parallel to providerCases: each entry is that provider's supported voice
    // spelled in the wrong case.
    const QList<ProviderCase> providers = providerCases();
    for (qsizetype p = 0; p < providers.size(); ++p) {
        LogCapture log;
        const QString voice = wrongCase.at(p);
        EXPECT_EQ(outcomeOf(providers.at(p).make()->generateSpeech("Hi.", voice, 1.0)).error,
                  "Voice '" + voice + "' is not supported by this provider")
            << providers.at(p).name;
        // The voice must be rejected before the length check logs its within-limit line.
        EXPECT_FALSE(log.consoleLines().last().startsWith("✅ Text is within limit"));
    }
    EXPECT_EQ(server.requestCount(), 0);
    // No request was sent and no file was made for any of these refusals.
    EXPECT_TRUE(temporaryFiles().isEmpty());
}

// A key is read without the white space around it (a pasted key's line
// break); one that still holds what a request cannot carry is refused before
// anything is sent, in words that name where it is set and never the key.
TEST_F(VoiceProviderTest, KeysAreTrimmedAndOneThatCannotBeSentIsRefused) {
    // Helpers that build each provider's way of storing a key and reading back what a request
    // sent, so the table below can hold one row per provider.
    const auto inSettings = [](const char* name) {
        return [name](const QString& key) { UserDefaults::standard().set(name, key); };
    };
    const auto inEnvironment = [this](const char* name) {
        return [this, name](const QString& key) { setEnv(name, key.toUtf8()); };
    };
    const auto header = [](const QByteArray& name) {
        return [name](const RecordedRequest& request) { return request.header(name); };
    };
    const struct {
        std::function<void(const QString&)> store;
        std::function<QByteArray(const RecordedRequest&)> sent;
        QByteArray expected; // what the request carries of "the-key"
        QString place;
    } keys[] = {
        {inSettings("openai_api_key"), header("Authorization"), "Bearer the-key",
         QStringLiteral("\"openai_api_key\" in ") + UserDefaults::shownFilePath()},
        {inEnvironment("GOOGLE_TTS_API_KEY"),
         [](const RecordedRequest& request) {
             return request.query.queryItemValue("key", QUrl::FullyDecoded).toUtf8();
         },
         "the-key", "the GOOGLE_TTS_API_KEY environment variable"},
        {inEnvironment("AZURE_API_KEY"), header("Ocp-Apim-Subscription-Key"), "the-key",
         "the AZURE_API_KEY environment variable"},
        {inSettings("cartesia_api_key"), header("X-API-Key"), "the-key",
         QStringLiteral("\"cartesia_api_key\" in ") + UserDefaults::shownFilePath()},
        {inSettings("deepgram_api_key"), header("Authorization"), "Token the-key",
         QStringLiteral("\"deepgram_api_key\" in ") + UserDefaults::shownFilePath()},
    };
    const QList<ProviderCase> providers = providerCases();
    for (qsizetype p = 0; p < providers.size(); ++p) {
        const ProviderCase& provider = providers.at(p);
        SCOPED_TRACE(provider.name);
        server.on("POST", provider.path,
                  provider.success(speech::readFile(speech::fixturePath("chunk1.mp3"))));
        // Keys with white space around them, including the line break of a pasted key, must be
        // trimmed to the-key and then work.
        for (const QString& stored :
             {QStringLiteral("the-key\n"), QStringLiteral(" \tthe-key\r\n")}) {
            keys[p].store(stored);
            const Outcome outcome =
                outcomeOf(provider.make()->generateSpeech("Hi.", provider.voice, 1.0));
            EXPECT_TRUE(outcome.audio) << outcome.error.toStdString();
            ASSERT_FALSE(server.requests().isEmpty());
            // The sent key must be exactly the expected form; for example, OpenAI must send
            // "Bearer the-key" with no trailing line break.
            EXPECT_EQ(keys[p].sent(server.requests().last()), keys[p].expected);
        }
        // The request count before the refusals, used to prove that none of them sent anything.
        const qsizetype sent = server.requestCount();
        // Keys that must be refused even after trimming: one with a line break followed by a
        // further header line, one with a control character, and one with a non-ASCII letter.
        for (const QString& stored :
             {QStringLiteral("the-key\r\nX-Injected: yes"), QStringLiteral("the-\x01key"),
              QStringLiteral("the-k\u00e9y")}) {
            keys[p].store(stored);
            LogCapture log;
            const Outcome outcome =
                outcomeOf(provider.make()->generateSpeech("Hi.", provider.voice, 1.0));
            EXPECT_FALSE(outcome.audio);
            EXPECT_TRUE(outcome.error.contains(keys[p].place)) << outcome.error.toStdString();
            // The log lines with the error and advice appended, so every text the user or the log
            // could show is searched.
            const QStringList said = log.consoleLines() << outcome.error << outcome.advice;
            for (const QString& line : said) {
                // No distinctive piece of any refused key may appear in those texts.
                EXPECT_FALSE(line.contains("key\r") || line.contains("-\x01") ||
                             line.contains("k\u00e9y"))
                    << line.toStdString();
            }
        }
        // None of the three refused keys produced a request.
        EXPECT_EQ(server.requestCount(), sent);
    }
}

TEST_F(VoiceProviderTest, ProvidersWithoutAKeyAreNotMade) {
    // OpenAI: a stored key wins, an empty one falls through to the environment.
    setEnv("OPENAI_API_KEY", "from-environment");
    // A stored empty key does not count, so the environment key is used.
    UserDefaults::standard().set("openai_api_key", QString());
    {
        LogCapture log;
        auto provider = OpenAIProvider::fromUserDefaults();
        ASSERT_TRUE(provider);
        EXPECT_EQ(provider->apiKey(), "from-environment");
        EXPECT_EQ(log.consoleLines(),
                  QStringList{"✅ OpenAI API key loaded from OPENAI_API_KEY environment variable"});
    }
    // The stored key is trimmed and, once present, is used instead of the environment key.
    UserDefaults::standard().set("openai_api_key", " stored\n");
    EXPECT_EQ(OpenAIProvider::fromUserDefaults()->apiKey(), "stored");

    UserDefaults::standard().remove("openai_api_key");
    // An empty environment key, an unset one, and one of only white space all count as none. No
    // provider is made, and each factory logs one warning.
    setEnv("OPENAI_API_KEY", "");
    unsetEnv("GOOGLE_TTS_API_KEY");
    setEnv("AZURE_API_KEY", " \n");
    LogCapture log;
    EXPECT_FALSE(OpenAIProvider::fromUserDefaults());
    EXPECT_FALSE(GoogleProvider::fromEnvironment());
    EXPECT_FALSE(AzureProvider::fromEnvironment("eastus"));
    EXPECT_EQ(
        log.consoleLines(),
        QStringList({"⚠️ No OpenAI API key found in UserDefaults or environment variables",
                     "⚠️ No Google TTS API key found in environment",
                     "⚠️ No Azure API key found in environment"}));
}

// For each provider, text exactly at the limit goes in one request, and one more character splits
// it. For OpenAI, 3999 w's plus "." is 4000 characters and gives one request and audio ID3w. Then
// 2000 x's, ". ", 1998 y's and "." is 4001 characters, and gives two requests and audio ID3xID3y.
TEST_F(VoiceProviderTest, TheLimitGoesInOneRequestAndOneMoreCharacterIsSplit) {
    for (const ProviderCase& provider : providerCases()) {
        SCOPED_TRACE(provider.name);
        echoFirstCharacter(provider);
        const qsizetype before = server.requestCount();
        const QString whole = repeated('w', provider.limit - 1) + u'.';
        EXPECT_EQ(outcomeOf(provider.make()->generateSpeech(whole, provider.voice, 1.0)).audio,
                  QByteArray("ID3w"));
        EXPECT_EQ(inputs(provider, before), QStringList{whole});

        const qsizetype first = provider.limit / 2;
        const QString split = repeated('x', first) + QStringLiteral(". ") +
                              repeated('y', provider.limit - 2 - first) + u'.';
        EXPECT_EQ(outcomeOf(provider.make()->generateSpeech(split, provider.voice, 1.0)).audio,
                  QByteArray("ID3xID3y"));
        // Sorted so the comparison does not depend on the order the chunk requests arrive in; the
        // x chunk sorts before the y chunk, as in the expected split.
        EXPECT_EQ(speech::sorted(inputs(provider, before + 1)),
                  splitTextIntoChunks(split, provider.limit));
        // One whole request plus two chunks, counted from before.
        EXPECT_EQ(inputs(provider, before).size(), 3);
    }
}

// Each service counts code points: characters made of several are cut
// between, never inside, and no request is over the service's limit.
TEST_F(VoiceProviderTest, NoRequestIsOverTheLimitInCodePoints) {
    for (const ProviderCase& provider : providerCases()) {
        server.on("POST", provider.path, provider.success("ID3"));
        // Each text from textsInScripts is over the limit. Each must succeed in more than one
        // request, and expectChunksFit checks the sent chunks against the text and the limit.
        for (const speech::ScriptText& text : speech::textsInScripts(provider.limit)) {
            SCOPED_TRACE(std::string(provider.name) + ", " + text.name);
            const qsizetype before = server.requestCount();
            EXPECT_EQ(
                outcomeOf(provider.make()->generateSpeech(text.text, provider.voice, 1.0)).error,
                QString());
            const QStringList sent = inputs(provider, before);
            EXPECT_GT(sent.size(), 1);
            speech::expectChunksFit(sent, text.text, provider.limit);
        }
    }
}

TEST_F(VoiceProviderTest, ChunksReportProgressOnlyWhereTheServiceShowsIt) {
    const QStringList progressMessages{"Generating audio (1/3 chunks)...",
                                       "Generating audio (2/3 chunks)...",
                                       "Generating audio (3/3 chunks)..."};
    const QStringList googleMessages{"Generating audio (1/3 chunks) [Standard quality]...",
                                     "Generating audio (2/3 chunks) [Standard quality]...",
                                     "Generating audio (3/3 chunks) [Standard quality]..."};
    // Runs parallel to providerCases: OpenAI and Azure report plain progress, Google adds its
    // quality tag, and Cartesia and Deepgram report none.
    const QList<QStringList> expectedMessages{
        progressMessages, googleMessages, progressMessages, {}, {}};
    const QList<ProviderCase> providers = providerCases();
    for (qsizetype p = 0; p < providers.size(); ++p) {
        const ProviderCase& provider = providers.at(p);
        SCOPED_TRACE(provider.name);
        echoFirstCharacter(provider);
        QList<double> progress;
        QStringList messages;
        LogCapture log;

        // Three sentences of limit − 100 letters each, so no two fit in one request and there are
        // exactly three chunks. For Deepgram that is 1900 letters each.
        const qsizetype sentence = provider.limit - 100;
        const QString text = repeated('A', sentence) + QStringLiteral(". ") +
                             repeated('B', sentence) + QStringLiteral(". ") +
                             repeated('C', sentence) + u'.';
        const std::shared_ptr<HttpTTSProvider> made = provider.make();
        QFuture<QUrl> speech;
        // speech is still invalid while the call that returns it runs, so progress reported then
        // also counts as before the audio.
        made->onProgress([&](double value, const QString& message) {
            // Not yet handed out is before the audio too.
            EXPECT_FALSE(speech.isValid() && speech.isFinished())
                << message.toStdString() << " after the audio";
            progress.append(value);
            messages.append(message);
        });
        speech = made->generateSpeech(text, provider.voice, 1.0);
        const Outcome outcome = outcomeOf(speech);
        // The progress is the caller's to show: none reaches the shared state.
        EXPECT_EQ(AppState::shared().processingProgress(), 0.0);
        EXPECT_EQ(AppState::shared().processingMessage(), QString());
        EXPECT_EQ(outcome.audio, QByteArray("ID3AID3BID3C"));
        ASSERT_TRUE(outcome.file);
        // Chunk files go once read: only the joined file is left.
        EXPECT_EQ(temporaryFiles(), QStringList{QFileInfo(*outcome.file).fileName()});
        // Removed so the next provider's check of the folder again expects a single file.
        QFile::remove(*outcome.file);

        // Each chunk's progress shows before the result that follows it.
        EXPECT_EQ(messages, expectedMessages.at(p));
        if (expectedMessages.at(p).isEmpty()) {
            EXPECT_TRUE(progress.isEmpty());
            EXPECT_TRUE(log.hasConsoleLine("📝 Split text into 3 chunks"));
            EXPECT_TRUE(log.hasConsoleLine("🎙️ Processing chunk 2/3..."));
            EXPECT_TRUE(log.hasConsoleLine("✅ Combined 3 chunks into single file"));
        } else {
            // Progress for chunk i out of n is 0.5 + 0.4 × i / n, counting from 0. For three
            // chunks that gives 0.5, then about 0.633, then about 0.767.
            ASSERT_EQ(progress.size(), 3);
            EXPECT_DOUBLE_EQ(progress.at(0), 0.5);
            EXPECT_DOUBLE_EQ(progress.at(1), 0.5 + 0.4 / 3);
            EXPECT_DOUBLE_EQ(progress.at(2), 0.5 + 0.8 / 3);
            EXPECT_TRUE(log.hasConsoleLine("📝 Splitting text into 3 chunks for TTS"));
            EXPECT_TRUE(log.hasConsoleLine("🎙️ Generating audio for chunk 2/3..."));
            EXPECT_TRUE(log.hasConsoleLine("✅ Combined 3 audio chunks into single file"));
        }
        // Every provider logs the same over-the-limit line.
        EXPECT_TRUE(log.hasConsoleLine("⚠️ Text exceeds " + QString::number(provider.limit) +
                                       " characters, splitting into chunks..."));
    }
}

TEST_F(VoiceProviderTest, AFailedChunkEndsTheWholeRequest) {
    // Only OpenAI and Deepgram are run, at positions 0 and 4.
    for (const ProviderCase& provider : {providerCases().at(0), providerCases().at(4)}) {
        SCOPED_TRACE(provider.name);
        const qsizetype before = server.requestCount();
        // The answers are given in turn: the first chunk succeeds, the second fails, and a third
        // success is installed in case a third request is sent.
        server.onSequence("POST", provider.path,
                          {provider.success("ID3 1"), FakeResponse::text(500, "second failed"),
                           provider.success("ID3 3")});
        const qsizetype sentence = provider.limit - 100;
        const QString text = repeated('A', sentence) + QStringLiteral(". ") +
                             repeated('B', sentence) + QStringLiteral(". ") +
                             repeated('C', sentence) + u'.';
        EXPECT_EQ(outcomeOf(provider.make()->generateSpeech(text, provider.voice, 1.0)).error,
                  "API Error (500): second failed");
        // Exactly two requests: after the second chunk fails, the third chunk is never sent.
        EXPECT_EQ(server.requestCount() - before, 2);
        // Polled rather than checked once; the first chunk's file must also be gone.
        EXPECT_TRUE(waitUntil([&] { return temporaryFiles().isEmpty(); }));
    }
}

TEST_F(VoiceProviderTest, TextOfOnlyMarksOverTheLimitMakesAnEmptyFile) {
    LogCapture log;
    // 2002 characters is over Deepgram's 2000 limit, so the text is split. No chunk holds a word,
    // so none is sent, and zero chunks are joined into an empty file.
    const QString marks = QString(". ").repeated(1001); // 2002 characters, no words
    const Outcome outcome =
        outcomeOf(DeepgramProvider::create()->generateSpeech(marks, "aura-luna-en", 1.0));
    EXPECT_EQ(outcome.audio, QByteArray());
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_TRUE(log.hasConsoleLine("✅ Combined 0 chunks into single file"));
}

// Google's audioContent must be strict Base64 of audio. Each reply that is not must give no audio
// and its error text. Only the padded reply must succeed, giving ID3hello.
TEST_F(VoiceProviderTest, GoogleAudioMustBeStrictBase64) {
    struct Reply {
        const char* what;
        QByteArray body;
        std::optional<QByteArray> audio; // none: "No response from API"
        // Used by every reply below that does not name its own error text.
        QString error = QStringLiteral("No response from API");
    };
    const QList<Reply> replies{
        {"empty audio", R"({"audioContent": ""})", std::nullopt, "Invalid response from server"},
        {"not audio", R"({"audioContent": "aGVsbG8="})", std::nullopt,
         "Invalid response from server"},
        {"padded", R"({"audioContent": "SUQzaGVsbG8="})", QByteArray("ID3hello")},
        {"line break", R"({"audioContent": "aGVs\nbG8="})", std::nullopt},
        {"unpadded", R"({"audioContent": "aGVsbG8"})", std::nullopt},
        {"not Base64", R"({"audioContent": "h*llo==="})", std::nullopt},
        {"not Latin-1", "{\"audioContent\": \"aGVs\xc4\x80G8=\"}", std::nullopt},
        {"number", R"({"audioContent": 12})", std::nullopt},
        {"missing", R"({"audio": "aGVsbG8="})", std::nullopt},
        {"array", R"(["aGVsbG8="])", std::nullopt},
        {"not JSON", "aGVsbG8=", std::nullopt},
    };
    for (const Reply& reply : replies) {
        SCOPED_TRACE(reply.what);
        server.on("POST", "/v1/text:synthesize", FakeResponse::json(200, reply.body));
        const Outcome outcome = outcomeOf(
            GoogleProvider::fromEnvironment()->generateSpeech("Hi.", "en-US-Standard-A", 1.0));
        EXPECT_EQ(outcome.audio, reply.audio);
        // A reply with audio must give no error at all.
        EXPECT_EQ(outcome.error, reply.audio ? QString() : reply.error);
    }
}

// An endpoint that is not a URL, or that has no scheme and host, and a speed that is not finite
// must all fail before anything is sent.
TEST_F(VoiceProviderTest, UnusableEndpointsAndSpeedsFailBeforeSending) {
    setEnv("DEEPGRAM_TTS_ENDPOINT", "not a url");
    setEnv("CARTESIA_TTS_ENDPOINT", "/tts/bytes");
    EXPECT_EQ(
        outcomeOf(DeepgramProvider::create()->generateSpeech("Hi.", "aura-luna-en", 1.0)).error,
        "Invalid API URL");
    EXPECT_EQ(outcomeOf(CartesiaProvider::create()->generateSpeech(
                            "Hi.", "a0e99841-438c-4a64-b679-ae501e7d6091", 1.0))
                  .error,
              "Invalid API URL");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(
        outcomeOf(OpenAIProvider::fromUserDefaults()->generateSpeech("Hi.", "alloy", nan)).error,
        "The speed must be a finite number");
    EXPECT_EQ(outcomeOf(AzureProvider::fromEnvironment("eastus")->generateSpeech(
                            "Hi.", "en-US-GuyNeural", std::numeric_limits<double>::infinity()))
                  .error,
              "The speed must be a finite number");
    EXPECT_EQ(server.requestCount(), 0);
}

// An address that would take the request's path into its query or fragment,
// or to another protocol, is refused before anything is sent, naming the
// variable it is set in.
TEST_F(VoiceProviderTest, AnAddressThatCannotTakeAPathIsRefused) {
    // Runs parallel to providerCases: the variable each provider reads its address from.
    const char* variables[] = {"OPENAI_BASE_URL", "GOOGLE_TTS_BASE_URL", "AZURE_TTS_ENDPOINT",
                               "CARTESIA_TTS_ENDPOINT", "DEEPGRAM_TTS_ENDPOINT"};
    const QList<ProviderCase> providers = providerCases();
    for (qsizetype p = 0; p < providers.size(); ++p) {
        const ProviderCase& provider = providers.at(p);
        SCOPED_TRACE(provider.name);
        const QString address = server.url(provider.path).toString();
        QUrl withUser = server.url(provider.path);
        withUser.setUserInfo("user:pw");
        // A query, a fragment, another scheme, and user info in the address are each refused with
        // "Invalid API URL", and the advice names the variable.
        for (const QString& configured : {address + "?x=1", address + "#frag",
                                          "ftp://127.0.0.1" + provider.path, withUser.toString()}) {
            setEnv(variables[p], configured.toUtf8());
            const Outcome outcome =
                outcomeOf(provider.make()->generateSpeech("Hi.", provider.voice, 1.0));
            EXPECT_EQ(outcome.error, "Invalid API URL") << configured.toStdString();
            EXPECT_TRUE(outcome.advice.contains(QString::fromLatin1(variables[p])))
                << outcome.advice.toStdString();
        }
        // Puts the working address back, so this provider's variable no longer holds a refused
        // value.
        setEnv(variables[p], server.url(provider.path).toString().toUtf8());
    }
    EXPECT_EQ(server.requestCount(), 0);
}

// The providers whose address is a base that paths go after send to the
// same path whether the address ends in "/" or not.
TEST_F(VoiceProviderTest, ABaseAddressEndingInASlashTakesThePathOnce) {
    const QList<ProviderCase> providers = providerCases();
    // Only OpenAI and Google take a base address that paths are appended to; the others take a
    // full endpoint.
    for (const auto& [p, variable] :
         {std::pair{0, "OPENAI_BASE_URL"}, std::pair{1, "GOOGLE_TTS_BASE_URL"}}) {
        const ProviderCase& provider = providers.at(p);
        SCOPED_TRACE(provider.name);
        server.on("POST", provider.path, provider.success("ID3-mp3-bytes"));
        // The base address with a trailing slash; the request path must still contain a single
        // slash there.
        setEnv(variable, (server.url("/v1").toString() + "/").toUtf8());
        const qsizetype from = server.requestCount();
        EXPECT_EQ(outcomeOf(provider.make()->generateSpeech("Hi.", provider.voice, 1.0)).error,
                  QString());
        ASSERT_EQ(server.requestCount(), from + 1);
        EXPECT_EQ(server.requests().at(from).path, provider.path);
    }
}

TEST_F(VoiceProviderTest, NoKeyReachesALogLineOrAnErrorText) {
    // The connection drops: a transport error for every provider.
    LogCapture log;
    QStringList errors;
    for (const ProviderCase& provider : providerCases()) {
        // The server drops the connection, so every provider must fail with a transport error.
        server.on("POST", provider.path, FakeResponse::drop());
        errors.append(outcomeOf(provider.make()->generateSpeech("Hi.", provider.voice, 1.0)).error);
    }
    for (const QString& error : errors) {
        EXPECT_FALSE(error.isEmpty());
    }
    // All log lines and error texts joined into one string, so each key is searched for in
    // everything at once.
    const QString everything = log.consoleLines().join(u'\n') + u'\n' + errors.join(u'\n');
    for (const QString& key : {openAIKey, googleKey, azureKey, cartesiaKey, deepgramKey}) {
        EXPECT_FALSE(everything.contains(key)) << key.toStdString();
    }

    // However the transport names the URL, its query and the key go.
    const QUrl url("https://tts.example/v1/text:synthesize?key=AIza%2Bsecret");
    const QString key = "AIza+secret";
    for (const QString& message :
         {"Error transferring " + url.toString() + " - server replied: Bad Gateway",
          "Error transferring " + url.toString(QUrl::FullyEncoded) + " - timeout",
          "Error transferring " + url.toDisplayString() + " - timeout",
          QString("Unexpected AIza+secret in reply")}) {
        // Whether the URL is written plain, fully encoded or in display form, or the key appears
        // on its own, no part of the key may remain.
        const QString described = HttpTTSProvider::describeTransportFailure(message, url, key);
        EXPECT_FALSE(described.contains("secret")) << described.toStdString();
    }
    // The URL is kept in the message with its query removed.
    EXPECT_EQ(HttpTTSProvider::describeTransportFailure(
                  "Error transferring " + url.toString() + " - timeout", url, key),
              "Error transferring https://tts.example/v1/text:synthesize - timeout");
    // A message that mentions neither the URL nor the key passes through unchanged.
    EXPECT_EQ(HttpTTSProvider::describeTransportFailure("Connection refused", url, key),
              "Connection refused");
}

TEST_F(VoiceProviderTest, DescriptiveFactsOfEachProvider) {
    struct Facts {
        std::shared_ptr<TTSProvider> provider;
        QString name;
        VoiceTier tier;
        double cost;
        qsizetype voices;
    };
    const QList<Facts> facts{
        {OpenAIProvider::fromUserDefaults(), "OpenAI", VoiceTier::premium, 1.5e-5,
         OpenAIProvider::availableVoices().size()},
        {GoogleProvider::fromEnvironment(), "Google Cloud", VoiceTier::standard, 4e-6,
         GoogleProvider::availableVoices().size()},
        {AzureProvider::fromEnvironment("eastus"), "Azure", VoiceTier::premium, 1.5e-5,
         AzureProvider::availableVoices().size()},
        {CartesiaProvider::create(), "Cartesia", VoiceTier::premium, 2.5e-5,
         CartesiaProvider::voices().size()},
        {DeepgramProvider::create(), "Deepgram", VoiceTier::premium, 1.5e-5,
         DeepgramProvider::voices().size()},
    };
    // Runs parallel to facts: the expected size of each provider's voice list.
    const QList<qsizetype> voiceCounts{6, 16, 8, 5, 9};
    for (qsizetype i = 0; i < facts.size(); ++i) {
        EXPECT_EQ(facts.at(i).provider->getProviderName(), facts.at(i).name);
        EXPECT_EQ(facts.at(i).provider->getTier(), facts.at(i).tier);
        EXPECT_DOUBLE_EQ(facts.at(i).provider->getCostPerCharacter(), facts.at(i).cost);
        EXPECT_EQ(facts.at(i).voices, voiceCounts.at(i)) << facts.at(i).name.toStdString();
    }
    // The length limit in the message is the number passed in.
    EXPECT_EQ(TTSProviderError::textTooLong(4000).description(),
              "Text exceeds maximum length of 4000 characters");
    EXPECT_EQ(TTSProviderError::invalidResponse().description(), "Invalid response from server");
}

} // namespace
