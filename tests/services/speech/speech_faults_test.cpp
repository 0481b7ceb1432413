#include "core/Mp3Frames.h"
#include "core/Replaceable.h"
#include "core/Singletons.h"
#include "platform/AppPaths.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/speech/Mp3Join.h"
#include "services/speech/OpenAIClient.h"
#include "services/speech/TTSCacheService.h"
#include "support/DesktopFakes.h"
#include "support/DiskFaults.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHttpServer.h"
#include "support/LogCapture.h"
#include "support/StoreFaults.h"
#include "support/TestEnvironment.h"
#include "support/speech_test_support.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace {

using speech::errorOf;
using speech::filesIn;
using speech::readFile;

const QString speechPath = QStringLiteral("/v1/audio/speech");

// Answers of every broken kind from the speech and chat services.
class SpeechFaultsTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
        client = std::make_unique<OpenAIClient>(
            [](const QString&, bool) { return KeychainRead::absent(); });
    }

    // Returns once the look-up's own writes are done too: a write left on the
    // cache's queue would meet the next gate a case sets, and hold the
    // look-ups queued behind it.
    bool isCached(const QString& text) {
        TTSCacheService cache;
        const bool found = speech::resultOf(cache.getCachedAudio(text, "alloy", 1.0)).has_value();
        speech::resultOf(cache.getCacheStatistics());
        return found;
    }

    const QByteArray mp3 = readFile(speech::fixturePath("chunk2.mp3"));
    FakeHttpServer server;
    std::unique_ptr<OpenAIClient> client;
};

TEST_F(SpeechFaultsTest, OnlyWholeAudioIsCachedOrHandedOn) {
    struct Case {
        const char* name;
        FakeResponse response;
        OpenAIError::Kind kind;
    };
    const Case cases[] = {
        {"cut short", FakeResponse::cutShort(200, mp3, mp3.size() / 2),
         OpenAIError::Kind::networkError},
        {"empty", FakeResponse::bytes(200, {}, "audio/mpeg"), OpenAIError::Kind::invalidResponse},
        {"html", FakeResponse::bytes(200, "<html><body>Sign in</body></html>", "text/html"),
         OpenAIError::Kind::invalidResponse},
        {"random bytes", FakeResponse::bytes(200, QByteArray(3000, '\x5a'), "audio/mpeg"),
         OpenAIError::Kind::invalidResponse},
        {"json", FakeResponse::json(200, R"({"status":"queued"})"),
         OpenAIError::Kind::invalidResponse},
        {"no length, ended by the connection",
         FakeResponse::raw("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
                           "Connection: close\r\n\r\n" +
                           mp3.left(mp3.size() / 2)),
         OpenAIError::Kind::invalidResponse},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = QStringLiteral("Broken answer %1.").arg(++n);
        server.on("POST", speechPath, c.response);
        const auto error = errorOf(client->generateSpeech(text, TTSVoice::alloy, 1.0));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), c.kind) << error->description().toStdString();
        EXPECT_FALSE(isCached(text));
        EXPECT_EQ(filesIn(AppPaths::temporary()), QStringList());
    }
    // The whole file is.
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    const QUrl file = speech::resultOf(client->generateSpeech("Fine.", TTSVoice::alloy, 1.0));
    // Kept whole, less the encoder's Info frame.
    EXPECT_EQ(readFile(file.toLocalFile()), Mp3Join::join({mp3}));
    EXPECT_TRUE(isCached("Fine."));
}

TEST_F(SpeechFaultsTest, TheKeyAndTheTextStayWithTheServicesOwnOrigin) {
    FakeHttpServer elsewhere;
    elsewhere.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    for (const int status : {302, 308}) {
        SCOPED_TRACE(status);
        FakeResponse moved = FakeResponse::text(status, "moved");
        moved.headers.append({"Location", elsewhere.url(speechPath).toString().toUtf8()});
        server.on("POST", speechPath, moved);
        const QString text = QStringLiteral("Sent elsewhere %1.").arg(status);
        const auto error = errorOf(client->generateSpeech(text, TTSVoice::alloy, 1.0));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "The speech service sent the request elsewhere, which "
                                        "Lectoria does not follow");
        EXPECT_FALSE(isCached(text));
    }
    EXPECT_EQ(elsewhere.requestCount(), 0);
}

// An address with a user name and password is refused (no request would
// carry them), and neither the log nor the advice repeats the password.
TEST_F(SpeechFaultsTest, AnAddressWithAPasswordIsRefusedWithoutSayingIt) {
    QUrl base = server.url("/v1");
    base.setUserInfo(QStringLiteral("reader:pa@ss-word"));
    setEnv("OPENAI_BASE_URL", base.toString().toUtf8());
    client =
        std::make_unique<OpenAIClient>([](const QString&, bool) { return KeychainRead::absent(); });
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    LogCapture log;
    const auto error = errorOf(client->generateSpeech("Hello.", TTSVoice::alloy, 1.0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->advice(), "The address in the OPENAI_BASE_URL environment variable must not "
                               "have a user name or password (a part before \"@\").");
    EXPECT_EQ(server.requestCount(), 0);
    QStringList said = log.consoleLines();
    said << error->description() << error->advice();
    for (const QString& line : said) {
        EXPECT_FALSE(line.contains("ss-word")) << line.toStdString();
    }
}

TEST_F(SpeechFaultsTest, AHugeErrorBodyIsReadInPartAndSaidOnOneLine) {
    const QByteArray page = "<html><head><title>502 Bad Gateway</title></head><body>" +
                            QByteArray(5 * 1024 * 1024, 'x') + "</body></html>";
    server.on("POST", speechPath, FakeResponse::bytes(502, page, "text/html"));
    LogCapture log;
    const auto error = errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "API Error (502): 502 Bad Gateway");
    for (const QString& line : log.consoleLines()) {
        EXPECT_LT(line.size(), 1000) << "a log line carries the body";
    }

    const QByteArray pretty = "{\n  \"error\": {\n    \"message\": \"Invalid voice\",\n"
                              "    \"type\": \"invalid_request_error\"\n  }\n}\n";
    server.on("POST", speechPath, FakeResponse::json(400, pretty));
    const auto json = errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->description(), "API Error (400): Invalid voice");
}

TEST_F(SpeechFaultsTest, AServiceThatDoesNotAnswerInTimeSaysSo) {
    client->setLimits({.idleTimeoutMs = 400, .totalTimeoutMs = 1500});
    const FakeResponse responses[] = {FakeResponse::hang(),
                                      FakeResponse::drip(200, mp3, 50)}; // never done in time
    for (const FakeResponse& response : responses) {
        server.on("POST", speechPath, response);
        const auto error = errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "The speech service did not answer in time");
        EXPECT_EQ(filesIn(AppPaths::temporary()), QStringList());
    }
    server.on("POST", "/v1/chat/completions", FakeResponse::hang());
    const auto chat = errorOf(client->generateAudioTitle("Some text"));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->description(), "The chat service did not answer in time");
}

TEST_F(SpeechFaultsTest, ASpeechAnswerLargerThanAChunkCanBeIsRefused) {
    client->setLimits({.maxSpeechBytes = 8 * 1024});
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    const auto error = errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), OpenAIError::Kind::tooLarge);
    EXPECT_FALSE(isCached("Hi."));
    EXPECT_EQ(filesIn(AppPaths::temporary()), QStringList());
}

TEST_F(SpeechFaultsTest, WithoutAKeyNothingIsSentAndTheUserLearnsHowToSetOne) {
    unsetEnv("OPENAI_API_KEY");
    client =
        std::make_unique<OpenAIClient>([](const QString&, bool) { return KeychainRead::absent(); });
    const auto error = errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), OpenAIError::Kind::missingAPIKey);
    for (const char* hint : {"OPENAI_API_KEY", "secret-tool store", "openai_api_key"}) {
        EXPECT_TRUE(error->description().contains(QString::fromLatin1(hint))) << hint;
    }
    EXPECT_TRUE(errorOf(client->generateAudioTitle("Some text")));
    EXPECT_EQ(server.requestCount(), 0);
}

TEST_F(SpeechFaultsTest, CancellingARunStopsItsRequests) {
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg").after(400));
    // Six chunks: four go out at once, the other two only as those end.
    QString text;
    for (const char16_t letter : u"ABCDEF") {
        if (letter != 0) {
            text += QString(3000, letter) + QStringLiteral(". ");
        }
    }
    QFuture<QUrl> speech = client->generateSpeech(text, TTSVoice::alloy, 1.0);
    ASSERT_TRUE(server.waitForRequests(4));
    speech.cancel();
    EXPECT_FALSE(waitUntil([&] { return server.requestCount() > 4; }, 1500))
        << "a request went out after the run was cancelled";
    EXPECT_EQ(filesIn(AppPaths::temporary()), QStringList());
}

// A chunk still being looked up in the cache when the run is stopped asks
// the service for nothing once the lookup ends.
TEST_F(SpeechFaultsTest, AChunkLookedUpAfterTheStopAsksForNothing) {
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    LogCapture log;
    // The cache does one thing at a time: a store held at its index keeps
    // the run's lookups waiting behind it.
    DiskFaults::SyncGate index(QStringLiteral("cache_metadata.json"));
    TTSCacheService cache;
    const QString answer = AppPaths::temporary() + QStringLiteral("/earlier.mp3");
    ASSERT_TRUE(speech::writeFile(answer, mp3));
    const auto held =
        cache.cacheAudio(QUrl::fromLocalFile(answer), QStringLiteral("Earlier."), "alloy", 1.0);
    ASSERT_TRUE(waitUntil([&] { return index.syncs() == 1; }));

    QString text;
    for (const char16_t letter : u"ABCDEF") {
        if (letter != 0) {
            text += QString(3000, letter) + QStringLiteral(". ");
        }
    }
    QFuture<QUrl> speech = client->generateSpeech(text, TTSVoice::alloy, 1.0);
    ASSERT_TRUE(
        waitUntil([&] { return log.hasConsoleLine("🎙️ Generating audio for chunk 4/6..."); }));
    speech.cancel();
    index.release();
    ASSERT_TRUE(speech::finish(held));
    // The queue has gone past the run's lookups once a later one is answered.
    ASSERT_TRUE(speech::finish(cache.getCachedAudio(QStringLiteral("Later."), "alloy", 1.0)));
    EXPECT_FALSE(waitUntil([&] { return server.requestCount() > 0; }, 1000))
        << "a chunk was asked for after the run was stopped";
}

// A read of a text that goes in one request keeps the answer in the cache
// once: one write of the index, for a new answer as for one found there,
// and the file that plays is the one the cache keeps.
TEST_F(SpeechFaultsTest, AOneChunkReadWritesTheCacheOnce) {
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    Replaceable<Desktop>::replace(std::make_unique<FakeDesktop>());
    FakeAudioEngine& player = FakeAudioEngine::installInSharedPlayer();
    const QString text = QStringLiteral("Once is enough.");
    for (const char* answer : {"new", "found in the cache"}) {
        SCOPED_TRACE(answer);
        DiskFaults::SyncGate index(QStringLiteral("cache_metadata.json"));
        index.release(); // counted, not held
        const QFuture<void> done =
            GenerationPipeline::shared().start(text, GenerationPipeline::readAloud()).finished();
        ASSERT_TRUE(speech::finish(done, 20000));
        // Asked after the run: the cache has done what the run asked of it.
        TTSCacheService cache;
        const auto entry = cache.getCachedAudio(text, "alloy", 1.0);
        ASSERT_TRUE(speech::finish(entry));
        ASSERT_TRUE(entry.result());
        // A look-up writes after it answers, before the cache's next task.
        ASSERT_TRUE(speech::finish(cache.getCacheStatistics()));
        EXPECT_EQ(index.syncs(), 2) << "once for the run, once for this look-up";
        struct stat playing {};
        struct stat cached {};
        ASSERT_EQ(::stat(QFile::encodeName(player.loadedUrl().toLocalFile()), &playing), 0);
        ASSERT_EQ(::stat(QFile::encodeName(entry.result()->toLocalFile()), &cached), 0);
        EXPECT_EQ(playing.st_ino, cached.st_ino) << "the cache's file plays";
    }
    EXPECT_EQ(server.requests("POST", speechPath).size(), 1);
    EXPECT_TRUE(waitUntil([&] { return filesIn(AppPaths::temporary()).isEmpty(); }));
}

// An answer is handed on as it arrives, whatever the cache is doing, and is
// held until the cache has it: the same text asked for meanwhile is served
// from it, and asks nothing.
TEST_F(SpeechFaultsTest, AnAnswerIsHeldFromItsArrivalUntilTheCacheHasIt) {
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    const QString texts[] = {QStringLiteral("Held while the cache is slow."),
                             QString(2999, 'H') + QStringLiteral(". ") + QString(2999, 'I') + u'.'};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.size());
        const qsizetype before = server.requestCount();
        // The cache's index cannot be saved: its stores wait.
        DiskFaults::SyncGate index(QStringLiteral("cache_metadata.json"));
        const QFuture<QUrl> first = client->generateSpeech(text, TTSVoice::alloy, 1.0);
        ASSERT_TRUE(speech::finish(first)) << "the answer waited for the cache";
        ASSERT_TRUE(waitUntil([&] { return index.syncs() > 0; })) << "nothing was stored";
        const QFuture<QUrl> again = client->generateSpeech(text, TTSVoice::alloy, 1.0);
        ASSERT_TRUE(speech::finish(again)) << "the held answer was not used";
        EXPECT_EQ(server.requestCount(), before + (text.size() > 4000 ? 2 : 1))
            << "asked again while the cache stored it";
        EXPECT_EQ(readFile(again.result().toLocalFile()), readFile(first.result().toLocalFile()));
        index.release();
        EXPECT_TRUE(waitUntil([&] {
            return text.size() > 4000 ? isCached(QString(2999, 'I') + u'.') : isCached(text);
        }));
    }
}

// Answers that hold no whole audio frame, cut from a whole one: nothing in
// them can play.
QList<QPair<QString, QByteArray>> answersWithoutAudio(const QByteArray& mp3) {
    const qsizetype tag = Mp3Frames::id3v2SizeAt(mp3, 0);
    const auto info = Mp3Frames::frameHeaderAt(mp3, tag);
    EXPECT_TRUE(info && Mp3Frames::isInfoFrame(mp3, tag, *info)) << "the fixture has changed";
    const qsizetype audio = tag + (info ? info->length : 0);
    return {{"a tag alone", mp3.left(tag)},
            {"a tag and the encoder's Info frame", mp3.left(audio)},
            {"the first audio frame cut short", mp3.left(audio + 40)}};
}

// An answer with no audio frame in it is handed on (the player says it
// cannot play it) but never kept: the next read of the text asks again,
// whether the speech client or a run keeps the answer.
TEST_F(SpeechFaultsTest, AnAnswerWithoutAudioIsNeverCached) {
    Replaceable<Desktop>::replace(std::make_unique<FakeDesktop>());
    FakeAudioEngine::installInSharedPlayer();
    int n = 0;
    for (const auto& [name, answer] : answersWithoutAudio(mp3)) {
        SCOPED_TRACE(name.toStdString());
        server.on("POST", speechPath, FakeResponse::bytes(200, answer, "audio/mpeg"));
        const QString text = QStringLiteral("No sound %1.").arg(++n);
        for (int read = 1; read <= 2; ++read) {
            const qsizetype before = server.requestCount();
            const auto error = speech::errorOf(client->generateSpeech(text, TTSVoice::alloy, 1.0));
            ASSERT_TRUE(error) << "read " << read;
            EXPECT_EQ(error->kind(), OpenAIError::Kind::noAudio);
            EXPECT_EQ(server.requestCount(), before + 1) << "read " << read;
            EXPECT_FALSE(isCached(text));
        }
        const QString run = QStringLiteral("No sound in a run %1.").arg(n);
        ASSERT_TRUE(speech::finish(
            GenerationPipeline::shared().start(run, GenerationPipeline::readAloud()).finished(),
            20000));
        EXPECT_FALSE(isCached(run));
    }
}

// A 200 answer that is the service's own JSON error says what the service
// said, as an error status does, for speech and chat alike.
TEST_F(SpeechFaultsTest, AnErrorInASuccessfulAnswerIsTheServicesOwn) {
    const FakeResponse quota = FakeResponse::json(
        200, R"({"error":{"message":"quota exceeded","type":"insufficient_quota"}})");
    server.on("POST", speechPath, quota);
    server.on("POST", "/v1/chat/completions", quota);
    for (const auto& [road, error] :
         {std::pair{"speech", errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0))},
          std::pair{"chat", errorOf(client->summarize("Hi.", SummaryLength::medium))}}) {
        SCOPED_TRACE(road);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), "API Error (200): quota exceeded");
    }
    EXPECT_FALSE(isCached("Hi."));
    EXPECT_EQ(filesIn(AppPaths::temporary()), QStringList());
}

// A base URL that would take the request's path into its query or fragment,
// or to another protocol, or that holds a user name or password (which no
// request carries), is refused before anything is sent, naming the variable.
TEST_F(SpeechFaultsTest, ABaseURLThatCannotTakeAPathIsRefused) {
    const QString base = server.url("/v1").toString();
    const QString port = QString::number(server.port());
    for (const QString& configured :
         {base + "?x=1", base + "#frag", base + "?x=1#frag", base + "?",
          "ftp://127.0.0.1:" + port + "/v1", QString("file:///v1"), "127.0.0.1:" + port + "/v1",
          "http://user:pw@127.0.0.1:" + port + "/v1", "http://user@127.0.0.1:" + port + "/v1",
          "http://:pw@127.0.0.1:" + port + "/v1"}) {
        SCOPED_TRACE(configured.toStdString());
        setEnv("OPENAI_BASE_URL", configured.toUtf8());
        for (const auto& error : {errorOf(client->generateSpeech("Hi.", TTSVoice::alloy, 1.0)),
                                  errorOf(client->summarize("Hi.", SummaryLength::medium))}) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->description(), "Invalid API URL");
            EXPECT_TRUE(error->advice().contains("OPENAI_BASE_URL"))
                << error->advice().toStdString();
        }
    }
    EXPECT_EQ(server.requestCount(), 0);
}

// The speech cache an older Lectoria kept in the data folder ("TTSCache"),
// and the cache folder it moves to.
class CacheMoveTest : public IsolatedTest {
protected:
    speech::CacheFolder earlier() const { return {dataDir() + QStringLiteral("/TTSCache")}; }
    speech::CacheFolder here() const {
        return {qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/Lectoria/TTSCache")};
    }
    // The clips of the earlier cache, and its index naming them.
    QList<TTSCacheEntry> earlierCache() const {
        const QList<TTSCacheEntry> entries{
            earlier().add("first", "first", moment.addDays(-2), moment),
            earlier().add("second", "second", moment.addDays(-1), moment),
        };
        EXPECT_TRUE(earlier().writeIndex(entries));
        EXPECT_TRUE(earlier().writeStatistics({3, 4, 11, 2}));
        return entries;
    }
    // Both folders anew, with only the earlier cache in them, and the
    // cache's worker started anew (under the modes of the case).
    QList<TTSCacheEntry> afresh() const {
        Singletons::destroyAll();
        QDir(earlier().path).removeRecursively();
        QDir(cacheHomeDir()).removeRecursively();
        return earlierCache();
    }
    // For what the probe does: its clock is the system's, by which no clip
    // may have expired.
    void takeTheSystemsTime() {
        moment = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        clock.set(moment);
    }
    // The clips the index of the folder names, by their paths.
    static QStringList indexedFiles(const speech::CacheFolder& folder) {
        QStringList files;
        for (const QJsonValue& entry :
             QJsonDocument::fromJson(speech::readFile(folder.index())).array()) {
            files.append(QUrl(entry.toObject().value("audioFileURL").toString()).toLocalFile());
        }
        files.sort();
        return files;
    }

    QDateTime moment{QDate(2025, 3, 10), QTime(12, 0), Qt::UTC};
    ManualClock clock{moment};
};

// Where the folder cannot be renamed into the cache folder (another file
// system: a cache on a tmpfs), every clip is copied, and the earlier cache
// goes once the index here names them.
TEST_F(CacheMoveTest, AcrossFileSystemsEveryClipIsCopied) {
    const QTemporaryDir tmpfs(QStringLiteral("/dev/shm/lectoria-test-XXXXXX"));
    const struct {
        const char* name;
        bool onTmpfs; // else a rename that says so
    } cases[] = {{"a rename refused as crossing file systems", false},
                 {"the cache on a tmpfs", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.onTmpfs) {
            if (!tmpfs.isValid() || deviceOf(tmpfs.path()) == deviceOf(dataDir())) {
                continue; // no second file system here
            }
            setEnv("XDG_CACHE_HOME", QFile::encodeName(tmpfs.path()));
        }
        const QList<TTSCacheEntry> entries = earlierCache();
        std::optional<DiskFaults::Scope> crossing;
        if (!c.onTmpfs) {
            crossing.emplace(DiskFaults::Fault::crossDevice, QStringLiteral("/Lectoria/TTSCache"),
                             DiskFaults::Match::atEnd);
        }
        LogCapture log;
        std::optional<DiskFaults::Journal> journal(std::in_place, here().path);
        {
            TTSCacheService cache(clock);
            EXPECT_EQ(speech::resultOf(cache.getCacheStatistics()),
                      (TTSCacheStatistics{3, 4, 11, 2}));
            // Each copy is on the disk before it takes its name, and so
            // before the clip it copies can go.
            const QStringList steps = journal->entries();
            journal.reset();
            for (const TTSCacheEntry& entry : entries) {
                const qsizetype named = steps.indexOf("rename " + here().clip(entry.key));
                ASSERT_GT(named, 0) << steps.join('\n').toStdString();
                EXPECT_EQ(steps[named - 1], "fsync " + here().path + "/.incoming.m4a");
            }
            for (const TTSCacheEntry& entry : entries) {
                EXPECT_EQ(speech::resultOf(cache.getCachedAudio(entry.text, "alloy", 1.0)),
                          QUrl::fromLocalFile(here().clip(entry.key)));
                EXPECT_EQ(speech::readFile(here().clip(entry.key)), entry.text.toUtf8());
            }
        }
        QStringList clips{here().clip(entries[0].key), here().clip(entries[1].key)};
        clips.sort();
        EXPECT_EQ(indexedFiles(here()), clips);
        EXPECT_FALSE(QFileInfo::exists(earlier().path));
        EXPECT_TRUE(log.hasConsoleLine("ℹ️ Moved the speech cache from " + earlier().path +
                                       " to " + here().path))
            << log.consoleLines().join('\n').toStdString();
    }
}

// A move that cannot be finished, at any step, leaves the earlier cache
// where it was, whole, and this session uses it there; the cache folder
// keeps no half-made copy. It is said once.
TEST_F(CacheMoveTest, AMoveThatCannotBeFinishedLeavesTheEarlierCacheWhole) {
    enum class Step { makeTheFolder, readAClip, putACopyInPlace, saveTheIndex };
    const struct {
        const char* name;
        Step step;
    } cases[] = {
        {"the cache folder cannot be made", Step::makeTheFolder},
        {"a clip cannot be read", Step::readAClip},
        {"a copy cannot be put in its place", Step::putACopyInPlace},
        {"the index cannot be saved", Step::saveTheIndex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<TTSCacheEntry> entries = afresh();
        ASSERT_TRUE(speech::writeFile(earlier().path + "/notes.txt", "mine"));
        const QStringList earlierBefore = earlier().contents();
        // A cache here already, but where no folder can be made.
        if (c.step == Step::makeTheFolder) {
            ASSERT_TRUE(QDir().mkpath(cacheHomeDir()));
            ASSERT_TRUE(speech::writeFile(cacheHomeDir() + "/Lectoria", "a file"));
        } else {
            ASSERT_TRUE(here().writeIndex({here().add("current", "current", moment, moment)}));
        }
        // A folder where a copy goes: it cannot be replaced by a file.
        if (c.step == Step::putACopyInPlace) {
            ASSERT_TRUE(QDir().mkpath(here().clip(entries[1].key)));
        }
        const QStringList hereBefore = here().contents();
        const QByteArray hereIndex =
            QFileInfo::exists(here().index()) ? speech::readFile(here().index()) : QByteArray();
        const QString second = earlier().clip(entries[1].key);
        std::optional<ModesBind> modes;
        std::optional<DiskFaults::Scope> fault;
        switch (c.step) {
        case Step::makeTheFolder:
        case Step::putACopyInPlace:
            break;
        case Step::readAClip:
            ASSERT_TRUE(makeUnreadable(second, StoreFault::noPermission));
            modes.emplace();
            break;
        case Step::saveTheIndex:
            fault.emplace(DiskFaults::Fault::failingRename, here().index(),
                          DiskFaults::Match::atEnd);
            break;
        }
        LogCapture log;
        {
            TTSCacheService cache(clock);
            TTSCacheService another(clock);
            EXPECT_EQ(speech::resultOf(cache.getCachedAudio("first", "alloy", 1.0)),
                      entries[0].audioFileURL);
            EXPECT_EQ(speech::resultOf(another.getCachedAudio("second", "alloy", 1.0)),
                      entries[1].audioFileURL);
            // A look-up writes after it answers, before the cache's next task.
            speech::resultOf(cache.getCacheStatistics());
        }
        modes.reset();
        fault.reset();
        ::chmod(QFile::encodeName(second).constData(), 0600);
        EXPECT_EQ(earlier().contents(), earlierBefore);
        QStringList clips{entries[0].audioFileURL.toLocalFile(), second};
        clips.sort();
        EXPECT_EQ(indexedFiles(earlier()), clips);
        for (const TTSCacheEntry& entry : entries) {
            EXPECT_EQ(speech::readFile(entry.audioFileURL.toLocalFile()), entry.text.toUtf8());
        }
        EXPECT_EQ(speech::readFile(earlier().path + "/notes.txt"), QByteArray("mine"));
        EXPECT_EQ(here().contents(), hereBefore);
        if (!hereIndex.isEmpty()) {
            EXPECT_EQ(speech::readFile(here().index()), hereIndex);
        }
        const QStringList said = log.consoleLines().filter(
            "⚠️ Could not move the speech cache from " + earlier().path + " to " + here().path);
        ASSERT_EQ(said.size(), 1) << log.consoleLines().join('\n').toStdString();
        EXPECT_TRUE(said.first().endsWith("): it stays there for this session"))
            << said.first().toStdString();
    }
}

// While the move cannot be finished (no room in the cache folder, or the
// user made it read-only), both caches serve the session: no text held in
// either is asked for again. What is stored goes to the earlier one, and the
// cache folder is left as it was.
TEST_F(CacheMoveTest, WhileTheMoveCannotFinishBothCachesServe) {
    enum class Block { noRoom, readOnly };
    const struct {
        const char* name;
        Block block;
    } cases[] = {
        {"no room in the cache folder", Block::noRoom},
        {"the cache folder made read-only", Block::readOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<TTSCacheEntry> entries = afresh();
        const TTSCacheEntry kept = here().add("kept here", "kept here", moment.addDays(-1), moment);
        const TTSCacheEntry expired =
            here().add("expired here", "expired", moment.addDays(-31), moment.addDays(-31));
        const TTSCacheEntry vanishing = here().add("vanishing", "vanishing", moment, moment);
        ASSERT_TRUE(here().writeIndex({kept, expired, vanishing}));
        ASSERT_TRUE(here().writeStatistics({1, 2, 0, 0}));
        const QStringList hereBefore = here().contents();
        const QByteArray hereIndex = speech::readFile(here().index());
        const QByteArray folder = QFile::encodeName(here().path);
        std::optional<ModesBind> modes;
        std::optional<DiskFaults::Scope> fault;
        if (c.block == Block::noRoom) {
            fault.emplace(DiskFaults::Fault::noSpace, here().path + u'/');
        } else {
            ASSERT_EQ(::chmod(folder.constData(), 0500), 0);
            modes.emplace();
        }
        const QString added = TTSCacheService::generateCacheKey("added", "alloy", 1.0);
        {
            TTSCacheService cache(clock);
            for (const TTSCacheEntry& entry : entries) {
                EXPECT_EQ(speech::resultOf(cache.getCachedAudio(entry.text, "alloy", 1.0)),
                          entry.audioFileURL);
            }
            EXPECT_EQ(speech::resultOf(cache.getCachedAudio("kept here", "alloy", 1.0)),
                      QUrl::fromLocalFile(here().clip(kept.key)));
            // Not what is too old, nor a clip gone since the start.
            EXPECT_EQ(speech::resultOf(cache.getCachedAudio("expired here", "alloy", 1.0)),
                      std::nullopt);
            const QString gone = tempDir() + QStringLiteral("/vanished.m4a");
            const auto move = [&modes](const QString& from, const QString& to) {
                const bool bound = modes.has_value();
                modes.reset(); // for this thread only: the cache's worker stays bound
                const bool moved = QFile::rename(from, to);
                if (bound) {
                    modes.emplace();
                }
                return moved;
            };
            ASSERT_TRUE(move(here().clip(vanishing.key), gone));
            EXPECT_EQ(speech::resultOf(cache.getCachedAudio("vanishing", "alloy", 1.0)),
                      std::nullopt);
            ASSERT_TRUE(move(gone, here().clip(vanishing.key)));
            const QString answer = tempDir() + QStringLiteral("/added.mp3");
            ASSERT_TRUE(speech::writeFile(answer, speech::audioAnswer("added")));
            EXPECT_EQ(speech::resultOf(
                          cache.cacheAudio(QUrl::fromLocalFile(answer), "added", "alloy", 1.0)),
                      QUrl::fromLocalFile(earlier().clip(added)));
            TTSCacheService another(clock);
            EXPECT_EQ(speech::resultOf(another.getCachedAudio("added", "alloy", 1.0)),
                      QUrl::fromLocalFile(earlier().clip(added)));
            const TTSCacheStatistics counters = speech::resultOf(cache.getCacheStatistics());
            EXPECT_EQ(counters.totalHits, 3 + 4);
            EXPECT_EQ(counters.totalMisses, 4 + 2);
            // A clip there that cannot be played is not served again; it stays.
            speech::resultOf(
                TTSCacheService::forgetAudio(QUrl::fromLocalFile(here().clip(kept.key))));
            EXPECT_EQ(speech::resultOf(cache.getCachedAudio("kept here", "alloy", 1.0)),
                      std::nullopt);
        }
        modes.reset();
        fault.reset();
        ::chmod(folder.constData(), 0700);
        EXPECT_EQ(here().contents(), hereBefore);
        EXPECT_EQ(speech::readFile(here().index()), hereIndex);
    }
}

// An earlier cache that is the cache folder too, mounted there, is one
// folder: nothing is moved or removed, and its clips are found there, at this
// start and the next. The mount lives in a namespace of the probe's own, so
// that it ends with the probe.
TEST_F(CacheMoveTest, AnEarlierCacheMountedOnTheCacheFolderIsNotMoved) {
    takeTheSystemsTime();
    earlierCache();
    ASSERT_TRUE(speech::writeFile(earlier().path + "/notes.txt", "mine"));
    ASSERT_TRUE(QDir().mkpath(here().path));
    const QStringList before = earlier().contents();
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        QProcess probe;
        probe.start(QStringLiteral("unshare"),
                    {"--mount", "--propagation", "private", "sh", "-c",
                     R"(mount --bind "$1" "$2" || exit 77; exec "$3")", "sh", earlier().path,
                     here().path, QStringLiteral(CACHE_MOVE_PROBE)});
        ASSERT_TRUE(probe.waitForFinished(60000));
        const QByteArray said = probe.readAllStandardOutput();
        const QByteArray error = probe.readAllStandardError();
        if (probe.exitCode() == 77 || error.startsWith("unshare:")) {
            GTEST_SKIP() << "no mount namespace of its own here: " << error.toStdString();
        }
        ASSERT_EQ(probe.exitCode(), 0) << error.toStdString();
        // Its counters as they were, both clips in the index.
        EXPECT_TRUE(said.endsWith("\n3 4 11 2\n")) << said.toStdString();
    }
    EXPECT_EQ(earlier().contents(), before);
    EXPECT_TRUE(here().contents().isEmpty()) << "nothing under the mount point itself";
}

// A kill at any moment of the move (just before each change of a name in
// either folder) leaves what the next start finishes: every clip served from
// the cache folder, the user's file kept, every hit and miss counted once.
TEST_F(CacheMoveTest, AKillAtAnyMomentOfTheMoveCountsNothingTwice) {
    takeTheSystemsTime();
    int kills = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE(step);
        ASSERT_LT(step, 100) << "the probe ends on its own once the kill comes after the move";
        // Merged clip by clip: a cache is here already.
        const QList<TTSCacheEntry> entries = afresh()
                                             << here().add("current", "current", moment, moment);
        ASSERT_TRUE(here().writeIndex({entries.last()}));
        ASSERT_TRUE(here().writeStatistics({1, 2, 0, 0}));
        ASSERT_TRUE(speech::writeFile(earlier().path + "/notes.txt", "mine"));
        const TTSCacheStatistics once{1 + 3, 2 + 4, 5 + 6 + 7, 3};

        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LECTORIA_PROBE_KILL_AT"), QString::number(step));
        probe.setProcessEnvironment(environment);
        probe.start(QStringLiteral(CACHE_MOVE_PROBE), QStringList());
        ASSERT_TRUE(probe.waitForFinished(60000));
        const bool killed = probe.exitStatus() == QProcess::CrashExit;
        if (!killed) {
            ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
            // After its log: the counters it started with.
            EXPECT_TRUE(probe.readAllStandardOutput().endsWith("\n4 6 18 3\n"));
            // The move done, they are in their usual form, though nothing was read.
            EXPECT_EQ(
                QStringList(
                    QJsonDocument::fromJson(speech::readFile(here().statistics())).object().keys()),
                QStringList({"entryCount", "totalHits", "totalMisses", "totalSize"}));
        }
        {
            TTSCacheService cache(clock);
            EXPECT_EQ(speech::resultOf(cache.getCacheStatistics()), once);
            for (const TTSCacheEntry& entry : entries) {
                EXPECT_EQ(speech::resultOf(cache.getCachedAudio(entry.text, "alloy", 1.0)),
                          QUrl::fromLocalFile(here().clip(entry.key)));
                EXPECT_EQ(speech::readFile(here().clip(entry.key)), entry.text.toUtf8());
            }
        }
        EXPECT_EQ(earlier().contents(), QStringList{"notes.txt"});
        EXPECT_EQ(speech::readFile(earlier().path + "/notes.txt"), QByteArray("mine"));
        if (!killed || HasFatalFailure()) {
            break;
        }
        ++kills;
    }
    // Two clips copied, the index and the counters saved, the earlier files
    // removed: the kills met the move.
    EXPECT_GE(kills, 7);
}

// A base URL written with a "/" at its end sends to the same paths as one
// without: no empty path segment.
TEST_F(SpeechFaultsTest, ABaseURLEndingInASlashTakesThePathOnce) {
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    server.on("POST", "/v1/chat/completions",
              FakeResponse::json(200, R"({"choices":[{"message":{"content":"Short."}}]})"));
    for (const QString& slashes : {QString("/"), QString("//")}) {
        SCOPED_TRACE(slashes.toStdString());
        setEnv("OPENAI_BASE_URL", (server.url("/v1").toString() + slashes).toUtf8());
        const qsizetype from = server.requestCount();
        EXPECT_FALSE(errorOf(client->generateSpeech("Slash " + slashes, TTSVoice::alloy, 1.0)));
        EXPECT_FALSE(errorOf(client->summarize("Slash " + slashes, SummaryLength::medium)));
        QStringList paths;
        for (const RecordedRequest& request : server.requests().mid(from)) {
            paths << request.path;
        }
        EXPECT_EQ(paths, QStringList({speechPath, "/v1/chat/completions"}));
    }
}

// Nothing is paid for that has no place to go: with no room for the audio in
// any of Lectoria's places (their disks full, only root's reserve left, no
// new file to be made, or each place's name taken by a file), no road sends
// a request, speech or chat, and the user learns before anything is paid
// that there is no room, of what, and where. A text found whole in the
// cache needs none, and plays.
TEST_F(SpeechFaultsTest, WithoutRoomForTheAudioNothingIsPaidFor) {
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    server.on("POST", "/v1/chat/completions",
              FakeResponse::json(200, R"({"choices":[{"message":{"content":"A-Title"}}]})"));
    auto* desktop = new FakeDesktop;
    Replaceable<Desktop>::replace(std::unique_ptr<Desktop>(desktop));
    FakeAudioEngine& player = FakeAudioEngine::installInSharedPlayer();
    const QString cachedText = QStringLiteral("Found in the cache.");
    ASSERT_TRUE(speech::finish(client->generateSpeech(cachedText, TTSVoice::alloy, 1.0)));
    ASSERT_TRUE(waitUntil([&] { return isCached(cachedText); }));
    const QString cacheFolder = TTSCacheService().cacheDirectory();
    const qsizetype speechBefore = server.requests("POST", speechPath).size();

    const QStringList places = AppPaths::temporaryPlaces();
    // What the message says fell short, after "none of Lectoria's folders ".
    const QString bytes = R"(has room for the audio \(about [0-9.]+ [kM]B\))";
    const QString files = R"(can take more files \(the audio needs \d+ new files?\))";
    const QString both = R"(has room for the audio \(about [0-9.]+ [kM]B, in \d+ new files?\))";
    const auto reporting = [this](std::initializer_list<DiskFaults::Report::Says> says) {
        auto reports = std::make_shared<std::list<DiskFaults::Report>>();
        for (const DiskFaults::Report::Says one : says) {
            reports->emplace_back(root(), one);
        }
        return reports;
    };
    const struct {
        const char* name;
        std::function<std::shared_ptr<void>()> noRoom;
        QString lacking;
        const char* why; // said of each place
    } setups[] = {
        {"every disk full",
         [this] { return std::make_shared<DiskFaults::Scope>(DiskFaults::Fault::noSpace, root()); },
         bytes, "0 bytes free"},
        {"only root's reserve left",
         [&] { return reporting({DiskFaults::Report::Says::onlyRootsReserve}); }, bytes,
         "0 bytes free"},
        {"no new file to be made",
         [&] { return reporting({DiskFaults::Report::Says::noInodesForUsers}); }, files,
         "no new file can be made: 0 free inodes"},
        {"neither",
         [&] {
             return reporting({DiskFaults::Report::Says::onlyRootsReserve,
                               DiskFaults::Report::Says::noInodesForUsers});
         },
         both, "0 bytes free, and no new file can be made: 0 free inodes"},
        {"each place's name taken by a file",
         [&places] {
             for (const QString& place : places) {
                 QDir(place).removeRecursively();
                 QDir().mkpath(QFileInfo(place).absolutePath());
                 EXPECT_TRUE(speech::writeFile(place, "in the way")) << place.toStdString();
             }
             return std::shared_ptr<void>();
         },
         bytes, "it is not a folder"},
    };
    // A run's end, and the alert it leaves.
    const auto runAlert = [desktop](const QString& text, GenerationPipeline::Recipe recipe) {
        const qsizetype before = desktop->alerts.size();
        EXPECT_TRUE(speech::finish(GenerationPipeline::shared().start(text, recipe).finished()));
        EXPECT_TRUE(waitUntil([&] { return desktop->alerts.size() > before; }));
        return desktop->alerts.size() > before ? desktop->alerts.last().informativeText : QString();
    };
    const auto failure = [](auto future) {
        const auto error = errorOf(std::move(future));
        return error ? error->description() : QString();
    };
    const struct {
        const char* road;
        std::function<QString()> said;
        const char* prefix;
    } roads[] = {
        {"read aloud",
         [&] { return runAlert("Read without room.", GenerationPipeline::readAloud()); },
         "Failed to generate audio: "},
        {"read aloud, three chunks",
         [&] {
             return runAlert(QString(3000, 'A') + ". " + QString(3000, 'B') + ". " +
                                 QString(3000, 'C') + '.',
                             GenerationPipeline::readAloud());
         },
         "Failed to generate audio: "},
        {"a summary",
         [&] { return runAlert("Summed up without room.", GenerationPipeline::readSummary()); },
         "Failed to generate summary: "},
        {"a podcast",
         [&] { return runAlert("A podcast without room.", GenerationPipeline::createPodcast()); },
         "Failed to create podcast: "},
        {"a spoken answer",
         [&] { return failure(client->answerQuestion("Why?", "Without room.", {})); }, ""},
        {"a service's speech (the welcome note)",
         [&] {
             const auto welcome = GenerationPipeline::shared().open("Welcome note");
             const QString said = failure(welcome->speak(
                 "Welcome without room.", TTSVoice::alloy,
                 GenerationPipeline::speechLedger(QStringLiteral("welcome"), TTSVoice::alloy)));
             welcome->close();
             return said;
         },
         ""},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.name);
        const std::shared_ptr<void> noRoom = setup.noRoom();
        const qsizetype requests = server.requestCount();
        for (const auto& road : roads) {
            SCOPED_TRACE(road.road);
            const QString said = road.said();
            const QRegularExpression expected(
                '^' + QRegularExpression::escape(QString::fromUtf8(road.prefix)) +
                "Nothing was sent: none of Lectoria's folders " + setup.lacking + "\\. Tried ");
            EXPECT_TRUE(expected.match(said).hasMatch()) << said.toStdString();
            for (const QString& place : places) {
                EXPECT_TRUE(said.contains(place + " (" + setup.why + ')')) << said.toStdString();
            }
            EXPECT_EQ(server.requestCount(), requests) << "paid for without room";
        }
        const qsizetype alerts = desktop->alerts.size();
        ASSERT_TRUE(speech::finish(GenerationPipeline::shared()
                                       .start(cachedText, GenerationPipeline::readAloud())
                                       .finished()));
        EXPECT_EQ(QFileInfo(player.loadedUrl().toLocalFile()).absolutePath(), cacheFolder)
            << "the cached text did not play";
        EXPECT_EQ(desktop->alerts.size(), alerts);
        EXPECT_EQ(server.requests("POST", speechPath).size(), speechBefore);
        // Its title is asked for once it plays: it is kept.
        EXPECT_TRUE(
            waitUntil([] { return AudioPlayerManager::shared().item().title == "A-Title"; }));
        for (const QString& place : places) {
            QFile::remove(place);
        }
    }
}

// A text found in the cache plays without waiting for the disk: the cache's
// index and counters are written after it is handed over, so that a read
// waits for no write or sync (a busy disk, a slow one) on its way to
// playback. They are written all the same.
TEST_F(SpeechFaultsTest, ATextFoundInTheCachePlaysWithoutWaitingForTheDisk) {
    server.on("POST", speechPath, FakeResponse::bytes(200, mp3, "audio/mpeg"));
    server.on("POST", "/v1/chat/completions",
              FakeResponse::json(200, R"({"choices":[{"message":{"content":"A-Title"}}]})"));
    Replaceable<Desktop>::replace(std::make_unique<FakeDesktop>());
    FakeAudioEngine& player = FakeAudioEngine::installInSharedPlayer();
    const QString text = QStringLiteral("Played from the cache.");
    ASSERT_TRUE(speech::finish(client->generateSpeech(text, TTSVoice::alloy, 1.0)));
    ASSERT_TRUE(waitUntil([&] { return isCached(text); }));
    TTSCacheService cache;
    const QString folder = cache.cacheDirectory();
    // What the cache was asked so far is written.
    ASSERT_TRUE(speech::finish(cache.getCacheStatistics()));
    const qsizetype requests = server.requests("POST", speechPath).size();

    // Every sync of the cache's files waits; what reaches the disk is noted.
    DiskFaults::SyncGate disk(folder);
    const DiskFaults::Journal journal(folder);
    const QFuture<void> read =
        GenerationPipeline::shared().start(text, GenerationPipeline::readAloud()).finished();
    ASSERT_TRUE(waitUntil([&] { return player.loadedUrl().isValid(); }, 10000))
        << "the read waited for the disk";
    EXPECT_EQ(QFileInfo(player.loadedUrl().toLocalFile()).absolutePath(), folder);
    EXPECT_EQ(journal.entries(), QStringList()) << "written before it played";
    EXPECT_EQ(server.requests("POST", speechPath).size(), requests);
    ASSERT_TRUE(speech::finish(read));

    disk.release();
    EXPECT_TRUE(waitUntil([&] {
        return journal.entries().contains("rename " + folder + "/cache_metadata.json") &&
               journal.entries().contains("rename " + folder + "/cache_statistics.json");
    })) << journal.entries().join('\n').toStdString();
}

} // namespace
