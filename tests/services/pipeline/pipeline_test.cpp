#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/Replaceable.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/AppPaths.h"
#include "platform/HotKeyRegistry.h"
#include "platform/UserDefaults.h"
#include "services/library/SavedAudioManager.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/pipeline/ServicesProvider.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/shortcuts/KeyboardShortcutManager.h"
#include "services/speech/OpenAIClient.h"
#include "services/speech/TTSCacheService.h"
#include "services/usage/EmailNotificationService.h"
#include "services/usage/TTSProviderCosts.h"
#include "services/usage/UsageTracker.h"
#include "services/usage/UsageTrackingService.h"
#include "support/DesktopFakes.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHotKeyRegistry.h"
#include "support/FakeHttpServer.h"
#include "support/FolderEvents.h"
#include "support/Futures.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"
#include "support/advice_checks.h"
#include "support/library_helpers.h"
#include "support/speech_test_support.h"
#include "ui/player/FloatingPlayerActions.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>

#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

using Pipeline = ServicesProvider::Pipeline;
using HotKeyID = KeyboardShortcutManager::HotKeyID;

const QString speechPath = QStringLiteral("/v1/audio/speech");
const QString chatPath = QStringLiteral("/v1/chat/completions");
const QString titleText = QStringLiteral("Quiet-Morning-Walk");
const QString summaryText = QStringLiteral("A short summary.");
const QString scriptText = QStringLiteral("HOST: Welcome to the show.");

// Three sentences of 3000 characters: three chunks for the speech client.
QString threeChunkText() {
    return QString(2999, 'A') + QStringLiteral(". ") + QString(2999, 'B') + QStringLiteral(". ") +
           QString(2999, 'C') + u'.';
}

// A sentence of 3000 characters for each letter: one chunk each.
QString sentences(const QString& letters) {
    QStringList text;
    for (const QChar letter : letters) {
        text << QString(2999, letter) + u'.';
    }
    return text.join(u' ');
}

enum class ChatKind { title, summary, script };

QString promptsOf(const RecordedRequest& request) {
    QString all;
    for (const QJsonValue& message : request.json().object().value("messages").toArray()) {
        all += message.toObject().value("content").toString() + u'\n';
    }
    return all;
}

ChatKind kindOf(const RecordedRequest& request) {
    const QString prompts = promptsOf(request);
    if (prompts.contains("generate a concise, descriptive filename")) {
        return ChatKind::title;
    }
    return prompts.contains("podcast", Qt::CaseInsensitive) ? ChatKind::script : ChatKind::summary;
}

QByteArray chatAnswer(const QString& content) {
    return QJsonDocument(
               QJsonObject{{"choices", QJsonArray{QJsonObject{
                                           {"message", QJsonObject{{"role", "assistant"},
                                                                   {"content", content}}}}}}})
        .toJson(QJsonDocument::Compact);
}

// One change of a watched AppState field, as "name=value".
class StateRecorder {
public:
    explicit StateRecorder(AppState& state) {
        watch(state, &AppState::isProcessingChanged, "isProcessing",
              [&state] { return state.isProcessing() ? "true" : "false"; });
        watch(state, &AppState::processingMessageChanged, "processingMessage",
              [&state] { return state.processingMessage(); });
        watch(state, &AppState::processingProgressChanged, "processingProgress",
              [&state] { return QString::number(state.processingProgress(), 'g', 3); });
        watch(state, &AppState::showFloatingPlayerChanged, "showFloatingPlayer",
              [&state] { return state.showFloatingPlayer() ? "true" : "false"; });
        watch(state, &AppState::currentPlayingContextChanged, "currentPlayingContext",
              [&state] { return state.currentPlayingContext().left(12); });
        watch(state, &AppState::currentPlayingTitleChanged, "currentPlayingTitle",
              [&state] { return state.currentPlayingTitle(); });
    }

    ~StateRecorder() {
        for (const QMetaObject::Connection& connection : m_connections) {
            QObject::disconnect(connection);
        }
    }

    QStringList changes;

    // Of `writes` ("name=value", in order), those that change what the
    // fields hold now: the changes they make.
    QStringList changesOf(const QStringList& writes) const {
        QMap<QString, QString> held;
        for (const auto& [name, read] : m_fields) {
            held[name] = read();
        }
        QStringList made;
        for (const QString& write : writes) {
            const QString name = write.section(u'=', 0, 0);
            const QString value = write.section(u'=', 1);
            if (held.value(name) != value) {
                held[name] = value;
                made << write;
            }
        }
        return made;
    }

private:
    template <typename Signal>
    void watch(AppState& state, Signal signal, const char* name, std::function<QString()> read) {
        m_fields.append({QString::fromLatin1(name), read});
        m_connections << QObject::connect(&state, signal, &state, [this, name, read] {
            changes << QString::fromLatin1(name) + u'=' + read();
        });
    }

    QList<QPair<QString, std::function<QString()>>> m_fields;
    QList<QMetaObject::Connection> m_connections;
};

// A file itself: two names of one file have the same.
std::optional<std::pair<dev_t, ino_t>> identity(const QUrl& file) {
    struct stat status {};
    if (::stat(QFile::encodeName(file.toLocalFile()).constData(), &status) != 0) {
        return std::nullopt;
    }
    return std::pair{status.st_dev, status.st_ino};
}

class PipelineTest : public IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        setEnv("OPENAI_API_KEY", "test-key");
        auto desktop = std::make_unique<FakeDesktop>();
        alerts = &desktop->alerts;
        runAlerts = &desktop->runAlerts;
        Replaceable<Desktop>::replace(std::move(desktop));
        player = &FakeAudioEngine::installInSharedPlayer();

        server.on("POST", speechPath, [this](const RecordedRequest&) {
            FakeResponse response =
                FakeResponse::bytes(200, speech::audioAnswer("mp3-bytes"), "audio/mpeg");
            response.delayMs = speechDelayMs;
            if (holdSpeech) {
                response.held();
            }
            return response;
        });
        server.on("POST", chatPath, [this](const RecordedRequest& request) {
            const ChatKind kind = kindOf(request);
            if (failing && *failing == kind) {
                return FakeResponse::json(500, R"({"error":"down"})");
            }
            const QString content = kind == ChatKind::title     ? titleText
                                    : kind == ChatKind::summary ? summaryText
                                                                : scriptAnswer;
            FakeResponse response = FakeResponse::json(200, chatAnswer(content));
            if ((kind == ChatKind::title && holdTitle) || (holdChat && *holdChat == kind)) {
                response.held();
            }
            return response;
        });
    }

    void run(Pipeline pipeline, const QString& text) {
        ServicesProvider& provider = ServicesProvider::shared();
        const RunHandle handle = pipeline == Pipeline::readAloud ? provider.processReadAloud(text)
                                 : pipeline == Pipeline::readSummary
                                     ? provider.processReadSummary(text)
                                     : provider.processCreatePodcast(text);
        const QFuture<void> done = handle.finished();
        ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }, 20000));
        // A failure's alert comes once the run is over.
        ASSERT_TRUE(waitForPostedWork());
    }

    QList<RecordedRequest> chat(ChatKind kind) const {
        QList<RecordedRequest> matching;
        for (const RecordedRequest& request : server.requests("POST", chatPath)) {
            if (kindOf(request) == kind) {
                matching << request;
            }
        }
        return matching;
    }

    QStringList speechInputs() const {
        QStringList inputs;
        for (const RecordedRequest& request : server.requests("POST", speechPath)) {
            inputs << request.json().object().value("input").toString();
        }
        return inputs;
    }

    std::optional<QUrl> cached(const QString& text) {
        TTSCacheService cache;
        return resultOf(cache.getCachedAudio(text, "alloy", 1.0));
    }

    // Whether the player has the file the cache keeps for the text (under
    // the run's name or the cache's).
    bool playsCached(const QString& text) {
        const auto entry = cached(text);
        const auto playing = identity(player->loadedUrl());
        return entry && playing && identity(*entry) == playing;
    }

    QStringList temporaryFiles() const {
        return QDir(AppPaths::temporary()).entryList(QDir::Files | QDir::NoDotAndDotDot);
    }

    QList<TTSUsageLog> usage() { return UsageTrackingService::shared().exportUsageData(); }

    // Whether every one of the runs ends.
    static bool allEnd(const QList<QFuture<void>>& runs) {
        return waitUntil(
            [&] {
                return std::all_of(runs.cbegin(), runs.cend(),
                                   [](const QFuture<void>& run) { return run.isFinished(); });
            },
            20000);
    }

    FakeHttpServer server;
    QList<Alert>* alerts = nullptr;
    const int* runAlerts = nullptr; // alerts shown in a loop of their own
    FakeAudioEngine* player = nullptr;
    std::optional<ChatKind> failing;
    int speechDelayMs = 0;
    bool holdSpeech = false; // answered when the test releases it
    bool holdTitle = false;
    std::optional<ChatKind> holdChat; // answered when the test releases it
    QString scriptAnswer = scriptText;
};

struct SequenceCase {
    const char* name;
    Pipeline pipeline;
    bool threeChunks;
    QStringList writes; // in order; those that change nothing are not seen
};

const QString inputText = QStringLiteral("Hello there. This is the text.");

QStringList head(const QString& message) {
    return {"isProcessing=true", "processingMessage=" + message, "processingProgress=0",
            "showFloatingPlayer=true", "processingProgress=0.2"};
}

const QStringList chunkProgress{
    "processingMessage=Generating audio (1/3 chunks)...", "processingProgress=0.633",
    "processingMessage=Generating audio (2/3 chunks)...", "processingProgress=0.767",
    "processingMessage=Generating audio (3/3 chunks)..."};

// What plays comes whole: the title and the text with the file.
QStringList tail(const QString& title, const QString& context) {
    return {"processingProgress=0.9", "isProcessing=false", "processingProgress=1",
            "currentPlayingTitle=" + title, "currentPlayingContext=" + context.left(12)};
}

} // namespace

TEST_F(PipelineTest, PublishesTheRunInOrder) {
    speechDelayMs = 150; // the title is in before the speech
    const SequenceCase cases[] = {
        {"read aloud, one chunk", Pipeline::readAloud, false,
         head("Generating audio...") + QStringList{"processingProgress=0.5"} +
             tail(titleText, inputText)},
        {"read aloud, three chunks", Pipeline::readAloud, true,
         head("Generating audio...") + QStringList{"processingProgress=0.5"} + chunkProgress +
             tail(titleText, threeChunkText())},
        {"summary", Pipeline::readSummary, false,
         head("Creating audio summary...") +
             QStringList{"processingMessage=Generating audio...", "processingProgress=0.5"} +
             tail(titleText, inputText)},
        {"podcast", Pipeline::createPodcast, false,
         head("Creating podcast...") +
             QStringList{"processingMessage=Generating podcast audio...",
                         "processingProgress=0.5"} +
             tail("🎙️ " + titleText, inputText)},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Something else is in the player before.
        AudioPlayerManager::shared().play(
            {QUrl::fromLocalFile("/earlier.mp3"), "Earlier", "Earlier text"});
        AppState::shared().askFloatingPlayer(PlayerRequest::hide);
        StateRecorder recorder(AppState::shared());
        const QStringList expected = recorder.changesOf(c.writes);
        run(c.pipeline, c.threeChunks ? threeChunkText() : inputText);
        EXPECT_EQ(recorder.changes, expected);
        EXPECT_TRUE(alerts->isEmpty());
    }
}

TEST_F(PipelineTest, ReadAloudSpeaksCachesRecordsAndPlays) {
    holdSpeech = true;
    AudioPlayerManager::shared().setSpeed(1.5f);
    LogCapture log;
    const QFuture<void> done = ServicesProvider::shared().processReadAloud(inputText).finished();
    // The title is asked for while the speech is still being made.
    ASSERT_TRUE(waitUntil(
        [&] { return server.heldRequests().size() == 1 && chat(ChatKind::title).size() == 1; }));
    server.release(0);
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }, 20000));

    // Speech at normal speed.
    ASSERT_EQ(speechInputs(), QStringList{inputText});
    EXPECT_EQ(server.requests("POST", speechPath).first().json().object().value("speed"), 1.0);
    ASSERT_EQ(chat(ChatKind::title).size(), 1);
    EXPECT_TRUE(promptsOf(chat(ChatKind::title).first()).contains(inputText));

    // What plays is what the cache keeps.
    EXPECT_TRUE(playsCached(inputText));
    EXPECT_EQ(AudioPlayerManager::shared().currentURL(), player->loadedUrl());

    const QList<TTSUsageLog> records = usage();
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().provider, "OpenAI");
    EXPECT_EQ(records.first().modelName, QStringLiteral("tts-1"));
    EXPECT_EQ(records.first().voiceName, QStringLiteral("alloy"));
    EXPECT_EQ(records.first().voiceTier, VoiceTier::premium);
    EXPECT_EQ(records.first().feature, "read_aloud");
    EXPECT_EQ(records.first().requestSource, "unknown");
    EXPECT_EQ(records.first().characterCount, inputText.size());
    EXPECT_EQ(records.first().costPerKChars, 0.015);

    // Stored after the run has handed the audio to the player.
    EXPECT_TRUE(waitUntil([&] {
        return log.consoleLines().contains(QStringLiteral("✅ Audio cached successfully"));
    }));
    const QStringList lines = log.consoleLines();
    for (const QString& line :
         {QStringLiteral("🎯 processReadAloud called with text length: 30 characters"),
          QStringLiteral(
              "🎤 Calling OpenAIClient.generateSpeech with text length: 30, voice: alloy"),
          QStringLiteral("🏷️ Generated title (18 characters)"),
          QStringLiteral("💾 Caching audio for replay...")}) {
        EXPECT_TRUE(lines.contains(line)) << line.toStdString();
    }
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
        return line.startsWith("✅ Successfully generated audio at: file://");
    }));

    // No e-mail linked: no ping waits.
    EXPECT_FALSE(EmailNotificationService::shared().pendingActivityEmail());
}

// A new answer is stored once, by the cache taking the very file that plays
// under a second name; the run's own name goes when the player moves on. A
// long text's joined audio is stored by the run, once, after it plays.
TEST_F(PipelineTest, AnAnswerIsKeptOnceUnderTheNameThatPlays) {
    TTSCacheService cache;
    const QFuture<TTSCacheStatistics> ready = cache.getCacheStatistics();
    ASSERT_TRUE(waitUntil([&] { return ready.isFinished(); }));
    FolderEvents renames(cache.cacheDirectory(), IN_MOVED_TO);
    for (const QString& text : {inputText, threeChunkText()}) {
        SCOPED_TRACE(text.size());
        // Asked as the player is given the file: the cache works through
        // what it is asked in order, so this sees whatever was stored before.
        std::optional<QFuture<std::optional<QUrl>>> atPlay;
        const QMetaObject::Connection watch = QObject::connect(
            &AudioPlayerManager::shared(), &AudioPlayerManager::currentURLChanged, [&] {
                if (!atPlay) {
                    atPlay = cache.getCachedAudio(text, "alloy", 1.0);
                }
            });
        run(Pipeline::readAloud, text);
        QObject::disconnect(watch);
        ASSERT_TRUE(atPlay);
        ASSERT_TRUE(waitUntil([&] { return atPlay->isFinished(); }));
        if (text != inputText) {
            EXPECT_FALSE(atPlay->result()) << "the joined audio was stored before it played";
        }

        const QUrl playing = player->loadedUrl();
        ASSERT_TRUE(waitUntil([&] { return cached(text).has_value(); }));
        const auto entry = cached(text);
        EXPECT_NE(playing, *entry);
        EXPECT_EQ(identity(playing), identity(*entry)) << "the cache holds a copy";
        EXPECT_EQ(renames.names().count(QFileInfo(entry->toLocalFile()).fileName()), 1)
            << "not stored exactly once";

        // The player moves on: the run's name goes, the cache's stays.
        run(Pipeline::readAloud, QStringLiteral("Something else."));
        EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(playing.toLocalFile()); }));
        EXPECT_TRUE(QFileInfo::exists(entry->toLocalFile()));
    }
    // The second "Something else." came from the cache: no run's file is left.
    EXPECT_TRUE(waitUntil([&] { return temporaryFiles().isEmpty(); }))
        << temporaryFiles().join(' ').toStdString();
    EXPECT_TRUE(alerts->isEmpty());
}

// What is recorded is what was paid: a hundred presses on one text, some
// while its answer is on its way, send one request and leave one record; a
// read from the cache is not paid for, and the month's figures say so.
TEST_F(PipelineTest, ATextReadAgainFromTheCacheIsNotRecordedAsPaid) {
    holdSpeech = true;
    QList<QFuture<void>> reads;
    for (int press = 0; press < 100; ++press) {
        if (press == 20) {
            ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 1; }));
            server.releaseAll();
            holdSpeech = false;
            ASSERT_TRUE(waitUntil([&] { return reads.first().isFinished(); }, 20000));
            // The presses from here on find it in the cache.
            ASSERT_TRUE(waitUntil([&] { return cached(inputText).has_value(); }));
        }
        reads << ServicesProvider::shared().processReadAloud(inputText).finished();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(allEnd(reads));
    EXPECT_EQ(speechInputs(), QStringList{inputText});
    EXPECT_EQ(player->loadedUrl(), cached(inputText));
    ASSERT_EQ(usage().size(), 1);
    EXPECT_EQ(usage().at(0).characterCount, inputText.size());
    EXPECT_EQ(UsageTrackingService::shared().currentMonthCharacters(), inputText.size());
    EXPECT_EQ(UsageTrackingService::shared().monthlyStats().ttsCallCount, 1);
    EXPECT_TRUE(alerts->isEmpty());
}

TEST_F(PipelineTest, SummarySpeaksTheSummaryOfTheInput) {
    run(Pipeline::readSummary, inputText);
    ASSERT_EQ(chat(ChatKind::summary).size(), 1);
    EXPECT_TRUE(promptsOf(chat(ChatKind::summary).first()).contains(inputText));
    EXPECT_EQ(speechInputs(), QStringList{summaryText});
    // The title is asked for beside the speech and may reach the server
    // after the run has ended.
    ASSERT_TRUE(waitUntil([&] { return chat(ChatKind::title).size() == 1; }));
    EXPECT_TRUE(promptsOf(chat(ChatKind::title).first()).contains(inputText))
        << "titled by the input";
    EXPECT_EQ(AppState::shared().currentPlayingContext(), inputText);
    EXPECT_TRUE(cached(summaryText));
    ASSERT_EQ(usage().size(), 1);
    EXPECT_EQ(usage().first().feature, "read_summary");
    EXPECT_EQ(usage().first().characterCount, summaryText.size());
    EXPECT_EQ(UsageTrackingService::shared().monthlyStats().readSummaryCount, 1);
}

TEST_F(PipelineTest, PodcastSpeaksAConversationalScript) {
    // Its length is counted as the user sees it.
    scriptAnswer = QStringLiteral("HÔTE : Bienvenue ! 👩‍👩‍👧 INVITÉE : Merci. 🌍");
    AppState::shared().setSelectedPodcastType(PodcastType::business);
    run(Pipeline::createPodcast, inputText);
    ASSERT_EQ(chat(ChatKind::script).size(), 1);
    EXPECT_TRUE(promptsOf(chat(ChatKind::script).first())
                    .contains("interview-style podcast with two hosts"));
    EXPECT_EQ(speechInputs(), QStringList{scriptAnswer});
    // A title that comes after the speech takes the stand-in's place then.
    EXPECT_TRUE(waitUntil([] {
        return AppState::shared().currentPlayingTitle() == "🎙️ " + titleText;
    })) << AppState::shared().currentPlayingTitle().toStdString();
    EXPECT_TRUE(cached(scriptAnswer));
    ASSERT_EQ(usage().size(), 1);
    const TTSUsageLog record = usage().first();
    EXPECT_EQ(record.feature, "podcast");
    EXPECT_EQ(record.modelName, QStringLiteral("tts-1"));
    EXPECT_EQ(record.costPerKChars, 0.015);
    EXPECT_FALSE(record.voiceName);
    EXPECT_EQ(record.characterCount, Graphemes::count(scriptAnswer));
    ASSERT_TRUE(record.metadata);
    EXPECT_EQ(record.metadata->value("script_length"),
              QString::number(Graphemes::count(scriptAnswer)));
}

// A linked account hears of what was paid for, not of a read from the
// cache.
TEST_F(PipelineTest, APaidReadPingsALinkedAccountAndOneFromTheCacheDoesNot) {
    run(Pipeline::readAloud, inputText);
    ASSERT_TRUE(waitUntil([&] { return cached(inputText).has_value(); }));
    AppState::shared().setUserEmail("reader@example.org");
    run(Pipeline::readAloud, inputText);
    ASSERT_EQ(speechInputs().size(), 1);
    EXPECT_FALSE(EmailNotificationService::shared().pendingActivityEmail())
        << "a read from the cache pinged";
    run(Pipeline::readAloud, summaryText);
    ASSERT_EQ(speechInputs().size(), 2);
    EXPECT_EQ(EmailNotificationService::shared().pendingActivityEmail(),
              QStringLiteral("reader@example.org"));
}

TEST_F(PipelineTest, AFailedRequestClosesThePlayerAndShowsOneAlert) {
    struct Case {
        const char* name;
        Pipeline pipeline;
        std::optional<ChatKind> chatFails; // none: the speech request fails
        const char* prefix;
    };
    const Case cases[] = {
        {"read aloud, speech", Pipeline::readAloud, std::nullopt, "Failed to generate audio: "},
        {"summary, summary", Pipeline::readSummary, ChatKind::summary,
         "Failed to generate summary: "},
        {"summary, speech", Pipeline::readSummary, std::nullopt, "Failed to generate summary: "},
        {"podcast, script", Pipeline::createPodcast, ChatKind::script,
         "Failed to create podcast: "},
        {"podcast, speech", Pipeline::createPodcast, std::nullopt, "Failed to create podcast: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alerts->clear();
        server.on("POST", speechPath,
                  c.chatFails ? FakeResponse::bytes(200, "ID3 mp3", "audio/mpeg")
                              : FakeResponse::json(401, R"({"error":"bad key"})"));
        failing = c.chatFails;
        run(c.pipeline, inputText + QString::fromLatin1(c.name));

        ASSERT_EQ(alerts->size(), 1);
        EXPECT_EQ(*runAlerts, 0) << "the alert held the run up";
        EXPECT_EQ(alerts->first().style, Alert::Style::warning);
        EXPECT_EQ(alerts->first().concerns, Alert::Concerns::player);
        EXPECT_EQ(alerts->first().messageText, "Error");
        EXPECT_EQ(alerts->first().buttons, QStringList{"OK"});
        EXPECT_TRUE(alerts->first().informativeText.startsWith(QString::fromLatin1(c.prefix)))
            << alerts->first().informativeText.toStdString();
        EXPECT_FALSE(AppState::shared().showFloatingPlayer());
        EXPECT_FALSE(AppState::shared().isProcessing());
        EXPECT_EQ(AppState::shared().processingProgress(), 0.0);
        EXPECT_TRUE(usage().isEmpty());
        EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer());
    }
    EXPECT_TRUE(alerts->first().informativeText.startsWith(
        "Failed to create podcast: API Error (401): bad key\n\n"));
}

TEST_F(PipelineTest, AFailureOfACommonKindSaysWhatToDoNext) {
    FakeHttpServer elsewhere;
    auto answer = [this](const FakeResponse& response) {
        return [this, response] { server.on("POST", speechPath, response); };
    };
    const struct {
        const char* name;
        std::function<void()> arrange;
        const char* says;   // in the alert; none: the description alone, no advice
        const char* advice; // in the advice
    } cases[] = {
        {"local service down", [this] { setEnv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1"); },
         nullptr, "OPENAI_BASE_URL is running"},
        {"bad key", answer(FakeResponse::json(401, "{}")), nullptr, "API key was refused"},
        {"refused request",
         answer(FakeResponse::json(403, R"({"error":{"message":"Not in your region"}})")),
         "API Error (403): Not in your region", "refused the request"},
        {"408", answer(FakeResponse::json(408, "{}")), nullptr, "did not answer in time"},
        {"time-out",
         [this] {
             OpenAIClient::shared().setLimits({.idleTimeoutMs = 300, .totalTimeoutMs = 2000});
             server.on("POST", speechPath, FakeResponse::hang());
         },
         "The speech service did not answer in time", "Try again"},
        {"413", answer(FakeResponse::json(413, "{}")), nullptr, "too large"},
        {"over-long answer",
         [this] {
             OpenAIClient::shared().setLimits({.maxSpeechBytes = 1024});
             server.on("POST", speechPath,
                       FakeResponse::bytes(200, "ID3" + QByteArray(4096, 'x'), "audio/mpeg"));
         },
         "too large", "shorter text"},
        {"quota", answer(FakeResponse::json(429, "{}")), nullptr, "quota"},
        {"redirect", answer(FakeResponse::redirect(307, elsewhere.url(speechPath))),
         "which Lectoria does not follow", "OPENAI_BASE_URL"},
        {"service error", answer(FakeResponse::json(503, "{}")), nullptr,
         "The service failed. Try again in a few minutes"},
        {"huge error body", answer(FakeResponse::json(500, hugeJsonError())),
         "API Error (500): Upstream overloaded", "The service failed"},
        {"other 4xx", answer(FakeResponse::json(400, "{}")), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts->clear();
        c.arrange();
        run(Pipeline::readAloud, inputText + QString::fromLatin1(c.name));
        ASSERT_EQ(alerts->size(), 1);
        const QString text = alerts->first().informativeText;
        EXPECT_TRUE(text.startsWith("Failed to generate audio: ")) << text.toStdString();
        expectTrueAdvice({text.section("\n\n", 0, 0), text.section("\n\n", 1)}, c.says, c.advice,
                         QString::fromLatin1(c.name) == "bad key");
        EXPECT_EQ(alerts->first().concerns, Alert::Concerns::player);
        setEnv("OPENAI_BASE_URL", server.url("/v1").toString().toUtf8());
        OpenAIClient::shared().setLimits({});
    }
    EXPECT_EQ(elsewhere.requestCount(), 0);
    // The internet is named only for a service away from this network.
    EXPECT_TRUE(OpenAIError::connectionFailed("Connection refused", false)
                    .advice()
                    .contains("connected to the internet"));
}

TEST_F(PipelineTest, AFailedSummaryOrScriptIsLogged) {
    const struct {
        Pipeline pipeline;
        ChatKind fails;
        const char* line;
    } cases[] = {
        {Pipeline::readSummary, ChatKind::summary,
         "❌ Summary generation failed: API Error (500): down"},
        {Pipeline::createPodcast, ChatKind::script,
         "❌ Podcast script generation failed: API Error (500): down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        failing = c.fails;
        LogCapture log;
        run(c.pipeline, inputText);
        EXPECT_TRUE(log.hasConsoleLine(QString::fromUtf8(c.line)))
            << log.consoleLines().join('\n').toStdString();
    }
}

TEST_F(PipelineTest, AFailedTitleKeepsTheSpeech) {
    speechDelayMs = 150; // the title's failure is in before the speech
    failing = ChatKind::title;
    LogCapture log;
    run(Pipeline::readAloud, inputText);
    EXPECT_TRUE(alerts->isEmpty());
    EXPECT_EQ(AppState::shared().currentPlayingTitle(), "Hello-there-This-is-the");
    EXPECT_TRUE(playsCached(inputText));
    EXPECT_EQ(usage().size(), 1);
    const QStringList lines = log.consoleLines();
    EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
        return line.startsWith("⚠️ Title generation failed: ");
    }));
}

// Paid-for speech plays at once; a slow title takes the fallback's place
// when it comes. A replay from the cache never waits for it either, and
// waits for the title on its way instead of asking for another.
TEST_F(PipelineTest, ASlowTitleHoldsNothingBack) {
    holdTitle = true;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "generated" : "from the cache");
        run(Pipeline::readAloud, inputText);
        // The run is over while its title is held unanswered; the title's
        // request may reach the server only after the run's end.
        ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 1; }))
            << "no title was asked for";
        EXPECT_TRUE(playsCached(inputText));
        EXPECT_EQ(AppState::shared().currentPlayingTitle(), "Hello-there-This-is-the");
    }
    server.release(0);
    EXPECT_TRUE(
        waitUntil([] { return AppState::shared().currentPlayingTitle() == titleText; }, 20000));
    EXPECT_EQ(chat(ChatKind::title).size(), 1);
    EXPECT_EQ(speechInputs().size(), 1);
    EXPECT_TRUE(alerts->isEmpty());
}

// Closing the player or Stop during a long read ends the spending there:
// nothing more is sent. The requests already sent were paid for: they are
// let finish, their answers are kept, and the run's one record is written
// once the last of them has come.
TEST_F(PipelineTest, ClosingThePlayerOrStopEndsTheRun) {
    holdSpeech = true;
    Replaceable<HotKeyRegistry>::replace(std::make_unique<FakeHotKeyRegistry>());
    const auto key = [](HotKeyID id) {
        return [id](const RunHandle&) { KeyboardShortcutManager::shared().handleHotKey(id); };
    };
    const struct {
        const char* name;
        std::function<void(const RunHandle& run)> end;
        bool shown; // the player, afterwards
    } ways[] = {
        {"close button", [](const RunHandle&) { FloatingPlayerActions().handleCloseButton(); },
         false},
        // The popover's Stop and Escape.
        {"stop", [](const RunHandle&) { GenerationPipeline::shared().stopAll(); }, true},
        // The run ends without a word to the window.
        {"ending the runs", [](const RunHandle&) { GenerationPipeline::shared().endRuns(); }, true},
        {"its handle", [](const RunHandle& run) { run.end(); }, true},
        // Nothing plays yet: the keys still end the run, and close the
        // player that has nothing to show.
        {"Stop Reading key", key(HotKeyID::stopReading), false},
        {"stop key", key(HotKeyID::stop), false},
    };
    const QStringList letters{"ABCDEF", "GHIJKL", "MNOPQR", "STUVWX", "abcdef", "ghijkl"};
    qsizetype records = 0;
    for (qsizetype way = 0; way < qsizetype(std::size(ways)); ++way) {
        const auto& [name, end, shown] = ways[way];
        SCOPED_TRACE(name);
        const qsizetype before = server.requests("POST", speechPath).size();
        // Six chunks: four are asked for at once, the other two only later.
        const QString text = sentences(letters.at(way));
        LogCapture log;
        const RunHandle run = ServicesProvider::shared().processReadAloud(text);
        const QFuture<void> done = run.finished();
        ASSERT_TRUE(waitUntil([&] {
            return server.heldRequests().size() == 4 &&
                   speech::requestsSent(log, "/audio/speech") == 4;
        }));
        end(run);
        ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
        EXPECT_FALSE(waitUntil(
            [&] { return server.requests("POST", speechPath).size() > before + 4; }, 1500))
            << "requests went on";
        EXPECT_FALSE(AppState::shared().isProcessing());
        EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer()) << "something played";
        EXPECT_EQ(AppState::shared().showFloatingPlayer(), shown);
        EXPECT_TRUE(alerts->isEmpty());
        EXPECT_EQ(GenerationPipeline::shared().runsInProgress(), 0);
        EXPECT_EQ(usage().size(), records) << "nothing was answered yet";

        ASSERT_EQ(server.heldRequests().size(), 4) << "a request sent was closed";
        server.release(0);
        EXPECT_FALSE(waitUntil([&] { return usage().size() > records; }, 500))
            << "recorded while three were on their way";
        server.releaseAll();
        records += 1;
        ASSERT_TRUE(waitUntil([&] { return usage().size() == records; }));
        EXPECT_EQ(usage().last().characterCount, 4 * 3000);
        EXPECT_FALSE(waitUntil([&] { return usage().size() > records; }, 300));
        for (const QString& input : speechInputs().mid(before)) {
            EXPECT_TRUE(cached(input)) << "a paid chunk is not kept";
        }
        EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer()) << "something played";
        EXPECT_TRUE(waitUntil([&] { return temporaryFiles().isEmpty(); }))
            << temporaryFiles().join(' ').toStdString();
    }
}

// The dashboard's lifetime figures: what reached the player counts, a failed
// or cancelled run does not.
TEST_F(PipelineTest, RunsThatReachThePlayerAreCounted) {
    const QString article = QStringLiteral("One two three four five.");
    run(Pipeline::readAloud, article);
    run(Pipeline::readSummary, inputText); // six words
    run(Pipeline::createPodcast, inputText);
    failing = ChatKind::summary;
    run(Pipeline::readSummary, article + u'!');
    failing.reset();
    speechDelayMs = 400;
    const QFuture<void> cancelled =
        ServicesProvider::shared().processReadAloud(article + u'?').finished();
    ASSERT_TRUE(waitUntil([&] { return server.requests("POST", speechPath).size() == 4; }));
    GenerationPipeline::shared().endRuns();
    ASSERT_TRUE(waitUntil([&] { return cancelled.isFinished(); }));

    const UsageStats stats = UsageTracker::shared().stats();
    EXPECT_EQ(stats.totalArticlesProcessed, 2);
    EXPECT_EQ(stats.totalWordsProcessed, 5 + 6);
    EXPECT_EQ(stats.totalPodcastsGenerated, 1);
    EXPECT_EQ(stats.totalQuestionsAsked, 0);
    // Kept in the store the dashboard reads at the next start.
    EXPECT_EQ(UsageStats::decode(*UserDefaults::standard().data(UsageTracker::statsKey))
                  ->totalWordsProcessed,
              11);
}

// Text with nothing to say costs nothing: white space, punctuation, and the
// characters no one sees (zero-width spaces and joiners, marks of
// direction, byte-order marks, a tag of the supplementary planes).
TEST_F(PipelineTest, BlankTextIsRefusedBeforeAnyRequest) {
    const QString texts[] = {
        QStringLiteral("  \n\t . , ! \n"),
        QStringLiteral("\u200b\u200c\u200d\u2060\ufeff\u200e\u200f\u202a\u00ad"),
        QStringLiteral("\u200b.\u3000\u00a0\U000E0001"),
    };
    for (const QString& text : texts) {
        for (const Pipeline pipeline :
             {Pipeline::readAloud, Pipeline::readSummary, Pipeline::createPodcast}) {
            alerts->clear();
            run(pipeline, text);
            ASSERT_EQ(alerts->size(), 1);
            EXPECT_TRUE(alerts->first().informativeText.endsWith(": No speakable text"))
                << alerts->first().informativeText.toStdString();
        }
    }
    EXPECT_EQ(server.requestCount(), 0);
    EXPECT_FALSE(AppState::shared().isProcessing());
}

// A run's chunk progress shows only while it is the newest run: an older
// run's chunks, answered later, leave the newer run's progress alone.
TEST_F(PipelineTest, OnlyTheNewestRunShowsItsChunkProgress) {
    holdSpeech = true;
    const QFuture<void> older =
        ServicesProvider::shared().processReadAloud(threeChunkText()).finished();
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 3; }));
    const QFuture<void> newer = ServicesProvider::shared().processReadAloud(inputText).finished();
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 4; }));
    StateRecorder recorder(AppState::shared());
    for (int chunk = 0; chunk < 3; ++chunk) {
        server.release(0); // the older run's chunks came first
    }
    ASSERT_TRUE(waitUntil([&] { return older.isFinished(); }, 20000));
    for (const QString& change : recorder.changes) {
        EXPECT_FALSE(change.startsWith("processing")) << change.toStdString();
    }
    EXPECT_TRUE(AppState::shared().isProcessing());
    EXPECT_EQ(AppState::shared().processingProgress(), 0.5);
    server.release(0);
    ASSERT_TRUE(waitUntil([&] { return newer.isFinished(); }, 20000));
    EXPECT_FALSE(AppState::shared().isProcessing());
}

TEST(FallbackTitleTest, FirstWordsOfTheText) {
    const std::pair<QString, QString> cases[] = {
        {"Hello there. This is the text.", "Hello-there-This-is-the"},
        {"  AC/DC   rocks!  ", "ACDC-rocks"},
        {"Café déjà vu", "Café-déjà-vu"},
        {"... --- !!!", "Audio"},
        {"", "Audio"},
    };
    for (const auto& [text, title] : cases) {
        EXPECT_EQ(OpenAIClient::fallbackAudioTitle(text), title) << text.toStdString();
    }
}

// Two reads at once, as when the key is pressed again before the first is
// heard: each speaks and is titled after its own text, one slower than the
// other.
class OverlappingRunsTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        server.on("POST", speechPath, [](const RecordedRequest& request) {
            const bool slow = request.json().object().value("input").toString().contains("slow");
            return FakeResponse::bytes(200, speech::audioAnswer("mp3-bytes"), "audio/mpeg")
                .after(slow ? 700 : 50);
        });
        server.on("POST", chatPath, [](const RecordedRequest& request) {
            return FakeResponse::json(
                200, chatAnswer(promptsOf(request).contains("slow") ? "Slow-Title" : "Fast-Title"));
        });
    }

    static QFuture<void> start(const QString& text) {
        return ServicesProvider::shared().processReadAloud(text).finished();
    }
};

TEST_F(OverlappingRunsTest, TheRunThatFinishesLastOwnsTheTitleAndThePlayback) {
    const struct {
        const char* name;
        QString first, second;
    } cases[] = {
        {"the newer run is slower", "A fast text.", "A slow text."},
        {"the older run is slower", "A slow text, first.", "A fast text, second."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QFuture<void> first = start(c.first);
        const QFuture<void> second = start(c.second);
        const QFuture<void>& fast = c.first.contains("fast") ? first : second;
        ASSERT_TRUE(waitUntil([&] { return fast.isFinished(); }));
        if (&fast == &first) {
            // The older run is done; the newer one is still being made and
            // keeps its progress on show.
            EXPECT_TRUE(AppState::shared().isProcessing());
        }
        ASSERT_TRUE(waitUntil([&] { return first.isFinished() && second.isFinished(); }));
        const QString last = c.first.contains("slow") ? c.first : c.second;
        EXPECT_EQ(AppState::shared().currentPlayingTitle(), "Slow-Title");
        EXPECT_TRUE(playsCached(last));
        EXPECT_EQ(AppState::shared().currentPlayingContext(), last);
        EXPECT_FALSE(AppState::shared().isProcessing());
    }
}

TEST_F(OverlappingRunsTest, TheEarlierFileFailingLeavesTheNewerRunsProgress) {
    const QFuture<void> earlier = start("A fast text.");
    ASSERT_TRUE(waitUntil([&] { return earlier.isFinished(); }));
    ASSERT_TRUE(playsCached("A fast text."));
    const QFuture<void> newer = start("A slow text.");
    ASSERT_TRUE(waitUntil([&] { return AppState::shared().processingProgress() == 0.5; }));
    player->failLoad("Could not determine type of stream.");
    QCoreApplication::processEvents();
    EXPECT_TRUE(AppState::shared().isProcessing());
    EXPECT_EQ(AppState::shared().processingProgress(), 0.5);
    EXPECT_TRUE(AppState::shared().showFloatingPlayer());

    ASSERT_TRUE(waitUntil([&] { return newer.isFinished(); }));
    EXPECT_FALSE(AppState::shared().isProcessing());
    EXPECT_TRUE(playsCached("A slow text."));
    // The failed file is reported as such; the newer run reports nothing.
    ASSERT_EQ(alerts->size(), 1);
    EXPECT_EQ(alerts->first().messageText, "Playback Failed");
}

// A failing read clears its own state: a read whose answer is still on its
// way goes on, and plays when the answer is in.
TEST_F(PipelineTest, AReadOnItsWaySurvivesAnotherReadFailing) {
    const QByteArray mp3 = speech::readFile(speech::fixturePath("chunk1.mp3"));
    server.on("POST", speechPath, [mp3](const RecordedRequest& request) {
        if (request.json().object().value("input").toString().contains("fails")) {
            return FakeResponse::json(500, R"({"error":"down"})");
        }
        return FakeResponse::bytes(200, mp3, "audio/mpeg").held();
    });
    const QString failing[] = {QStringLiteral("  \n . "), QStringLiteral("This one fails.")};
    for (const QString& other : failing) {
        SCOPED_TRACE(other.toStdString());
        alerts->clear();
        const QString waiting =
            QStringLiteral("Still on its way, beside ") + QString::number(other.size());
        const QFuture<void> onItsWay =
            ServicesProvider::shared().processReadAloud(waiting).finished();
        ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 1; }));
        const QFuture<void> failed = ServicesProvider::shared().processReadAloud(other).finished();
        ASSERT_TRUE(waitUntil([&] { return failed.isFinished() && !alerts->isEmpty(); }));
        EXPECT_FALSE(onItsWay.isFinished()) << "the read on its way was ended";
        ASSERT_EQ(server.heldRequests().size(), 1) << "its request was given up";
        server.release(0);
        ASSERT_TRUE(waitUntil([&] { return onItsWay.isFinished(); }, 20000));
        EXPECT_TRUE(playsCached(waiting));
        EXPECT_EQ(AppState::shared().currentPlayingContext(), waiting);
        EXPECT_EQ(alerts->size(), 1);
    }
    ASSERT_EQ(usage().size(), 2);
}

// A read ended in the moment its answer is whole, before the run has it in
// hand, still keeps that answer: nothing plays, and the text is found whole
// in the cache.
TEST_F(PipelineTest, ARunEndedAsItsAnswerComesKeepsIt) {
    // The stop comes queued right behind the joined answer.
    const int observer = Log::addObserver([](Log::Channel, const QString& line) {
        if (line.startsWith(QStringLiteral("✅ Combined "))) {
            QMetaObject::invokeMethod(
                &GenerationPipeline::shared(), [] { GenerationPipeline::shared().stopAll(); },
                Qt::QueuedConnection);
        }
    });
    const QString text = sentences("XY");
    const QFuture<void> done = ServicesProvider::shared().processReadAloud(text).finished();
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }, 20000));
    Log::removeObserver(observer);
    EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer()) << "it played";
    EXPECT_TRUE(waitUntil([&] { return cached(text).has_value(); })) << "the answer was lost";
    EXPECT_EQ(speechInputs().size(), 2);
    ASSERT_EQ(usage().size(), 1);
    EXPECT_EQ(usage().first().characterCount, text.size() - 1) << "both chunks, once";
    EXPECT_TRUE(waitUntil([&] { return temporaryFiles().isEmpty(); }))
        << temporaryFiles().join(' ').toStdString();
}

// Deleting the clip that plays stops that clip: a read being made goes on.
TEST_F(PipelineTest, DeletingThePlayingClipLeavesARunInProgressRunning) {
    holdSpeech = true;
    SavedAudioManager& library = SavedAudioManager::shared();
    const QFuture<SavedAudio> saving =
        library.save(library::clip("Saved", library::audioFile(tempDir(), "saved.mp3")));
    ASSERT_TRUE(waitUntil([&] { return saving.isFinished(); }));
    const SavedAudio saved = saving.result();
    library.play(saved);
    player->completeLoad(3.0);
    ASSERT_TRUE(waitUntil([] { return AppState::shared().isPlaying(); }));

    const QFuture<void> run = ServicesProvider::shared().processReadAloud(inputText).finished();
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 1; }));
    const QFuture<void> deleting = library.deleteAudio(saved.id);
    ASSERT_TRUE(waitUntil([&] { return deleting.isFinished(); }));
    EXPECT_FALSE(AppState::shared().isPlaying());
    EXPECT_FALSE(run.isFinished()) << "the run ended with the clip";
    ASSERT_EQ(server.heldRequests().size(), 1) << "its request was given up";
    server.release(0);
    ASSERT_TRUE(waitUntil([&] { return run.isFinished(); }, 20000));
    EXPECT_TRUE(playsCached(inputText));
    EXPECT_EQ(usage().size(), 1);
}

// Reads of one text while its answer is on its way join the read in
// progress: one request, one answer played, one use.
TEST_F(PipelineTest, FiveReadsOfOneTextWhileItsAnswerIsOnItsWayCostOneRequest) {
    holdSpeech = true;
    QList<QFuture<void>> reads;
    for (int read = 0; read < 5; ++read) {
        reads << ServicesProvider::shared().processReadAloud(inputText).finished();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitUntil([&] { return !server.heldRequests().isEmpty(); }));
    EXPECT_FALSE(waitUntil([&] { return server.heldRequests().size() > 1; }, 1000))
        << server.heldRequests().size() << " requests";
    EXPECT_TRUE(AppState::shared().isProcessing());
    server.releaseAll();
    ASSERT_TRUE(allEnd(reads));
    EXPECT_EQ(speechInputs(), QStringList{inputText});
    EXPECT_TRUE(playsCached(inputText));
    EXPECT_FALSE(AppState::shared().isProcessing());
    EXPECT_EQ(usage().size(), 1);
    EXPECT_TRUE(alerts->isEmpty());
}

// Joining makes the run the newest: it shows its progress again, an older
// run's end leaves it alone, and it plays when its answer is in. Another
// voice or another kind of run is a read of its own.
TEST_F(PipelineTest, AJoinedRunBecomesTheNewestAndOnlyTheSameReadJoins) {
    holdSpeech = true;
    const auto input = [](const RecordedRequest& request) {
        const QJsonObject body = request.json().object();
        return body.value("input").toString() + u'/' + body.value("voice").toString();
    };
    const auto held = [&] {
        QStringList inputs;
        for (const RecordedRequest& request : server.heldRequests()) {
            inputs << input(request);
        }
        return inputs;
    };
    ServicesProvider& provider = ServicesProvider::shared();
    const QFuture<void> first = provider.processReadAloud(inputText).finished();
    ASSERT_TRUE(waitUntil([&] { return held().size() == 1; }));
    const QFuture<void> other = provider.processReadAloud("Another text.").finished();
    ASSERT_TRUE(waitUntil([&] { return held().size() == 2; }));
    const QFuture<void> again = provider.processReadAloud(inputText).finished();

    // The other text's answer comes first: the joined run still shows.
    server.release(1);
    ASSERT_TRUE(waitUntil([&] { return other.isFinished(); }));
    EXPECT_TRUE(AppState::shared().isProcessing());
    EXPECT_EQ(AppState::shared().processingProgress(), 0.5);
    EXPECT_FALSE(again.isFinished());
    server.release(0);
    ASSERT_TRUE(waitUntil([&] { return first.isFinished(); }));
    EXPECT_TRUE(again.isFinished()) << "not the same run";
    EXPECT_FALSE(AppState::shared().isProcessing());
    EXPECT_TRUE(playsCached(inputText));
    EXPECT_EQ(AppState::shared().currentPlayingContext(), inputText);

    // In progress again; the same text as a summary, or in another voice,
    // is asked for anew.
    const QString text = QStringLiteral("A text read three ways.");
    provider.processReadAloud(text);
    ASSERT_TRUE(waitUntil([&] { return held().size() == 1; }));
    provider.processReadSummary(text);
    ASSERT_TRUE(waitUntil([&] { return held().size() == 2; }));
    AppState::shared().setSelectedVoice(TTSVoice::nova);
    provider.processReadAloud(text);
    ASSERT_TRUE(waitUntil([&] { return held().size() == 3; }));
    EXPECT_EQ(held(), QStringList({text + "/alloy", summaryText + "/alloy", text + "/nova"}));
    GenerationPipeline::shared().endRuns();
}

// The runs are reset with the other services, as between tests: none is
// left behind, and the same read afterwards is asked for anew.
TEST_F(PipelineTest, AResetLeavesNoRunBehind) {
    holdSpeech = true;
    ServicesProvider::shared().processReadAloud(inputText);
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 1; }));
    Singletons::destroyAll();
    player = &FakeAudioEngine::installInSharedPlayer();
    EXPECT_EQ(GenerationPipeline::shared().runsInProgress(), 0);
    EXPECT_FALSE(AppState::shared().isProcessing());

    holdSpeech = false;
    const QFuture<void> again = ServicesProvider::shared().processReadAloud(inputText).finished();
    ASSERT_TRUE(waitUntil([&] { return again.isFinished(); }, 20000));
    EXPECT_EQ(speechInputs(), QStringList({inputText, inputText}));
    EXPECT_TRUE(playsCached(inputText));
    EXPECT_EQ(GenerationPipeline::shared().runsInProgress(), 0);
}

// What was paid for is kept and counted once, in one record: a long read
// that ends before its end records the characters of the chunks the service
// answered, those on their way when it ended included, once the last of
// them has come; priced as one record. Reading the text again asks only for
// the chunks never sent, and records those.
TEST_F(PipelineTest, AStoppedLongReadLeavesOneRecordOfEachPaidCharacter) {
    Replaceable<HotKeyRegistry>::replace(std::make_unique<FakeHotKeyRegistry>());
    // Of eight chunks, the first two are answered at once, the next four
    // wait, the last two are never sent; one may fail when the test lets it.
    QString quick;
    QChar failing;
    const QByteArray mp3 = speech::readFile(speech::fixturePath("chunk1.mp3"));
    server.on("POST", speechPath, [&](const RecordedRequest& request) {
        const QChar letter = request.json().object().value("input").toString().at(0);
        if (letter == failing) {
            return FakeResponse::json(500, R"({"error":"down"})").held();
        }
        FakeResponse answer = FakeResponse::bytes(200, mp3, "audio/mpeg");
        return quick.contains(letter) ? answer : answer.held();
    });
    const auto stopKey = [] { KeyboardShortcutManager::shared().handleHotKey(HotKeyID::stop); };
    const struct {
        const char* name;
        Pipeline pipeline;
        QString letters;           // the first two are answered
        std::function<void()> end; // none: the third chunk fails
    } cases[] = {
        {"Stop key", Pipeline::readAloud, "ABCDEFGH", stopKey},
        {"Close", Pipeline::readAloud, "IJKLMNOP",
         [] { FloatingPlayerActions().handleCloseButton(); }},
        {"a chunk failing", Pipeline::readAloud, "QRSTUVWX", {}},
        {"podcast, Stop key", Pipeline::createPodcast, "abcdefgh", stopKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = sentences(c.letters);
        const qsizetype chunks = c.letters.size();
        quick = c.letters.left(2);
        failing = c.end ? QChar() : c.letters.at(2);
        scriptAnswer = text;
        alerts->clear();
        LogCapture log;
        const auto read = [&] {
            ServicesProvider& provider = ServicesProvider::shared();
            return (c.pipeline == Pipeline::readAloud ? provider.processReadAloud(text)
                                                      : provider.processCreatePodcast(inputText))
                .finished();
        };
        const qsizetype sentBefore = speechInputs().size();
        const qsizetype recordsBefore = usage().size();
        const QFuture<void> done = read();
        ASSERT_TRUE(waitUntil([&] {
            return log.consoleLines()
                           .filter(QRegularExpression("^💾 Cached chunk [12]/8$"))
                           .size() == 2 &&
                   server.heldRequests().size() == 4 &&
                   speech::requestsSent(log, "/audio/speech") == 6;
        })) << log.consoleLines().join('\n').toStdString();
        if (c.end) {
            c.end();
        } else {
            const QList<RecordedRequest> held = server.heldRequests();
            for (qsizetype index = 0; index < held.size(); ++index) {
                if (held.at(index).json().object().value("input").toString().at(0) == failing) {
                    server.release(index);
                }
            }
        }
        ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }));
        ASSERT_TRUE(waitForPostedWork()); // a failure's alert comes once the run is over
        EXPECT_EQ(alerts->size(), c.end ? 0 : 1);
        EXPECT_FALSE(AppState::shared().isProcessing());

        // Nothing is recorded while answers are on their way.
        const qsizetype late = server.heldRequests().size();
        EXPECT_EQ(late, c.end ? 4 : 3);
        EXPECT_FALSE(waitUntil([&] { return usage().size() > recordsBefore; }, 300))
            << "recorded before the answers on their way came";
        server.releaseAll();

        // One record: the two chunks answered and those on their way.
        ASSERT_TRUE(waitUntil([&] { return usage().size() == recordsBefore + 1; }))
            << "no usage recorded";
        EXPECT_FALSE(waitUntil([&] { return usage().size() > recordsBefore + 1; }, 300));
        const TTSUsageLog record = usage().at(recordsBefore);
        const qint64 paid = (2 + late) * 3000;
        EXPECT_EQ(record.characterCount, paid);
        EXPECT_EQ(record.totalCostCents, TTSProviderCosts::costCents(paid, record.costPerKChars));
        EXPECT_EQ(record.provider, "OpenAI");
        EXPECT_EQ(record.modelName, QStringLiteral("tts-1"));
        if (c.pipeline == Pipeline::readAloud) {
            EXPECT_EQ(record.feature, "read_aloud");
            EXPECT_EQ(record.voiceName, QStringLiteral("alloy"));
        } else {
            EXPECT_EQ(record.feature, "podcast");
            ASSERT_TRUE(record.metadata);
            EXPECT_EQ(record.metadata->value("script_length"), QString::number(text.size()));
        }
        const QStringList sent = speechInputs().mid(sentBefore);
        EXPECT_EQ(sent.size(), 6) << "the last two were sent";

        // Read again: only what was never paid for is asked for.
        quick = c.letters;
        failing = QChar();
        const QFuture<void> again = read();
        ASSERT_TRUE(waitUntil([&] { return again.isFinished(); }, 20000));
        QStringList asked = speechInputs().mid(sentBefore + sent.size());
        QStringList unpaid{sentences(c.letters.right(2)).split(' ')};
        if (!c.end) {
            unpaid.prepend(sentences(QString(c.letters.at(2))));
        }
        EXPECT_EQ(speech::sorted(asked), speech::sorted(unpaid));
        qint64 recorded = 0;
        for (const TTSUsageLog& log : usage().mid(recordsBefore)) {
            recorded += log.characterCount;
        }
        EXPECT_EQ(recorded, chunks * 3000) << "each paid character once";
        EXPECT_TRUE(playsCached(text));
    }
}

// Stop, and the same read again at once: what the stopped read asked for is
// on its way still, and is waited for, not asked again. Each chunk is sent
// once; each run records what it asked for, once.
TEST_F(PipelineTest, StopAndReadAgainAtOnceSendsEachChunkOnce) {
    Replaceable<HotKeyRegistry>::replace(std::make_unique<FakeHotKeyRegistry>());
    const struct {
        const char* name;
        QString text;
        qsizetype held; // when Stop comes
    } cases[] = {
        {"one chunk", QStringLiteral("Read me, stop me, read me again."), 1},
        {"twelve chunks", sentences("ABCDEFGHIJKL"), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        holdSpeech = true;
        const qsizetype sentBefore = speechInputs().size();
        const qsizetype recordsBefore = usage().size();
        LogCapture log;
        const QFuture<void> first = ServicesProvider::shared().processReadAloud(c.text).finished();
        ASSERT_TRUE(waitUntil([&] {
            return server.heldRequests().size() == c.held &&
                   speech::requestsSent(log, "/audio/speech") == c.held;
        }));
        KeyboardShortcutManager::shared().handleHotKey(HotKeyID::stop);
        ASSERT_TRUE(waitUntil([&] { return first.isFinished(); }));
        holdSpeech = false;
        const QFuture<void> again = ServicesProvider::shared().processReadAloud(c.text).finished();
        EXPECT_FALSE(waitUntil([&] { return server.heldRequests().size() > c.held; }, 500))
            << "asked again for what was on its way";
        server.releaseAll();
        ASSERT_TRUE(waitUntil([&] { return again.isFinished(); }, 20000));
        EXPECT_TRUE(playsCached(c.text));

        QStringList sent = speechInputs().mid(sentBefore);
        const QStringList chunks =
            c.held == 1 ? QStringList{c.text} : OpenAIClient::splitTextIntoChunks(c.text, 4000);
        EXPECT_EQ(speech::sorted(sent), speech::sorted(chunks)) << "a chunk sent twice";
        // The stopped read's record, of what it asked for, and the new one's.
        ASSERT_TRUE(
            waitUntil([&] { return usage().size() == recordsBefore + (c.held == 1 ? 1 : 2); }));
        qint64 recorded = 0;
        for (const TTSUsageLog& log : usage().mid(recordsBefore)) {
            recorded += log.characterCount;
        }
        qint64 characters = 0;
        for (const QString& chunk : chunks) {
            characters += chunk.size();
        }
        EXPECT_EQ(recorded, characters) << "each paid character once";
        const qint64 stoppedPaid = c.held == 1 ? characters : c.held * 3000;
        EXPECT_EQ(usage().at(recordsBefore).characterCount, stoppedPaid)
            << "the stopped read's record";
    }
    EXPECT_TRUE(alerts->isEmpty());
}

// A read of the same text with one more sentence, started while the first
// one's chunks are on their way, waits for them: each distinct chunk is
// sent once, and both reads play.
TEST_F(PipelineTest, AReadJoinedByALongerOneSendsEachDistinctChunkOnce) {
    holdSpeech = true;
    const QString text = sentences("ABCDEF");
    const QString longer = text + QStringLiteral(" ") + QString(2999, 'G') + u'.';
    const QFuture<void> first = ServicesProvider::shared().processReadAloud(text).finished();
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 4; }));
    const QFuture<void> second = ServicesProvider::shared().processReadAloud(longer).finished();
    EXPECT_FALSE(waitUntil([&] { return server.heldRequests().size() > 4; }, 500))
        << "a chunk on its way was asked for again";
    holdSpeech = false;
    server.releaseAll();
    ASSERT_TRUE(allEnd({first, second}));
    QStringList distinct = OpenAIClient::splitTextIntoChunks(longer, 4000);
    EXPECT_EQ(speech::sorted(speechInputs()), speech::sorted(distinct));
    // Both played, whichever last: each is whole in the cache.
    EXPECT_TRUE(cached(text));
    EXPECT_TRUE(cached(longer));
    ASSERT_TRUE(waitUntil([&] { return usage().size() == 2; }));
    EXPECT_EQ(usage().at(0).characterCount + usage().at(1).characterCount, 7 * 3000);
    EXPECT_TRUE(alerts->isEmpty());
}

// Two runs of different kinds that need the same speech share its one
// request: the answer that arrives serves both, and only the run that asked
// for it pays.
TEST_F(PipelineTest, AnAnswerThatArrivesWhileAnotherRunWaitsServesBoth) {
    holdSpeech = true;
    ServicesProvider& provider = ServicesProvider::shared();
    // The summary's text read aloud, then the summary of another text,
    // which speaks that same text.
    const QFuture<void> read = provider.processReadAloud(summaryText).finished();
    ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == 1; }));
    const QFuture<void> summary = provider.processReadSummary(inputText).finished();
    ASSERT_TRUE(waitUntil([&] { return chat(ChatKind::summary).size() == 1; }));
    EXPECT_FALSE(waitUntil([&] { return server.requests("POST", speechPath).size() > 1; }, 500))
        << "the text on its way was asked for again";
    server.releaseAll();
    ASSERT_TRUE(allEnd({read, summary}));
    EXPECT_EQ(speechInputs(), QStringList{summaryText});
    EXPECT_TRUE(playsCached(summaryText));
    ASSERT_EQ(usage().size(), 1);
    EXPECT_EQ(usage().first().feature, "read_aloud");
    EXPECT_EQ(usage().first().characterCount, summaryText.size());
    EXPECT_TRUE(alerts->isEmpty());
}

// A summary, podcast script or title that comes after its run was stopped
// was paid for: the same text asked for the same way again uses it, whether
// it is still on its way or already in.
TEST_F(PipelineTest, AChatAnswerStoppedAndAskedAgainIsAskedForOnce) {
    const struct {
        const char* name;
        Pipeline pipeline;
        ChatKind kind;
        bool answeredBeforeAgain;
    } cases[] = {
        {"summary, on its way", Pipeline::readSummary, ChatKind::summary, false},
        {"summary, in", Pipeline::readSummary, ChatKind::summary, true},
        {"script, on its way", Pipeline::createPodcast, ChatKind::script, false},
        {"script, in", Pipeline::createPodcast, ChatKind::script, true},
        {"title, on its way", Pipeline::readAloud, ChatKind::title, false},
        {"title, in", Pipeline::readAloud, ChatKind::title, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        holdChat = c.kind;
        const QString text = QStringLiteral("A text to prepare: ") + c.name;
        ServicesProvider& provider = ServicesProvider::shared();
        const auto start = [&] {
            return (c.pipeline == Pipeline::readAloud     ? provider.processReadAloud(text)
                    : c.pipeline == Pipeline::readSummary ? provider.processReadSummary(text)
                                                          : provider.processCreatePodcast(text))
                .finished();
        };
        // This text's own requests: an earlier case's title may come late.
        const auto asked = [&] {
            const QList<RecordedRequest> all = chat(c.kind);
            return std::count_if(all.cbegin(), all.cend(), [&](const RecordedRequest& request) {
                return promptsOf(request).contains(text);
            });
        };
        LogCapture log;
        const QFuture<void> first = start();
        ASSERT_TRUE(waitUntil(
            [&] { return asked() == 1 && speech::requestsSent(log, "/chat/completions") >= 1; }));
        GenerationPipeline::shared().stopAll();
        ASSERT_TRUE(waitUntil([&] { return first.isFinished(); }));
        holdChat.reset();
        if (c.answeredBeforeAgain) {
            server.releaseAll();
            // The answer kept is in once the client has it.
            OpenAIClient& client = OpenAIClient::shared();
            const QFuture<QString> kept =
                c.kind == ChatKind::summary ? client.summarize(text, SummaryLength::medium)
                : c.kind == ChatKind::script
                    ? client.generatePodcastScript(text, PodcastType::conversational)
                    : client.generateAudioTitle(text);
            ASSERT_TRUE(waitUntil([&] { return kept.isFinished(); }));
        }
        const QFuture<void> again = start();
        server.releaseAll();
        ASSERT_TRUE(waitUntil([&] { return again.isFinished(); }, 20000));
        EXPECT_EQ(asked(), 1) << "asked for again";
        EXPECT_TRUE(AudioPlayerManager::shared().hasPlayer());
        EXPECT_EQ(AppState::shared().currentPlayingContext(), text);
    }
    EXPECT_TRUE(alerts->isEmpty());
}

// Stop withdraws every request of the run that has not left this computer
// (here all wait for a connection, the six Qt opens to the service being
// taken): speech, title, summary, script. None reaches the service, nothing
// is paid or recorded, and the same read again asks for each anew and plays.
TEST_F(PipelineTest, StopWithdrawsWhatTheRunHasNotSentAndTheSameReadAsksAnew) {
    Replaceable<HotKeyRegistry>::replace(std::make_unique<FakeHotKeyRegistry>());
    const struct {
        const char* name;
        Pipeline pipeline;
    } cases[] = {
        {"read aloud: speech and title", Pipeline::readAloud},
        {"summary", Pipeline::readSummary},
        {"podcast script", Pipeline::createPodcast},
    };
    const int connections = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = QStringLiteral("Withdrawn at Stop: ") + c.name;
        const auto mentions = [&] {
            const QList<RecordedRequest> all = server.requests();
            return std::count_if(all.cbegin(), all.cend(), [&](const RecordedRequest& request) {
                return QString::fromUtf8(request.body).contains(text);
            });
        };
        const auto start = [&] {
            ServicesProvider& provider = ServicesProvider::shared();
            return (c.pipeline == Pipeline::readAloud     ? provider.processReadAloud(text)
                    : c.pipeline == Pipeline::readSummary ? provider.processReadSummary(text)
                                                          : provider.processCreatePodcast(text))
                .finished();
        };
        // Questions take every connection until the test lets them go.
        holdChat = ChatKind::summary;
        QList<QFuture<QString>> busy;
        for (int i = 0; i < connections; ++i) {
            busy << OpenAIClient::shared().answerQuestion(QStringLiteral("Why %1?").arg(i),
                                                          QStringLiteral("Busy."), {});
        }
        ASSERT_TRUE(waitUntil([&] { return server.heldRequests().size() == connections; }));
        const qsizetype records = usage().size();
        LogCapture log;
        const QFuture<void> stopped = start();
        if (c.pipeline == Pipeline::readAloud) {
            ASSERT_TRUE(
                waitUntil([&] { return log.hasConsoleLine("📤 Sending TTS request to OpenAI"); }));
        }
        KeyboardShortcutManager::shared().handleHotKey(HotKeyID::stop);
        ASSERT_TRUE(waitUntil([&] { return stopped.isFinished(); }));
        holdChat.reset();
        server.releaseAll();
        for (const QFuture<QString>& question : busy) {
            ASSERT_TRUE(speech::finish(question));
        }
        EXPECT_FALSE(waitUntil([&] { return mentions() > 0; }, 500))
            << "a request of the stopped run was sent";
        EXPECT_FALSE(waitUntil([&] { return usage().size() > records; }, 300))
            << "recorded what was withdrawn";

        const QFuture<void> again = start();
        ASSERT_TRUE(waitUntil([&] { return again.isFinished(); }, 20000));
        EXPECT_EQ(AppState::shared().currentPlayingContext(), text);
        // What it speaks, or what it speaks of, and its title: each once.
        EXPECT_EQ(mentions(), 2);
    }
    EXPECT_TRUE(alerts->isEmpty());
}

// An answer without audio fails the read, with a message that says which
// chunk (a short text's one chunk is 1/1): nothing plays with a part
// missing, and the player is not handed what it cannot play.
TEST_F(PipelineTest, AChunkWithoutAudioFailsTheReadWithAMessage) {
    const QByteArray mp3 = speech::readFile(speech::fixturePath("chunk1.mp3"));
    // B's answer waits until every request has come, so that all are paid.
    server.on("POST", speechPath, [mp3](const RecordedRequest& request) {
        return request.json().object().value("input").toString().startsWith('B')
                   ? FakeResponse::bytes(200, speech::tagWithoutAudio(), "audio/mpeg").held()
                   : FakeResponse::bytes(200, mp3, "audio/mpeg");
    });
    const struct {
        const char* name;
        QString text;
        qsizetype requests;
        QString position;
        qint64 paid; // characters
    } cases[] = {
        {"one chunk", QStringLiteral("Bare tag, no frame."), 1, "1/1", 19},
        {"the second of three", threeChunkText(), 3, "2/3", 3 * 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts->clear();
        const qsizetype before = server.requests("POST", speechPath).size();
        const qsizetype records = usage().size();
        const QFuture<void> done = ServicesProvider::shared().processReadAloud(c.text).finished();
        ASSERT_TRUE(waitUntil(
            [&] { return server.requests("POST", speechPath).size() == before + c.requests; }));
        server.releaseAll();
        ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }, 20000));
        ASSERT_TRUE(waitForPostedWork());
        EXPECT_FALSE(AudioPlayerManager::shared().hasPlayer()) << "it played";
        ASSERT_EQ(alerts->size(), 1);
        EXPECT_EQ(alerts->first().messageText, "Error");
        EXPECT_EQ(alerts->first().informativeText,
                  "Failed to generate audio: The speech service answered chunk " + c.position +
                      " with no audio.");
        // Every answer came, and is paid.
        ASSERT_TRUE(waitUntil([&] { return usage().size() == records + 1; }));
        EXPECT_EQ(usage().last().characterCount, c.paid);
    }
}

// No word of the user's text reaches the log, whatever the run: not the
// text, nor the titles, summaries and scripts made of it (a title made of
// its first words, when none could be written, included). Lengths only.
TEST_F(PipelineTest, NoWordOfTheUsersTextIsLogged) {
    const QString secret = QStringLiteral("Xylophonic quartzite whispers beneath marigolds.");
    // The chat service echoes the text it was given, as a stand-in may.
    server.on("POST", chatPath, [&secret](const RecordedRequest& request) {
        const ChatKind kind = kindOf(request);
        if (kind == ChatKind::title && request.body.contains("Failing")) {
            return FakeResponse::json(500, R"({"error":"down"})");
        }
        return FakeResponse::json(
            200,
            chatAnswer(kind == ChatKind::title ? QStringLiteral("Xylophonic-Quartzite") : secret));
    });
    LogCapture log;
    run(Pipeline::readAloud, secret);
    run(Pipeline::readAloud, QStringLiteral("Failing titles: ") + secret);
    run(Pipeline::readSummary, secret + u'!');
    run(Pipeline::createPodcast, secret + u'?');
    ASSERT_TRUE(waitUntil([&] { return usage().size() == 2; })) << "nothing was read";
    for (const QString& word : {QStringLiteral("Xylophon"), QStringLiteral("quartz"),
                                QStringLiteral("Quartz"), QStringLiteral("marigold")}) {
        const QStringList lines = log.consoleLines().filter(word) + log.systemLines().filter(word);
        EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
    }
    EXPECT_TRUE(log.hasConsoleLine("⚠️ Title generation failed: API Error (500): down - using "
                                   "the text's first words"));
}
