#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/UserDefaults.h"
#include "platform/linux/GstAudioEngine.h"
#include "services/speech/Mp3Join.h"
#include "services/speech/OpenAIClient.h"
#include "services/speech/TTSCacheService.h"
#include "support/FakeHttpServer.h"
#include "support/FakeSecretStore.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <memory>

#include <glib.h>

namespace {

using speech::errorOf;
using speech::filesIn;
using speech::readFile;
using speech::resultOf;

const QString speechPath = QStringLiteral("/v1/audio/speech");

QString repeated(QChar c, int count) {
    return QString(count, c);
}

// Three sentences of 3000 characters: three chunks of one sentence each.
QString threeChunkText() {
    return repeated('A', 2999) + QStringLiteral(". ") + repeated('B', 2999) + QStringLiteral(". ") +
           repeated('C', 2999) + u'.';
}

// Six chunks of one letter each: "A…A. B…B. … F…F."
QString sixChunkText() {
    QString text;
    for (const char letter : QByteArray("ABCDEF")) {
        text += repeated(QChar::fromLatin1(letter), 2999) + QStringLiteral(". ");
    }
    return text.trimmed();
}

QString inputOf(const RecordedRequest& request) {
    return request.json().object().value("input").toString();
}

class SpeechClientTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
    }

    std::unique_ptr<OpenAIClient> makeClient(std::optional<QString> keychainEntry = std::nullopt) {
        return std::make_unique<OpenAIClient>([keychainEntry](const QString&, bool) {
            return keychainEntry ? KeychainRead::found(*keychainEntry) : KeychainRead::absent();
        });
    }

    // Speaks the text, recording the progress the client reports, and
    // failing when a step comes after the audio.
    QFuture<QUrl> speakTracked(OpenAIClient& client, const QString& text,
                               QList<QPair<double, QString>>& progress) {
        auto audio = std::make_shared<QFuture<QUrl>>();
        OpenAISpeech::Options options;
        options.progress = [&progress, audio](double value, const QString& message) {
            // Not yet handed out is before the audio too.
            EXPECT_FALSE(audio->isValid() && audio->isFinished())
                << message.toStdString() << " after the audio";
            progress.append({value, message});
        };
        *audio = client.speak(text, TTSVoice::nova, 1.0, std::move(options)).audio();
        return *audio;
    }

    QStringList inputs() const {
        QStringList result;
        for (const RecordedRequest& request : server.requests("POST", speechPath)) {
            result.append(inputOf(request));
        }
        return result;
    }

    FakeHttpServer server;
};

TEST_F(SpeechClientTest, SendsTheSpeechRequestAndCachesTheAnswer) {
    const QByteArray answer = speech::audioAnswer("mp3-bytes");
    server.on("POST", speechPath, FakeResponse::bytes(200, answer, "audio/mpeg"));
    LogCapture log;
    auto client = makeClient();

    const QUrl first = resultOf(client->generateSpeech("Hello there.", TTSVoice::nova, 1.0));
    ASSERT_EQ(server.requestCount(), 1);
    const RecordedRequest request = server.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, speechPath);
    EXPECT_EQ(request.header("Authorization"), "Bearer test-key");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.body.contains('\n')) << "compact JSON";
    EXPECT_EQ(
        request.json().object(),
        QJsonObject(
            {{"model", "tts-1"}, {"input", "Hello there."}, {"voice", "nova"}, {"speed", 1.0}}));

    EXPECT_EQ(QFileInfo(first.toLocalFile()).absolutePath(), AppPaths::temporary());
    EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.mp3$")
                    .match(first.fileName())
                    .hasMatch())
        << first.fileName().toStdString();
    EXPECT_EQ(readFile(first.toLocalFile()), answer);

    const QString endpoint = server.url("/v1/audio/speech").toString();
    // Stored as the answer is handed on, not before.
    ASSERT_TRUE(
        waitUntil([&] { return log.hasConsoleLine("💾 Cached new audio for single chunk"); }));
    EXPECT_EQ(log.consoleLines(),
              QStringList({"✅ Loaded OpenAI API key from environment variable",
                           "🔍 OpenAIClient.generateSpeech called",
                           "   - Text length: 12 characters",
                           "   - Max chunk size: 4000",
                           "   - Voice: nova",
                           "✅ Text is within limit, processing as single chunk",
                           "💾 Cache MISS for single chunk - generating new audio",
                           "🎙️ generateSpeechChunk called with 12 characters",
                           "   - Voice enum: nova",
                           "   - Voice rawValue: nova",
                           "   - Speed: 1.0",
                           "📤 Sending TTS request to OpenAI",
                           "   - Endpoint: " + endpoint,
                           "   - Input text length: 12 characters",
                           "   - Voice being sent to API: 'nova'",
                           "📤 Request sent: /audio/speech",
                           "📥 Received response from OpenAI",
                           "   - Status code: 200",
                           "   - Response size: " + QString::number(answer.size()) + " bytes",
                           "💾 Cached new audio for single chunk"}));

    // The same text again comes from the cache, as a file of the caller's own.
    log.clear();
    ASSERT_TRUE(QFile::remove(first.toLocalFile()));
    const QUrl second = resultOf(client->generateSpeech("Hello there.", TTSVoice::nova, 1.0));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(log.hasConsoleLine("💾 Cache HIT for single chunk - returning cached audio"));
    EXPECT_EQ(QFileInfo(second.toLocalFile()).absolutePath(), AppPaths::temporary());
    EXPECT_EQ(readFile(second.toLocalFile()), answer);
    ASSERT_TRUE(QFile::remove(second.toLocalFile()));
    EXPECT_EQ(
        readFile(
            resultOf(client->generateSpeech("Hello there.", TTSVoice::nova, 1.0)).toLocalFile()),
        answer);
    EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(SpeechClientTest, FourThousandCharactersGoWholeAndOneMoreIsSplit) {
    server.on("POST", speechPath, [](const RecordedRequest& request) {
        return FakeResponse::bytes(200, speech::audioAnswer(inputOf(request).left(1).toUtf8()));
    });
    auto client = makeClient();
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");

    // 4000 code points, the family's five among them: one request, untrimmed.
    const QString whole = u' ' + repeated('x', 3993) + family + u' ';
    resultOf(client->generateSpeech(whole, TTSVoice::alloy, 1.0));
    EXPECT_EQ(inputs(), QStringList{whole});

    LogCapture log;
    const QString split = repeated('A', 2000) + QStringLiteral(". ") + repeated('B', 1998) + u'.';
    const QUrl joined = resultOf(client->generateSpeech(split, TTSVoice::alloy, 1.0));
    EXPECT_EQ(speech::sorted(inputs().mid(1)), OpenAIClient::splitTextIntoChunks(split, 4000));
    EXPECT_EQ(speech::sorted(inputs().mid(1)),
              QStringList({repeated('A', 2000) + u'.', repeated('B', 1998) + u'.'}));
    EXPECT_EQ(readFile(joined.toLocalFile()), speech::audioAnswer("A") + speech::audioAnswer("B"));
    EXPECT_TRUE(log.hasConsoleLine("   - Text length: 4001 characters"));
    EXPECT_TRUE(
        log.hasConsoleLine("⚠️ Text exceeds 4000 characters, splitting into chunks..."));
    EXPECT_TRUE(log.hasConsoleLine("📝 Splitting text into 2 chunks for TTS"));
    EXPECT_TRUE(log.hasConsoleLine("✅ Combined 2 audio chunks into single file"));
}

// The service counts code points: characters made of several are cut
// between, never inside, and no request is over the limit.
TEST_F(SpeechClientTest, NoRequestIsOverTheLimitInCodePoints) {
    server.on("POST", speechPath, FakeResponse::bytes(200, speech::audioAnswer(), "audio/mpeg"));
    auto client = makeClient();
    for (const speech::ScriptText& text : speech::textsInScripts(OpenAIClient::maxChunkSize)) {
        SCOPED_TRACE(text.name);
        const qsizetype before = inputs().size();
        resultOf(client->generateSpeech(text.text, TTSVoice::alloy, 1.0));
        const QStringList sent = inputs().mid(before);
        EXPECT_GT(sent.size(), 1);
        speech::expectChunksFit(sent, text.text, OpenAIClient::maxChunkSize);
    }
}

TEST_F(SpeechClientTest, JoinsChunksInOrderAndReportsProgress) {
    const QList<QByteArray> fixtures{readFile(speech::fixturePath("chunk1.mp3")),
                                     readFile(speech::fixturePath("chunk2.mp3")),
                                     readFile(speech::fixturePath("chunk3.mp3"))};
    server.on("POST", speechPath, [fixtures](const RecordedRequest& request) {
        const int index = inputOf(request).at(0).unicode() - 'A';
        return FakeResponse::bytes(200, fixtures.value(index), "audio/mpeg");
    });
    QList<QPair<double, QString>> progress;
    LogCapture log;
    auto client = makeClient();

    const QUrl joined = resultOf(speakTracked(*client, threeChunkText(), progress));
    EXPECT_EQ(speech::sorted(inputs()), OpenAIClient::splitTextIntoChunks(threeChunkText(), 4000));
    EXPECT_EQ(readFile(joined.toLocalFile()), Mp3Join::join(fixtures));
    double sum = 0;
    for (const char* name : {"chunk1.mp3", "chunk2.mp3", "chunk3.mp3"}) {
        sum += speech::gstreamerDuration(speech::fixturePath(QString::fromLatin1(name)));
    }
    EXPECT_NEAR(speech::gstreamerDuration(joined.toLocalFile()), sum + 0.15, 0.15);

    ASSERT_EQ(progress.size(), 3);
    EXPECT_DOUBLE_EQ(progress[0].first, 0.5);
    EXPECT_DOUBLE_EQ(progress[1].first, 0.5 + 0.4 / 3);
    EXPECT_DOUBLE_EQ(progress[2].first, 0.5 + 0.8 / 3);
    EXPECT_EQ(progress[0].second, "Generating audio (1/3 chunks)...");
    EXPECT_EQ(progress[1].second, "Generating audio (2/3 chunks)...");
    EXPECT_EQ(progress[2].second, "Generating audio (3/3 chunks)...");

    // Chunk files go once joined and cached; the caller owns the result.
    EXPECT_TRUE(waitUntil([&] {
        return filesIn(AppPaths::temporary()) == QStringList{joined.fileName()};
    })) << filesIn(AppPaths::temporary()).join(' ').toStdString();
    for (const char* line :
         {"🎙️ Generating audio for chunk 2/3...", "💾 Cache MISS for chunk 2/3 - generating",
          "💾 Cached chunk 2/3", "✅ Combined 3 audio chunks into single file"}) {
        EXPECT_TRUE(log.hasConsoleLine(QString::fromUtf8(line))) << line;
    }
}

TEST_F(SpeechClientTest, EqualChunksCostOneRequest) {
    server.on("POST", speechPath, FakeResponse::bytes(200, speech::audioAnswer("same")));
    LogCapture log;
    auto client = makeClient();
    const QString sentence = repeated('A', 2999) + u'.';

    const QUrl joined =
        resultOf(client->generateSpeech(sentence + u' ' + sentence, TTSVoice::fable, 1.0));
    EXPECT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(log.hasConsoleLine("⏳ Chunk 2/2 is on its way already - waiting for that answer"));
    EXPECT_EQ(readFile(joined.toLocalFile()),
              speech::audioAnswer("same") + speech::audioAnswer("same"));
}

// A run cancelled while its audio is being made leaves no file behind.
TEST_F(SpeechClientTest, ACancelledRunLeavesNoFile) {
    server.on("POST", speechPath, FakeResponse::bytes(200, speech::audioAnswer("cached")));
    auto client = makeClient();
    const QUrl first = resultOf(client->generateSpeech("Hello there.", TTSVoice::nova, 1.0));
    ASSERT_TRUE(QFile::remove(first.toLocalFile()));
    // The answer's own name goes once the cache has it.
    ASSERT_TRUE(waitUntil([] { return speech::filesIn(AppPaths::temporary()).isEmpty(); }));

    LogCapture log;
    // Found in the cache, its copy is made for a caller that has gone.
    QFuture<QUrl> speech = client->generateSpeech("Hello there.", TTSVoice::nova, 1.0);
    speech.cancel();
    ASSERT_TRUE(waitUntil([&] {
        return log.hasConsoleLine("💾 Cache HIT for single chunk - returning cached audio");
    }));
    for (int step = 0; step < 2; ++step) { // the copy, then its removal
        QThreadPool::globalInstance()->waitForDone();
        ASSERT_TRUE(waitForPostedWork());
    }
    EXPECT_EQ(speech::filesIn(AppPaths::temporary()), QStringList());
    EXPECT_EQ(server.requestCount(), 1);
}

// Stopping a run ends its audio at once and asks for nothing more; a request
// already sent was paid for: it is let finish, and its answer is told and
// kept in the cache.
TEST_F(SpeechClientTest, StoppingARunSendsNothingMoreAndKeepsWhatWasSent) {
    const QByteArray mp3 = speech::readFile(speech::fixturePath("chunk1.mp3"));
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg").held());
    auto client = makeClient();
    const struct {
        const char* name;
        QString text;
        qsizetype open;
    } cases[] = {{"one chunk", QStringLiteral("Hello there."), 1},
                 {"six chunks", sixChunkText(), 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = server.requestCount();
        QStringList told;
        OpenAISpeech::Options options;
        options.payer.answered = [&told](const QString& text) { told << text; };
        LogCapture log;
        const SpeechJob job = client->speak(c.text, TTSVoice::fable, 1.0, std::move(options));
        ASSERT_TRUE(waitUntil([&] {
            return server.heldRequests().size() == c.open && speech::requestsSent(log) == c.open;
        }));
        job.cancel();
        EXPECT_TRUE(job.audio().isCanceled()) << "the audio is not cancelled at once";
        EXPECT_TRUE(job.audio().isFinished()) << "the audio waits for the answers on their way";
        EXPECT_FALSE(waitUntil([&] { return server.heldRequests().size() < c.open; }, 500))
            << "a request sent was closed";
        server.releaseAll();
        ASSERT_TRUE(waitUntil([&] { return told.size() == c.open; })) << told.size() << " told";
        TTSCacheService cache;
        for (const QString& text : told) {
            EXPECT_TRUE(resultOf(cache.getCachedAudio(text, "fable", 1.0))) << "not kept";
        }
        EXPECT_EQ(server.requestCount(), before + c.open) << "asked for after the stop";
        EXPECT_TRUE(waitUntil([&] { return filesIn(AppPaths::temporary()).isEmpty(); }));
    }
}

// Every answer the service gives was paid for: its text is told as it comes
// in and the cache keeps it, also when the run was given up meanwhile. A
// text found in the cache is told nothing.
TEST_F(SpeechClientTest, EveryAnswerIsToldAndKeptEvenAfterTheRunEnded) {
    // C fails once the test lets it; the others are answered at once, or
    // when the test lets them.
    bool holding = false;
    const QByteArray mp3 = speech::readFile(speech::fixturePath("chunk1.mp3"));
    server.on("POST", speechPath, [&holding, mp3](const RecordedRequest& request) {
        if (inputOf(request).startsWith('C')) {
            return FakeResponse::json(500, R"({"error":"down"})").held();
        }
        FakeResponse answer = FakeResponse::bytes(200, mp3, "audio/mpeg");
        return holding ? answer.held() : answer;
    });
    auto client = makeClient();
    const struct {
        const char* name;
        QString text;
        qsizetype open; // requests held when the run is given up; 0: C fails
        qsizetype answered;
    } cases[] = {
        // Given up, then the answers on their way come.
        {"one request, given up", QStringLiteral("Hello there."), 1, 1},
        {"chunks, given up", sixChunkText().replace('C', 'G'), 4, 4},
        // All but C are answered before it fails.
        {"chunks, one failing",
         sixChunkText().replace('A', 'H').replace('B', 'I').replace('D', 'J'), 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        holding = c.open > 0;
        QStringList told;
        OpenAISpeech::Options options;
        options.sharesCachedFile = true;
        options.payer.answered = [&told](const QString& text) { told << text; };
        LogCapture log;
        const SpeechJob job = client->speak(c.text, TTSVoice::fable, 1.0, std::move(options));
        QFuture<QUrl> audio = job.audio();
        if (holding) {
            ASSERT_TRUE(waitUntil([&] {
                return server.heldRequests().size() == c.open &&
                       speech::requestsSent(log) == c.open;
            }));
            audio.cancel();
        } else {
            ASSERT_TRUE(waitUntil([&] { return told.size() == c.answered; }));
        }
        // The answers come after the run was given up, or C fails.
        server.releaseAll();
        ASSERT_TRUE(waitUntil([&] { return told.size() == c.answered && audio.isFinished(); }))
            << told.size() << " told";
        EXPECT_FALSE(waitUntil([&] { return told.size() > c.answered; }, 500));
        EXPECT_TRUE(holding ? audio.isCanceled() : errorOf(audio).has_value());
        TTSCacheService cache;
        for (const QString& text : told) {
            EXPECT_TRUE(resultOf(cache.getCachedAudio(text, "fable", 1.0))) << "not kept";
            EXPECT_TRUE(inputs().contains(text));
        }
        EXPECT_TRUE(waitUntil([&] { return filesIn(AppPaths::temporary()).isEmpty(); }))
            << filesIn(AppPaths::temporary()).join(' ').toStdString();
    }
    // Found in the cache: nothing is asked for, nothing told.
    holding = false;
    QStringList told;
    OpenAISpeech::Options options;
    options.payer.answered = [&told](const QString& text) { told << text; };
    const qsizetype before = server.requestCount();
    ASSERT_TRUE(speech::finish(
        client->speak(QStringLiteral("Hello there."), TTSVoice::fable, 1.0, std::move(options))
            .audio()));
    EXPECT_EQ(server.requestCount(), before);
    EXPECT_TRUE(told.isEmpty());
}

// A chunk on its way when another fails is let finish and kept: the next
// read asks only for the one that failed.
TEST_F(SpeechClientTest, RetryRequestsOnlyTheMissingChunks) {
    // First run: A is answered and cached, B fails while C is still open.
    bool firstRun = true;
    server.on("POST", speechPath, [&firstRun](const RecordedRequest& request) {
        const QString input = inputOf(request);
        if (firstRun && input.startsWith('B')) {
            return FakeResponse::text(500, "boom").held();
        }
        if (firstRun && input.startsWith('C')) {
            return FakeResponse::bytes(200, speech::audioAnswer("C")).held();
        }
        return FakeResponse::bytes(200, speech::audioAnswer(input.left(1).toUtf8()));
    });
    LogCapture log;
    auto client = makeClient();
    const QStringList chunks = OpenAIClient::splitTextIntoChunks(threeChunkText(), 4000);

    const QFuture<QUrl> failing = client->generateSpeech(threeChunkText(), TTSVoice::onyx, 1.0);
    ASSERT_TRUE(waitUntil([&] {
        return log.hasConsoleLine("💾 Cached chunk 1/3") && server.heldRequests().size() == 2 &&
               speech::requestsSent(log) == 3;
    }));
    server.release(inputOf(server.heldRequests().at(0)).startsWith('B') ? 0 : 1);
    const auto error = errorOf(failing);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "API Error (500): boom");
    ASSERT_EQ(server.heldRequests().size(), 1) << "the request for C was closed";
    server.release(0);
    ASSERT_TRUE(waitUntil([&] { return log.hasConsoleLine("💾 Cached chunk 3/3"); }));
    EXPECT_TRUE(waitUntil([&] { return filesIn(AppPaths::temporary()).isEmpty(); }))
        << "no chunk file is left behind";

    firstRun = false;
    const qsizetype sentBefore = server.requestCount();
    const QUrl joined = resultOf(client->generateSpeech(threeChunkText(), TTSVoice::onyx, 1.0));
    EXPECT_EQ(inputs().mid(sentBefore), chunks.mid(1, 1)) << "A and C come from the cache";
    EXPECT_EQ(readFile(joined.toLocalFile()),
              speech::audioAnswer("A") + speech::audioAnswer("B") + speech::audioAnswer("C"));
}

TEST_F(SpeechClientTest, ChunksAnsweredOutOfOrderJoinInOrderFourAtATime) {
    // Every answer waits for the test, which answers the latest chunk first.
    server.on("POST", speechPath, [](const RecordedRequest& request) {
        return FakeResponse::bytes(200, speech::audioAnswer(inputOf(request).left(1).toUtf8()))
            .held();
    });
    qsizetype answered = 0;
    qsizetype mostInFlight = 0;
    QObject::connect(&server, &FakeHttpServer::requestReceived, [&] {
        mostInFlight = std::max(mostInFlight, server.requestCount() - answered);
    });
    QList<QPair<double, QString>> progress;
    LogCapture log;
    auto client = makeClient();

    const QFuture<QUrl> speech = speakTracked(*client, sixChunkText(), progress);
    QString answerOrder;
    while (answered < 6) {
        const qsizetype expected = std::min<qsizetype>(4, 6 - answered);
        ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == expected; }))
            << "after " << answered << " answers";
        if (answerOrder == "DEFCB") {
            // B to F are in, A is not: progress still shows the first chunk.
            QCoreApplication::processEvents();
            EXPECT_EQ(progress.size(), 1);
        }
        const QList<RecordedRequest> held = server.heldRequests();
        qsizetype latest = 0;
        for (qsizetype i = 1; i < held.size(); ++i) {
            if (inputOf(held.at(i)) > inputOf(held.at(latest))) {
                latest = i;
            }
        }
        answerOrder += inputOf(held.at(latest)).at(0);
        ++answered;
        server.release(latest);
    }
    const QUrl joined = resultOf(speech);

    EXPECT_EQ(answerOrder, "DEFCBA");
    EXPECT_EQ(mostInFlight, 4);
    QByteArray letters;
    for (const char letter : QByteArray("ABCDEF")) {
        letters += speech::audioAnswer(QByteArray(1, letter));
    }
    EXPECT_EQ(readFile(joined.toLocalFile()), letters);
    EXPECT_EQ(speech::sorted(inputs()), OpenAIClient::splitTextIntoChunks(sixChunkText(), 4000))
        << "one request per chunk, with the chunk's text";
    ASSERT_EQ(progress.size(), 6);
    for (int k = 0; k < 6; ++k) {
        EXPECT_DOUBLE_EQ(progress[k].first, 0.5 + 0.4 * k / 6);
        EXPECT_EQ(progress[k].second,
                  QStringLiteral("Generating audio (%1/6 chunks)...").arg(k + 1));
    }
    EXPECT_TRUE(waitUntil(
        [&] { return filesIn(AppPaths::temporary()) == QStringList{joined.fileName()}; }));
    EXPECT_TRUE(log.hasConsoleLine("✅ Combined 6 audio chunks into single file"));
}

// A text asked for already in the same way, for any caller, is waited for
// instead of being asked again: whether its caller goes on, was stopped, or
// asks for a longer text of the same chunks. The answer serves every caller
// waiting; only the caller that asked is told it paid.
TEST_F(SpeechClientTest, ATextOnItsWayIsAskedForOnceForEveryCaller) {
    bool holding = true;
    server.on("POST", speechPath, [&holding](const RecordedRequest& request) {
        FakeResponse answer =
            FakeResponse::bytes(200, speech::audioAnswer(inputOf(request).left(1).toUtf8()));
        return holding ? answer.held() : answer;
    });
    auto client = makeClient();
    const QString longer = sixChunkText() + QStringLiteral(" One more sentence.");
    const struct {
        const char* name;
        QString first;
        QString second;
        bool stopFirst;
        qsizetype held; // when the second is asked for
        TTSVoice voice; // a cache of its own
    } cases[] = {
        {"one request, stopped and asked again", QStringLiteral("Hello there."),
         QStringLiteral("Hello there."), true, 1, TTSVoice::alloy},
        {"one request, asked twice", QStringLiteral("Hello there."), QStringLiteral("Hello there."),
         false, 1, TTSVoice::echo},
        {"chunks, stopped and asked again", sixChunkText(), sixChunkText(), true, 4,
         TTSVoice::fable},
        {"chunks, then a longer text", sixChunkText(), longer, false, 4, TTSVoice::onyx},
    };
    const auto chunksOf = [](const QString& text) {
        return text.size() <= 4000 ? QStringList{text}
                                   : OpenAIClient::splitTextIntoChunks(text, 4000);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        holding = true;
        const qsizetype before = server.requestCount();
        QStringList firstPaid;
        QStringList secondPaid;
        OpenAISpeech::Options firstOptions;
        firstOptions.payer.answered = [&firstPaid](const QString& text) { firstPaid << text; };
        OpenAISpeech::Options secondOptions;
        secondOptions.payer.answered = [&secondPaid](const QString& text) { secondPaid << text; };
        LogCapture log;
        const SpeechJob first = client->speak(c.first, c.voice, 1.0, std::move(firstOptions));
        ASSERT_TRUE(waitUntil([&] {
            return server.heldRequests().size() == c.held && speech::requestsSent(log) == c.held;
        }));
        if (c.stopFirst) {
            first.cancel();
        }
        const SpeechJob second = client->speak(c.second, c.voice, 1.0, std::move(secondOptions));
        EXPECT_FALSE(waitUntil([&] { return server.heldRequests().size() > c.held; }, 500))
            << "a text on its way was asked for again";
        holding = false;
        server.releaseAll();
        ASSERT_TRUE(waitUntil([&] { return second.audio().isFinished(); }));
        const QUrl audio = resultOf(second.audio());
        if (!c.stopFirst) {
            EXPECT_TRUE(resultOf(first.audio()).isValid());
        }

        // Each distinct text once, paid by whoever asked for it.
        QStringList distinct = chunksOf(c.first) + chunksOf(c.second);
        distinct.removeDuplicates();
        const QStringList sent = inputs().mid(before);
        EXPECT_EQ(speech::sorted(sent), speech::sorted(distinct));
        EXPECT_TRUE(waitUntil([&] { return firstPaid.size() + secondPaid.size() == sent.size(); }));
        EXPECT_EQ(speech::sorted(firstPaid + secondPaid), speech::sorted(sent));
        if (c.stopFirst) {
            EXPECT_EQ(firstPaid.size(), c.held) << "the stopped caller paid for what it asked";
        }
        // The audio holds every chunk's answer, in order.
        QByteArray expected;
        for (const QString& chunk : chunksOf(c.second)) {
            expected += speech::audioAnswer(chunk.left(1).toUtf8());
        }
        EXPECT_EQ(readFile(audio.toLocalFile()), expected);
    }
}

// An answer without audio would be left out of the joined file, the read
// going on with a part silently missing, or handed to the player, which
// cannot play it: it fails the text instead, saying which chunk (the one
// chunk of a short text is 1/1), as the other chunk failures do. The answer
// was paid for.
TEST_F(SpeechClientTest, AChunkWithoutAudioFailsTheText) {
    // B's answer waits until every request has come, so that all are paid.
    server.on("POST", speechPath, [](const RecordedRequest& request) {
        const QString input = inputOf(request);
        return input.startsWith('B')
                   ? FakeResponse::bytes(200, speech::tagWithoutAudio(), "audio/mpeg").held()
                   : FakeResponse::bytes(200, speech::audioAnswer(input.left(1).toUtf8()),
                                         "audio/mpeg");
    });
    auto client = makeClient();
    const struct {
        const char* name;
        QString text;
        qsizetype requests;
        QString position;
    } cases[] = {
        {"one chunk", QStringLiteral("Bare tag, no frame."), 1, "1/1"},
        {"the second of three", threeChunkText(), 3, "2/3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const qsizetype before = server.requestCount();
        LogCapture log;
        QStringList paid;
        OpenAISpeech::Options options;
        options.sharesCachedFile = true;
        options.payer.answered = [&paid](const QString& text) { paid << text; };
        const SpeechJob job = client->speak(c.text, TTSVoice::alloy, 1.0, std::move(options));
        ASSERT_TRUE(waitUntil([&] { return server.requestCount() == before + c.requests; }));
        server.releaseAll();
        const auto error = errorOf(job.audio());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), OpenAIError::Kind::noAudio);
        const QString said = "The speech service answered chunk " + c.position + " with no audio.";
        EXPECT_EQ(error->description(), said);
        EXPECT_TRUE(log.hasConsoleLine("❌ TTS generation failed: " + said));
        EXPECT_TRUE(waitUntil([&] { return paid.size() == c.requests; }))
            << "an answer was not told";
        EXPECT_TRUE(waitUntil([] { return filesIn(AppPaths::temporary()).isEmpty(); }));
    }
}

// Stop withdraws every request of the read that has not left this computer
// (Qt sends at most six at once to one service; the others wait for a
// connection): the service never sees it, nothing is paid, and the next read
// of the text asks for it anew. A request another read still waits for is
// not withdrawn.
TEST_F(SpeechClientTest, AStopWithdrawsTheRequestsNotSentAndTheNextReadAsksAnew) {
    // The busy texts take every connection until the test lets them go.
    server.on("POST", speechPath, [](const RecordedRequest& request) {
        const QString input = inputOf(request);
        const FakeResponse answer =
            FakeResponse::bytes(200, speech::audioAnswer(input.left(1).toUtf8()), "audio/mpeg");
        return input.startsWith(QStringLiteral("Busy")) ? FakeResponse(answer).held() : answer;
    });
    auto client = makeClient();
    const int connections = 6;
    const struct {
        const char* name;
        QString text;
        qsizetype asked;   // requests handed on when Stop comes
        bool anotherWaits; // a second read of the same text goes on
    } cases[] = {
        {"one chunk", QStringLiteral("Hello there."), 1, false},
        {"six chunks", sixChunkText(), 4, false},
        {"one chunk another read waits for", QStringLiteral("Good morning."), 1, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<SpeechJob> busy;
        for (int i = 0; i < connections; ++i) {
            busy << client->speak(QStringLiteral("Busy %1 %2.").arg(round).arg(i), TTSVoice::echo,
                                  1.0, {});
        }
        ++round;
        ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == connections; }));
        const QStringList chunks =
            c.asked == 1 ? QStringList{c.text} : OpenAIClient::splitTextIntoChunks(c.text, 4000);
        const auto sent = [&] {
            return std::count_if(chunks.cbegin(), chunks.cend(),
                                 [&](const QString& chunk) { return inputs().count(chunk) > 0; });
        };

        int asked = 0;
        int answered = 0;
        int unanswered = 0;
        OpenAISpeech::Options options;
        options.payer = {[&](const QString&) { ++asked; }, [&](const QString&) { ++answered; },
                         [&](const QString&) { ++unanswered; }};
        const SpeechJob stopped = client->speak(c.text, TTSVoice::nova, 1.0, std::move(options));
        ASSERT_TRUE(waitUntil([&] { return asked == c.asked; }));
        SpeechJob waiting;
        if (c.anotherWaits) {
            LogCapture log;
            waiting = client->speak(c.text, TTSVoice::nova, 1.0, {});
            ASSERT_TRUE(waitUntil([&] {
                return log.hasConsoleLine(
                    "⏳ The text is on its way already - waiting for that answer");
            }));
        }
        stopped.cancel();
        if (!c.anotherWaits) {
            EXPECT_TRUE(waitUntil([&] { return unanswered == c.asked; }))
                << unanswered << " of " << c.asked << " withdrawn";
        }
        server.releaseAll();
        for (const SpeechJob& job : busy) {
            ASSERT_TRUE(speech::finish(job.audio()));
        }
        if (c.anotherWaits) {
            EXPECT_TRUE(resultOf(waiting.audio()).isValid());
            EXPECT_EQ(sent(), 1) << "the text another read waits for was not sent";
            continue;
        }
        EXPECT_FALSE(waitUntil([&] { return sent() > 0; }, 500)) << "a withdrawn request was sent";
        EXPECT_EQ(answered, 0) << "paid for what was withdrawn";

        // Read again: asked for anew, every chunk once.
        const QUrl again = resultOf(client->speak(c.text, TTSVoice::nova, 1.0, {}).audio());
        ASSERT_TRUE(again.isValid());
        EXPECT_EQ(sent(), chunks.size());
        const QStringList all = inputs();
        EXPECT_EQ(all.size(), QSet<QString>(all.cbegin(), all.cend()).size())
            << "a text was sent twice";
    }
}

// The first failure ends the text: nothing more is asked for.
TEST_F(SpeechClientTest, AFailedChunkStopsTheOthers) {
    // A, C and D wait; B fails once all four have gone.
    server.on("POST", speechPath, [](const RecordedRequest& request) {
        const QString input = inputOf(request);
        return input.startsWith('B')
                   ? FakeResponse::text(500, "boom").held()
                   : FakeResponse::bytes(200, speech::audioAnswer(input.left(1).toUtf8())).held();
    });
    QList<QPair<double, QString>> progress;
    LogCapture log;
    auto client = makeClient();

    const QFuture<QUrl> speech = speakTracked(*client, sixChunkText(), progress);
    ASSERT_TRUE(waitUntil(
        [&] { return server.heldRequests().size() == 4 && speech::requestsSent(log) == 4; }));
    const QList<RecordedRequest> held = server.heldRequests();
    for (qsizetype i = 0; i < held.size(); ++i) {
        if (inputOf(held.at(i)).startsWith('B')) {
            server.release(i);
        }
    }
    const auto error = errorOf(speech);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "API Error (500): boom");
    EXPECT_FALSE(waitUntil([&] { return server.requestCount() > 4; }, 300))
        << "nothing is requested after the failure";
    // Those on their way (all sent but B) are paid for: they finish, and
    // are kept.
    const qsizetype open = server.heldRequests().size();
    EXPECT_EQ(open, server.requestCount() - 1);
    server.releaseAll();
    ASSERT_TRUE(
        waitUntil([&] { return log.consoleLines().filter("💾 Cached chunk").size() == open; }));
    EXPECT_TRUE(waitUntil([&] { return filesIn(AppPaths::temporary()).isEmpty(); }))
        << "no chunk file is left behind";
    for (const QString& input : inputs()) {
        EXPECT_TRUE(QStringLiteral("ABCD").contains(input.at(0))) << input.left(1).toStdString();
    }
    EXPECT_EQ(log.consoleLines().count("❌ TTS generation failed: API Error (500): boom"), 1);
    QCoreApplication::processEvents();
    ASSERT_EQ(progress.size(), 1);
    EXPECT_EQ(progress.first().second, "Generating audio (1/6 chunks)...");
}

TEST_F(SpeechClientTest, FailuresCarryTheirDescriptions) {
    struct Case {
        int status;
        QByteArray body;
        QString description;
    };
    const Case cases[] = {
        {401, "Incorrect API key provided", "API Error (401): Incorrect API key provided"},
        {429, "Rate limit reached", "API Error (429): Rate limit reached"},
        {500, "The server had an error", "API Error (500): The server had an error"},
        {500, "\xff\xfe\x80 not UTF-8", "API Error (500): Unknown error"},
    };
    auto client = makeClient();
    for (const Case& c : cases) {
        server.on("POST", speechPath, FakeResponse::text(c.status, c.body));
        LogCapture log;
        const auto error = errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0));
        ASSERT_TRUE(error) << c.status;
        EXPECT_EQ(error->kind(), OpenAIError::Kind::apiError);
        EXPECT_EQ(error->statusCode(), c.status);
        EXPECT_EQ(error->description(), c.description);
        EXPECT_TRUE(log.hasConsoleLine("❌ OpenAI API error: " + QString::number(c.status)));
        EXPECT_TRUE(log.hasConsoleLine("❌ TTS generation failed: " + c.description));
    }
    EXPECT_EQ(filesIn(AppPaths::temporary()), QStringList());
}

TEST_F(SpeechClientTest, TextsThatCannotBeSentFailClearly) {
    server.on("POST", speechPath, FakeResponse::text(400, "empty input"));
    auto client = makeClient();

    // A long text of white space and marks has nothing to say.
    LogCapture log;
    QString marks;
    while (marks.size() <= 4000) {
        marks += QStringLiteral(" .\n! ?");
    }
    const auto silent = errorOf(client->generateSpeech(marks, TTSVoice::alloy, 1.0));
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->description(), "No speakable text");
    EXPECT_TRUE(log.hasConsoleLine("❌ TTS generation failed: No speakable text"));
    EXPECT_EQ(server.requestCount(), 0);

    // Nor has an empty or blank text of any length: no request is paid for.
    for (const QString& blank :
         {QString(), QStringLiteral("   \n\t "), QStringLiteral(" ... ,;-")}) {
        const auto empty = errorOf(client->generateSpeech(blank, TTSVoice::alloy, 1.0));
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->description(), "No speakable text");
    }
    EXPECT_EQ(server.requestCount(), 0);

    setEnv("OPENAI_BASE_URL", "not a url");
    const auto invalid = errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    ASSERT_TRUE(invalid);
    EXPECT_EQ(invalid->description(), "Invalid API URL");
    EXPECT_EQ(filesIn(AppPaths::temporary()), QStringList());
}

TEST_F(SpeechClientTest, ConnectionFailuresArePassedOn) {
    server.on("POST", speechPath, FakeResponse::drop());
    auto client = makeClient();
    const auto error = errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), OpenAIError::Kind::networkError);
    EXPECT_FALSE(error->description().isEmpty());
}

// A keyring that does not answer (locked, asking for its password) holds
// the GUI thread nowhere: requests wait a short while, then go on without.
TEST_F(SpeechClientTest, ASlowKeyringIsNotWaitedFor) {
    unsetEnv("OPENAI_API_KEY");
    UserDefaults::standard().set("openai_api_key", "ud-key");
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    LogCapture log;
    // The lookup answers only when released (or, should the client wait for
    // it, after a while, so that the test fails rather than hangs).
    OpenAIClient client([release, answered](const QString&, bool) {
        QDeadlineTimer limit(20'000);
        while (!release->load() && !limit.hasExpired()) {
            QThread::msleep(10);
        }
        answered->store(true);
        return KeychainRead::found(QStringLiteral("kc-key"));
    });
    EXPECT_FALSE(answered->load()) << "the keyring was waited for on the GUI thread";
    server.on("POST", speechPath, FakeResponse::text(401, "no"));
    errorOf(client.generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    release->store(true);
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), "Bearer ud-key");
    EXPECT_TRUE(log.hasConsoleLine("⚠️ The keyring did not answer in time"));
}

// A locked keyring is not a missing key: the read asks it to unlock, says
// it is locked when the user declines, and works once it is unlocked or the
// key is stored, with the same client.
TEST_F(SpeechClientTest, ALockedOrEmptyKeyringIsLookedAtAgainAtTheNextRead) {
    unsetEnv("OPENAI_API_KEY");
    UserDefaults::standard().remove("openai_api_key");
    server.on("POST", speechPath,
              FakeResponse::bytes(200, speech::audioAnswer("mp3-bytes"), "audio/mpeg"));
    FakeSecretStore& keyring = FakeSecretStore::install();
    OpenAIClient& client = OpenAIClient::shared();

    auto failure = errorOf(client.generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), OpenAIError::Kind::missingAPIKey);
    EXPECT_EQ(client.key().missingKeyError(), OpenAIError::missingAPIKey());

    keyring.store("openai_api_key", "kc-key");
    keyring.setLocked(true);
    failure = errorOf(client.generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), OpenAIError::Kind::keyringLocked);
    EXPECT_FALSE(failure->description().contains("No OpenAI API key"));
    EXPECT_EQ(keyring.unlockRequests(), 1);
    EXPECT_EQ(server.requestCount(), 0);

    keyring.setUnlockAnswer(true);
    resultOf(client.generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    EXPECT_EQ(keyring.unlockRequests(), 2);
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), "Bearer kc-key");

    // Held from then on: the keyring is not asked again.
    const int lookups = keyring.lookups();
    resultOf(client.generateSpeech("Hello.", TTSVoice::alloy, 1.0));
    EXPECT_EQ(keyring.lookups(), lookups);
}

// The first read asks a keyring found locked at start-up to unlock, even
// while the start-up look is still under way.
TEST_F(SpeechClientTest, AReadDuringTheFirstLookAsksALockedKeyringToUnlock) {
    unsetEnv("OPENAI_API_KEY");
    UserDefaults::standard().remove("openai_api_key");
    server.on("POST", speechPath,
              FakeResponse::bytes(200, speech::audioAnswer("mp3-bytes"), "audio/mpeg"));
    FakeSecretStore& keyring = FakeSecretStore::install();
    keyring.store("openai_api_key", "kc-key");
    keyring.setLocked(true);
    keyring.setUnlockAnswer(true);
    OpenAIClient& client = OpenAIClient::shared();
    resultOf(client.generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    EXPECT_EQ(keyring.unlockRequests(), 1);
    EXPECT_EQ(server.requests().first().header("Authorization"), "Bearer kc-key");
}

TEST_F(SpeechClientTest, KeyComesFromEnvironmentThenKeychainThenUserDefaults) {
    struct Case {
        std::optional<QByteArray> environment;
        std::optional<QString> keychain;
        std::optional<QString> defaults;
        QByteArray authorization;
        QString line;
    };
    const Case cases[] = {
        {"env-key", "kc-key", "ud-key", "Bearer env-key",
         "✅ Loaded OpenAI API key from environment variable"},
        {"", "kc-key", "ud-key", "Bearer kc-key", "✅ Loaded OpenAI API key from Keychain"},
        // An empty Keychain entry still counts.
        {std::nullopt, "", "ud-key", "", "✅ Loaded OpenAI API key from Keychain"},
        {std::nullopt, std::nullopt, "ud-key", "Bearer ud-key",
         "✅ Loaded OpenAI API key from UserDefaults"},
        {std::nullopt, std::nullopt, "", "",
         "⚠️ No OpenAI API key found - please configure in settings"},
        {std::nullopt, std::nullopt, std::nullopt, "",
         "⚠️ No OpenAI API key found - please configure in settings"},
    };
    server.on("POST", speechPath, FakeResponse::text(401, "no"));
    for (const Case& c : cases) {
        if (c.environment) {
            setEnv("OPENAI_API_KEY", *c.environment);
        } else {
            unsetEnv("OPENAI_API_KEY");
        }
        if (c.defaults) {
            UserDefaults::standard().set("openai_api_key", *c.defaults);
        } else {
            UserDefaults::standard().remove("openai_api_key");
        }
        QStringList asked;
        LogCapture log;
        OpenAIClient client([&asked, &c](const QString& account, bool) {
            asked.append(account);
            return c.keychain ? KeychainRead::found(*c.keychain) : KeychainRead::absent();
        });
        // The keyring is asked off the GUI thread.
        ASSERT_TRUE(waitUntil([&] { return !log.consoleLines().isEmpty(); }));
        EXPECT_EQ(log.consoleLines(), QStringList{c.line});
        const bool fromEnvironment = c.environment && !c.environment->isEmpty();
        EXPECT_EQ(asked, fromEnvironment ? QStringList() : QStringList{"openai_api_key"});

        const qsizetype before = server.requestCount();
        errorOf(client.generateSpeech("Hi.", TTSVoice::alloy, 1.0));
        if (c.authorization.isEmpty()) {
            // No key, no request: the user is told how to set one instead.
            EXPECT_EQ(server.requestCount(), before) << c.line.toStdString();
            continue;
        }
        ASSERT_FALSE(server.requests().isEmpty());
        EXPECT_EQ(server.requests().last().header("Authorization"), c.authorization)
            << c.line.toStdString();
    }
}

// A key is read without the white space around it (the line break of a
// pasted key, or of `echo KEY | secret-tool store`); one that still holds
// what a header cannot carry is refused before anything is sent, in words
// that name where it was found and never the key.
TEST_F(SpeechClientTest, KeysAreTrimmedAndOneThatCannotBeSentIsRefused) {
    enum class Source { environment, keyring, settings };
    struct Case {
        const char* name;
        Source source;
        QString key;
        QByteArray authorization; // empty: refused
        QString place;            // what the refusal names
    };
    const Case cases[] = {
        {"environment, a line break after", Source::environment, "sk-key\n", "Bearer sk-key", {}},
        {"keyring, as echo stores it", Source::keyring, "sk-key\n", "Bearer sk-key", {}},
        {"settings, blanks around", Source::settings, " \tsk-key \r\n", "Bearer sk-key", {}},
        {"environment, a header inside",
         Source::environment,
         "sk-key\r\nX-Injected: yes",
         {},
         "the OPENAI_API_KEY environment variable"},
        {"keyring, a line break inside", Source::keyring, "sk-key\nsk-key", {}, "keyring"},
        {"settings, a control character",
         Source::settings,
         "sk-\x7fkey",
         {},
         QStringLiteral("\"openai_api_key\" in ") + UserDefaults::shownFilePath()},
        {"environment, outside ASCII",
         Source::environment,
         "sk-k\u00e9y",
         {},
         "the OPENAI_API_KEY environment variable"},
    };
    // An answer without audio: nothing is cached, and each case asks anew.
    server.on("POST", speechPath, FakeResponse::bytes(200, "ID3 mp3-bytes", "audio/mpeg"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsetEnv("OPENAI_API_KEY");
        UserDefaults::standard().remove("openai_api_key");
        if (c.source == Source::environment) {
            setEnv("OPENAI_API_KEY", c.key.toUtf8());
        } else if (c.source == Source::settings) {
            UserDefaults::standard().set("openai_api_key", c.key);
        }
        LogCapture log;
        OpenAIClient client([&c](const QString&, bool) {
            return c.source == Source::keyring ? KeychainRead::found(c.key)
                                               : KeychainRead::absent();
        });
        const qsizetype before = server.requestCount();
        const QFuture<QUrl> speech = client.generateSpeech("Hi.", TTSVoice::alloy, 1.0);
        if (!c.authorization.isEmpty()) {
            ASSERT_TRUE(speech::finish(speech));
            ASSERT_EQ(server.requestCount(), before + 1);
            const RecordedRequest sent = server.requests().last();
            EXPECT_EQ(sent.header("Authorization"), c.authorization);
            EXPECT_EQ(inputOf(sent), "Hi.") << "the text is sent whole";
            continue;
        }
        const auto error = errorOf(speech);
        ASSERT_TRUE(error);
        EXPECT_EQ(server.requestCount(), before);
        EXPECT_TRUE(error->description().contains(c.place)) << error->description().toStdString();
        // A run refused before it starts says the same.
        EXPECT_FALSE(resultOf(client.key().hasAPIKey()));
        EXPECT_EQ(client.key().missingKeyError().description(), error->description());
        const QStringList said = log.consoleLines() << error->description();
        for (const QString& line : said) {
            EXPECT_FALSE(line.contains("sk-")) << line.toStdString();
        }
    }
}

} // namespace

namespace {
int decoderComplaints = 0;
void countComplaint(const gchar*, GLogLevelFlags, const gchar*, gpointer) {
    ++decoderComplaints;
}
} // namespace

TEST_F(SpeechClientTest, ASingleAnswerPlaysThroughSeeksAndRateChangesWithoutComplaints) {
    // An answer as the service sends it: ID3 tag, Xing/Info frame, audio.
    const QByteArray answer = readFile(speech::fixturePath("chunk1.mp3"));
    server.on("POST", speechPath, FakeResponse::bytes(200, answer, "audio/mpeg"));
    auto client = makeClient();
    const QUrl file = resultOf(client->generateSpeech("Short.", TTSVoice::alloy, 1.0));
    // Written as it came without its Info frame; the ID3v1 tag at its end
    // stays (players read it).
    const QByteArray id3v1 = answer.right(128);
    ASSERT_TRUE(id3v1.startsWith("TAG"));
    EXPECT_EQ(readFile(file.toLocalFile()), Mp3Join::join({answer}) + id3v1);

    // GStreamer complains through GLib, on its own threads.
    decoderComplaints = 0;
    const guint handler = g_log_set_handler(
        "GStreamer-Audio", GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
        countComplaint, nullptr);
    GstAudioEngine engine;
    engine.setAudioSink(QStringLiteral("fakesink sync=true"));
    QSignalSpy ready(&engine, &AudioEngine::ready);
    QSignalSpy finished(&engine, &AudioEngine::finished);
    engine.load(file);
    ASSERT_TRUE(waitUntil([&] { return !ready.isEmpty(); }, 10000));
    engine.play();
    for (const double rate : {1.5, 1.0, 2.0, 0.75}) {
        engine.setRate(rate);
        engine.seek(0.0);
        ASSERT_TRUE(waitUntil([&] { return engine.position() > 0.1; }, 5000));
    }
    ASSERT_TRUE(waitUntil([&] { return !finished.isEmpty(); }, 20000));
    engine.unload();
    g_log_remove_handler("GStreamer-Audio", handler);
    EXPECT_EQ(decoderComplaints, 0);
}
