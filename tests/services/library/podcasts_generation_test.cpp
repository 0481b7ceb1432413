#include "platform/AppPaths.h"
#include "support/library_helpers.h"

#include "core/Graphemes.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "models/AppState.h"
#include "platform/AudioDuration.h"
#include "services/library/PodcastManager.h"
#include "services/library/PodcastService.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/speech/OpenAIClient.h"
#include "services/speech/TTSCacheService.h"
#include "services/usage/EmailNotificationService.h"
#include "services/usage/UsageTracker.h"
#include "services/usage/UsageTrackingService.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeHttpServer.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/PodcastServiceTest.h"

#include <gtest/gtest.h>

#include <QJsonObject>

using namespace library;

namespace {

using Request = FakeOpenAI::Request;

const QString sampleText = QStringLiteral("Why is the sky blue?  Light\nscatters. 🌈");

class PodcastGenerationTest : public PodcastServiceTest {
protected:
    void SetUp() override {
        PodcastServiceTest::SetUp();
        QObject::connect(&state(), &AppState::podcastGenerationProgressChanged, &state(),
                         [this] { progress << state().podcastGenerationProgress(); });
    }

    static AppState& state() { return AppState::shared(); }

    QFuture<Podcast> generate(PodcastType type = PodcastType::deepDive) {
        return PodcastService::shared().generatePodcast(sampleText, type);
    }

    QStringList progress; // each change of podcastGenerationProgress
};

} // namespace

TEST_F(PodcastGenerationTest, WritesSpeaksStoresRecordsAndPlaysThePodcast) {
    state().setSelectedVoice(TTSVoice::nova);
    state().setUserEmailValue(QStringLiteral("reader@example.com"));
    LogCapture log;
    const QFuture<Podcast> generation = generate();
    EXPECT_TRUE(state().isGeneratingPodcast());
    EXPECT_EQ(progress, QStringList{"Starting..."}); // the steps start on the next turn
    const Podcast podcast = resultOf(generation);

    // The run's steps, then nothing once it is over.
    EXPECT_EQ(progress,
              QStringList({"Starting...", "Analyzing content...", "Creating podcast script...",
                           "Generating audio...", "Complete!", ""}));
    EXPECT_FALSE(state().isGeneratingPodcast());

    // The record.
    EXPECT_EQ(podcast.title, "Blue Skies");
    EXPECT_EQ(podcast.summary, "One. Two.");
    // Measured from the MP3 file: its 3 s and the encoder's padding.
    EXPECT_NEAR(podcast.duration, 3.0, 0.1);
    EXPECT_EQ(podcast.duration, AudioDuration::seconds(speechFixture));
    EXPECT_EQ(podcast.sourceText, sampleText);
    EXPECT_EQ(podcast.podcastType, PodcastType::deepDive);
    EXPECT_EQ(podcast.wordCount, 7); // "Light\nscatters." is one word
    EXPECT_LE(qAbs(podcast.generationDate.secsTo(QDateTime::currentDateTimeUtc())), 60);
    const QString copy = podcastFolder(dataDir()) + "/" + Coding::encodeUUID(podcast.id) + ".mp3";
    EXPECT_EQ(podcast.audioURL, QUrl::fromLocalFile(copy));
    EXPECT_EQ(readBytes(copy), readBytes(speechFixture));

    // Stored and listed.
    const QJsonArray stored = readArray(podcastFolder(dataDir()) + "/podcasts.json");
    ASSERT_EQ(stored.size(), 1);
    QJsonObject expected = *podcast.toJson();
    EXPECT_EQ(stored[0].toObject(), expected);
    ASSERT_EQ(PodcastManager::shared().savedPodcasts().size(), 1);
    EXPECT_EQ(PodcastManager::shared().savedPodcasts()[0].toJson(), podcast.toJson());

    // The whole script was spoken in the selected voice at normal speed;
    // the script request had the source text and the style.
    const QList<RecordedRequest> speech = openAI.server.requests("POST", FakeOpenAI::speechPath);
    ASSERT_EQ(speech.size(), 1);
    EXPECT_EQ(speech[0].json()["input"], FakeOpenAI::script);
    EXPECT_EQ(speech[0].json()["voice"], "nova");
    EXPECT_EQ(speech[0].json()["speed"], 1.0);
    const QList<RecordedRequest> chats = openAI.server.requests("POST", FakeOpenAI::chatPath);
    ASSERT_EQ(chats.size(), 2);
    EXPECT_TRUE(FakeOpenAI::promptOf(chats[0]).contains(sampleText));
    EXPECT_TRUE(FakeOpenAI::promptOf(chats[0]).contains("in-depth analysis podcasts"));
    // The speech file was handed over to the podcast folder.
    EXPECT_TRUE(
        waitUntil([&] { return QDir(AppPaths::temporary()).entryList({"*.mp3"}).isEmpty(); }));

    // One usage record: the script the service spoke counted (what was
    // paid), its length noted, priced for the model that spoke it.
    const QList<TTSUsageLog> logs = usage();
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].feature, "podcast");
    EXPECT_EQ(logs[0].provider, "OpenAI");
    EXPECT_EQ(logs[0].modelName, "tts-1");
    EXPECT_DOUBLE_EQ(logs[0].costPerKChars, 0.015);
    EXPECT_EQ(logs[0].voiceName, std::nullopt);
    EXPECT_EQ(logs[0].requestSource, "unknown");
    EXPECT_EQ(logs[0].characterCount, Graphemes::count(FakeOpenAI::script));
    ASSERT_TRUE(logs[0].metadata);
    EXPECT_EQ(logs[0].metadata->value("script_length"),
              QString::number(Graphemes::count(FakeOpenAI::script)));
    EXPECT_EQ(EmailNotificationService::shared().pendingActivityEmail(), "reader@example.com");
    EXPECT_EQ(UsageTracker::shared().stats().totalPodcastsGenerated, 1);

    // Playing, with its text and title.
    EXPECT_EQ(fake->loadedUrl(), podcast.audioURL);
    EXPECT_TRUE(waitUntil([] { return AppState::shared().showFloatingPlayer(); }));
    EXPECT_EQ(state().currentPlayingContext(), sampleText);
    EXPECT_EQ(state().currentPlayingTitle(), "Blue Skies");

    // The steps in order.
    const QStringList steps = {
        "🎙️ Starting podcast generation...",
        "   - Type: Deep Dive",
        "   - Source text length: " + QString::number(Graphemes::count(sampleText)) + " characters",
        "📝 Step 1: Generating podcast script...",
        "📋 Step 2: Generating metadata...",
        "🎤 Step 3: Converting to speech...",
        "⏱️ Step 4: Calculating duration...",
        "💾 Step 5: Saving podcast...",
        "▶️ Step 6: Auto-playing podcast...",
        "✅ Podcast generation complete!",
    };
    QStringList seen;
    for (const QString& line : log.consoleLines()) {
        if (steps.contains(line)) {
            seen << line;
        }
    }
    EXPECT_EQ(seen, steps);
}

TEST_F(PodcastGenerationTest, AFailedStepEndsTheRunWithItsOwnError) {
    const struct {
        Request step;
        const char* progress;
        int speechRequests;
    } rows[] = {
        {Request::script, "Analyzing content...", 0},
        {Request::metadata, "Creating podcast script...", 0},
        {Request::speech, "Generating audio...", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.progress);
        openAI.failing = row.step;
        progress.clear();
        const qsizetype speechBefore =
            openAI.server.requests("POST", FakeOpenAI::speechPath).size();
        QFuture<Podcast> generation = generate();
        ASSERT_TRUE(finish(generation));
        try {
            generation.waitForFinished();
            ADD_FAILURE() << "the generation succeeded";
        } catch (const OpenAIError& error) {
            EXPECT_EQ(error.kind(), OpenAIError::Kind::apiError);
            EXPECT_EQ(error.statusCode(), 500);
        }
        // The failed step was the last shown; the run is over.
        ASSERT_GE(progress.size(), 2);
        EXPECT_EQ(progress.at(progress.size() - 2), row.progress);
        EXPECT_EQ(progress.last(), "");
        EXPECT_FALSE(state().isGeneratingPodcast());
        EXPECT_EQ(openAI.server.requests("POST", FakeOpenAI::speechPath).size() - speechBefore,
                  row.speechRequests);
    }
    // Nothing stored, recorded or played.
    EXPECT_FALSE(QFileInfo::exists(podcastFolder(dataDir()) + "/podcasts.json"));
    EXPECT_TRUE(usage().isEmpty());
    EXPECT_EQ(UsageTracker::shared().stats().totalPodcastsGenerated, 0);
    EXPECT_TRUE(fake->calls().isEmpty());
}

// Stop ends a podcast made from the player's button where it is: before its
// speech is asked for, nothing more is asked for, stored or played, and the
// caller is told nothing. A podcast whose speech was asked for is finished
// when the speech comes: it is kept in the Podcasts tab, not played, and
// recorded once, as a podcast. Closing the player does not end it: it is
// finished and kept.
TEST_F(PodcastGenerationTest, StopEndsTheGenerationWhereItIsAndKeepsWhatWasPaid) {
    const struct {
        const char* name;
        Request step;
        int requests; // sent by the stop, this step's the last
        std::function<void()> end;
        bool kept;
    } rows[] = {
        {"Stop during the script", Request::script, 1,
         [] { GenerationPipeline::shared().stopAll(); }, false},
        {"Stop during the metadata", Request::metadata, 2,
         [] { GenerationPipeline::shared().stopAll(); }, false},
        {"Stop during the speech", Request::speech, 3,
         [] { GenerationPipeline::shared().stopAll(); }, true},
        {"Close during the script", Request::script, 3,
         [] { GenerationPipeline::shared().closePlayer(); }, true},
        {"Close during the speech", Request::speech, 3,
         [] { GenerationPipeline::shared().closePlayer(); }, true},
    };
    qsizetype podcasts = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool closed = QString(row.name).startsWith("Close");
        openAI.holding = row.step;
        // A script of its own, so that nothing of it was paid for before.
        openAI.scriptAnswer = FakeOpenAI::script + u' ' + row.name;
        const qsizetype before = openAI.server.requestCount();
        const qsizetype recordsBefore = usage().size();
        const qsizetype speechBefore =
            openAI.server.requests("POST", FakeOpenAI::speechPath).size();
        const qsizetype playsBefore = fake->calls().size();
        QFuture<Podcast> generation =
            PodcastService::shared().generatePodcast(sampleText + row.name, PodcastType::deepDive);
        ASSERT_TRUE(waitUntil([&] { return openAI.server.heldRequests().size() == 1; }));
        EXPECT_TRUE(state().isGeneratingPodcast());
        row.end();
        if (!closed) {
            EXPECT_FALSE(state().isGeneratingPodcast());
            EXPECT_EQ(state().podcastGenerationProgress(), "");
            EXPECT_TRUE(generation.isFinished());
            EXPECT_TRUE(generation.isCanceled());
            EXPECT_EQ(GenerationPipeline::shared().runsInProgress(), 0);
        }

        openAI.server.releaseAll();
        EXPECT_FALSE(
            waitUntil([&] { return openAI.server.requestCount() > before + row.requests; }, 500))
            << "asked for more after the stop";
        EXPECT_EQ(openAI.server.requests("POST", FakeOpenAI::speechPath).size() - speechBefore,
                  row.requests == 3 ? 1 : 0);
        if (row.kept) {
            ++podcasts;
            ASSERT_TRUE(waitUntil([&] {
                return PodcastManager::shared().savedPodcasts().size() == podcasts;
            })) << "the podcast was not kept";
            EXPECT_EQ(PodcastManager::shared().savedPodcasts().first().sourceText,
                      sampleText + row.name);
            ASSERT_TRUE(waitUntil([&] { return usage().size() == recordsBefore + 1; }));
            EXPECT_EQ(usage().last().feature, "podcast");
            EXPECT_EQ(usage().last().characterCount, Graphemes::count(openAI.scriptAnswer));
            EXPECT_EQ(UsageTracker::shared().stats().totalPodcastsGenerated, podcasts);
            TTSCacheService cache;
            EXPECT_TRUE(resultOf(cache.getCachedAudio(openAI.scriptAnswer, "alloy", 1.0)));
        }
        EXPECT_FALSE(
            waitUntil([&] { return usage().size() > recordsBefore + (row.kept ? 1 : 0); }, 300))
            << "recorded when nothing was paid, or twice";
        // Played only when nothing ended it.
        EXPECT_EQ(
            waitUntil([&] { return fake->calls().size() > playsBefore; }, closed ? 5000 : 300),
            closed);
        if (closed) {
            EXPECT_EQ(resultOf(generation).sourceText, sampleText + row.name);
        }
        EXPECT_TRUE(waitUntil([&] { return !state().isGeneratingPodcast(); }));
    }
}

// A podcast that could not be kept is not paid for: the store is checked
// before the first request.
TEST_F(PodcastGenerationTest, AStoreThatCannotBeWrittenFailsBeforeAnyRequest) {
    // A file where the podcast folder belongs: nothing can be stored.
    ASSERT_TRUE(QDir().mkpath(dataDir() + "/Lectoria"));
    ASSERT_TRUE(writeBytes(podcastFolder(dataDir()), "in the way"));
    const QFuture<Podcast> generation = generate();
    const std::optional<StorageError> error = storageErrorOf(generation);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageError::Kind::fileError);
    EXPECT_EQ(openAI.server.requestCount(), 0);
    EXPECT_TRUE(QDir(AppPaths::temporary()).entryList({"*.mp3"}).isEmpty());
    EXPECT_TRUE(usage().isEmpty());
    EXPECT_TRUE(fake->calls().isEmpty());
    EXPECT_TRUE(PodcastManager::shared().savedPodcasts().isEmpty());
}

// A podcast the list has no room for (a full disk) waits in the podcast
// folder: its audio where it goes and its record beside it. It plays from
// there, is listed and recorded, and is saved once there is room: at the
// next start, which empties the temporary folder, or while Lectoria runs.
TEST_F(PodcastGenerationTest, APodcastThatCannotBeListedWaitsInItsFolderUntilThereIsRoom) {
    const QString folder = podcastFolder(dataDir());
    // An earlier podcast of a long text: the list needs more room than the
    // new podcast's record alone.
    const qint64 room = QFileInfo(speechFixture).size() + 20'000;
    Podcast earlier = podcast("Earlier", audioFile(tempDir(), "earlier.mp3"));
    earlier.sourceText = QString(room, u'x');
    earlier = resultOf(PodcastManager::shared().save(earlier));
    const QByteArray list = readBytes(folder + "/podcasts.json");
    Podcast made;
    LogCapture log;
    {
        FileSizeLimit fullDisk(room);
        made = resultOf(generate());
    }
    // What waits is told by its id: a title is made of the user's text.
    for (const QString& line : log.consoleLines()) {
        EXPECT_FALSE(line.contains(made.title)) << line.toStdString();
    }
    EXPECT_TRUE(log.hasConsoleLine(QStringLiteral("💾 Podcast ") + Coding::encodeUUID(made.id) +
                                   " waits in " + folder + " until it can be saved"));
    const QString copy = folder + "/" + Coding::encodeUUID(made.id) + ".mp3";
    const QString waiting = folder + "/" + Coding::encodeUUID(made.id) + ".waiting.json";
    EXPECT_EQ(made.audioURL, QUrl::fromLocalFile(copy));
    EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
    // The answer's own name goes once the cache is done with it.
    EXPECT_TRUE(
        waitUntil([] { return QDir(AppPaths::temporary()).entryList({"*.mp3"}).isEmpty(); }));
    EXPECT_EQ(readBytes(folder + "/podcasts.json"), list);
    EXPECT_EQ(QJsonDocument::fromJson(readBytes(waiting)).object(), *made.toJson());
    EXPECT_EQ(fake->loadedUrl(), made.audioURL);
    EXPECT_EQ(usage().size(), 1);
    const std::optional<QString> why = PodcastManager::shared().whyNotStored(made.id);
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->startsWith("Could not write \"" + folder + "/podcasts.json\""))
        << why->toStdString();
    EXPECT_TRUE(PodcastManager::shared().waitsForNextStart(made.id));
    EXPECT_EQ(titles(PodcastManager::shared().savedPodcasts()),
              QStringList({"Blue Skies", "Earlier"}));

    // Quit, and start again with no more room: it is listed, still waits,
    // and nothing of it is lost.
    Singletons::destroyAll();
    AppPaths::clearTemporary(PodcastStorageService::keptInTemporary());
    LogCapture restart;
    {
        FileSizeLimit fullDisk(room);
        PodcastManager::shared();
        // Tried at once, and refused again.
        ASSERT_TRUE(waitUntil([&] {
            return PodcastManager::shared().whyNotStored(made.id).value_or(QString()).startsWith(
                "Could not write");
        })) << restart.consoleLines().join('\n').toStdString();
    }
    EXPECT_TRUE(restart.hasConsoleLine("ℹ️ PodcastManager: podcast " +
                                       Coding::encodeUUID(made.id) +
                                       " waits to be saved since "
                                       "an earlier session"));
    ASSERT_EQ(PodcastManager::shared().savedPodcasts().size(), 2);
    EXPECT_EQ(PodcastManager::shared().savedPodcasts().first().audioURL, made.audioURL);
    EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
    EXPECT_EQ(QJsonDocument::fromJson(readBytes(waiting)).object(), *made.toJson());
    EXPECT_EQ(readBytes(folder + "/podcasts.json"), list);

    // Room again: it is saved, once, naming the copy it waited in.
    PodcastManager::shared().retryStoring();
    ASSERT_TRUE(waitUntil([&] { return !PodcastManager::shared().whyNotStored(made.id); }));
    const QJsonArray stored = readArray(folder + "/podcasts.json");
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[1].toObject(), *made.toJson());
    EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
    EXPECT_FALSE(QFileInfo::exists(waiting));
    EXPECT_EQ(PodcastManager::shared().savedPodcasts().first().audioURL, made.audioURL);

    // The next start finds it in the list, and nothing waiting.
    Singletons::destroyAll();
    LogCapture again;
    ASSERT_TRUE(waitUntil([&] { return PodcastManager::shared().savedPodcasts().size() == 2; }));
    EXPECT_TRUE(again.consoleLines().filter("waits to be saved").isEmpty());
}

// Without room for its record anywhere, nothing of a podcast is paid for.
// When the room goes once its speech is on its way, the podcast is kept
// while Lectoria runs: its audio is in the podcast folder, no copy of it
// anywhere else, and once there is room it is saved where it lies.
TEST_F(PodcastGenerationTest, APodcastWithoutRoomForItsRecordIsKeptWhileLectoriaRuns) {
    // Room for the audio, not for a record that holds the long text.
    const qint64 room = QFileInfo(speechFixture).size() + 1000;
    const QString text(room, u'x');
    {
        FileSizeLimit fullDisk(room);
        const std::optional<StorageError> error =
            storageErrorOf(PodcastService::shared().generatePodcast(text, PodcastType::deepDive));
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->description().contains("File too large"))
            << error->description().toStdString();
    }
    EXPECT_EQ(openAI.server.requestCount(), 0);
    EXPECT_TRUE(usage().isEmpty());

    openAI.holding = Request::speech;
    const QFuture<Podcast> generation =
        PodcastService::shared().generatePodcast(text, PodcastType::deepDive);
    ASSERT_TRUE(waitUntil([&] { return openAI.server.heldRequests().size() == 1; }));
    Podcast made;
    {
        FileSizeLimit fullDisk(room);
        openAI.server.releaseAll();
        made = resultOf(generation);
    }
    const QString folder = podcastFolder(dataDir());
    const QString copy = folder + "/" + Coding::encodeUUID(made.id) + ".mp3";
    EXPECT_EQ(made.audioURL, QUrl::fromLocalFile(copy));
    EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
    // The answer's own name goes once the cache is done with it.
    EXPECT_TRUE(
        waitUntil([] { return QDir(AppPaths::temporary()).entryList({"*.mp3"}).isEmpty(); }));
    EXPECT_FALSE(QFileInfo::exists(folder + "/podcasts.json"));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files),
              QStringList{Coding::encodeUUID(made.id) + ".mp3"});
    EXPECT_EQ(fake->loadedUrl(), made.audioURL);
    EXPECT_EQ(usage().size(), 1);
    ASSERT_TRUE(PodcastManager::shared().whyNotStored(made.id));
    EXPECT_FALSE(PodcastManager::shared().waitsForNextStart(made.id));
    ASSERT_EQ(PodcastManager::shared().savedPodcasts().size(), 1);
    EXPECT_EQ(PodcastManager::shared().savedPodcasts()[0].audioURL, made.audioURL);

    PodcastManager::shared().retryStoring();
    ASSERT_TRUE(waitUntil([&] { return !PodcastManager::shared().whyNotStored(made.id); }));
    const QJsonArray stored = readArray(folder + "/podcasts.json");
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0]["audioURL"], QUrl::fromLocalFile(copy).toString());
    ASSERT_EQ(PodcastManager::shared().savedPodcasts().size(), 1);
    EXPECT_EQ(PodcastManager::shared().savedPodcasts()[0].audioURL, QUrl::fromLocalFile(copy));
    // Saved where it lay: the copy stays.
    EXPECT_FALSE(waitUntil([&] { return !QFileInfo::exists(copy); }, 300));
    EXPECT_EQ(readBytes(copy), readBytes(speechFixture));
}
