#include "services/pipeline/GenerationPipeline.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/OwnedFile.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "models/library/Podcast.h"
#include "models/library/PodcastType.h"
#include "models/voices/Voice.h"
#include "platform/Desktop.h"
#include "platform/Preferences.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/speech/OpenAIClient.h"
#include "services/speech/TTSCacheService.h"
#include "services/speech/TextChunker.h"
#include "services/usage/EmailNotificationService.h"
#include "services/usage/UsageTracker.h"
#include "services/usage/UsageTrackingService.h"

#include <QPromise>
#include <QUuid>

#include <algorithm>
#include <memory>

namespace {

const QString provider = QStringLiteral("OpenAI");
const QString requestSource = QStringLiteral("unknown");
// Speech is generated at normal speed; the player applies the user's rate.
constexpr double speechSpeed = 1.0;

// A failure from outside the speech client (one that escaped a worker).
OpenAIError unexpectedError(const QString& message) {
    return OpenAIError::fileError(message);
}

QString length(const QString& text) {
    return QString::number(Graphemes::count(text));
}

// A title is made of the text's words: only its length is logged.
void logTitle(const QString& title) {
    Log::info(Log::Area::pipeline, QStringLiteral("🏷️ Generated title (") + length(title) +
                                       QStringLiteral(" characters)"));
}

// Each names the one speech model, so that the record is priced at what was
// paid, and has a session of its own.
UsageTrackingService::Charge newLedger(const QString& feature) {
    UsageTrackingService::Charge ledger;
    ledger.session = QUuid::createUuid();
    ledger.feature = feature;
    ledger.provider = provider;
    ledger.modelName = OpenAISpeech::model;
    ledger.requestSource = requestSource;
    return ledger;
}

void countArticle(const QString& input) {
    UsageTracker::shared().trackArticleProcessed(Podcast::countWords(input));
}

} // namespace

// The speech a run has paid for, and its usage record: each text the
// service answered for a request of the run's is noted as it comes (on disk
// at once), and the run's one record is made once the run is over and
// nothing it asked for is on its way any more. A text found in the cache, or
// asked for by another run, is never told here. Outlives the run while the
// speech engine holds it.
class GenerationPipeline::PaidSpeech : public std::enable_shared_from_this<PaidSpeech> {
public:
    explicit PaidSpeech(Ledger ledger)
        : m_ledger(std::move(ledger)) {}

    SpeechPayer payer() {
        const std::shared_ptr<PaidSpeech> self = shared_from_this();
        return {
            [self](const QString&) { ++self->m_onTheirWay; },
            [self](const QString& text) {
                --self->m_onTheirWay;
                self->m_answered = true;
                UsageTrackingService::shared().notePaid(self->m_ledger, Graphemes::count(text));
                self->recordWhenDone();
            },
            [self](const QString&) {
                --self->m_onTheirWay;
                self->recordWhenDone();
            },
        };
    }

    // The run is over: its record is made once nothing is on its way.
    void settle() {
        m_settled = true;
        recordWhenDone();
    }

private:
    void recordWhenDone() {
        if (!m_settled || m_onTheirWay > 0 || std::exchange(m_recorded, true) || !m_answered) {
            return;
        }
        // The record pings a linked account's usage.
        UsageTrackingService::shared().recordPaid(m_ledger.session);
    }

    Ledger m_ledger;
    int m_onTheirWay = 0;
    bool m_answered = false;
    bool m_settled = false;
    bool m_recorded = false;
};

// One run, owned by the pipeline while it is in progress, and kept alive
// after by the continuations that still need it.
class GenerationPipeline::Run : public std::enable_shared_from_this<Run> {
public:
    Run(GenerationPipeline& pipeline, QString text, Recipe recipe, TTSVoice voice)
        : m_pipeline(pipeline)
        , m_text(std::move(text))
        , m_recipe(std::move(recipe))
        , m_voice(voice) {}

    RunHandle handle() {
        std::weak_ptr<Run> weak = weak_from_this();
        return RunHandle(m_promise.future(), [weak] {
            if (const auto self = weak.lock()) {
                self->end();
            }
        });
    }

    // Whether a read of `text` by `recipe` in `voice` is this run's.
    bool reads(const QString& text, const Recipe& recipe, TTSVoice voice) const {
        return !m_over && m_recipe.kind == recipe.kind && m_text == text && m_voice == voice;
    }

    void start() {
        m_promise.start();
        m_number = ++m_pipeline.m_newest;
        showProcessing(true);
        showMessage(m_recipe.startMessage);
        showProgress(0.0);
        AppState::shared().askFloatingPlayer(PlayerRequest::show);
        showProgress(0.2);

        // Blank text (a triple-click on an empty line) is not worth a request.
        if (!hasSpeakableText(m_text)) {
            fail(OpenAIError::noSpeakableText());
            return;
        }
        if (!m_recipe.prepare) {
            generate(m_text);
            return;
        }
        auto self = shared_from_this();
        whenFinishedAs<OpenAIError>(
            m_recipe.prepare(m_text, m_asking.get()), &m_pipeline,
            [self](const QString& spoken) {
                if (self->m_over) {
                    return;
                }
                self->showMessage(self->m_recipe.preparedMessage);
                self->showProgress(0.5);
                self->generate(spoken);
            },
            [self](const OpenAIError& error) {
                Log::info(Log::Area::pipeline,
                          self->m_recipe.prepareFailedLine + error.description());
                self->fail(error);
            },
            unexpectedError);
    }

    // The same read again: it is this run's, which becomes the newest and
    // shows its progress again.
    void join() {
        Log::info(Log::Area::pipeline,
                  QStringLiteral("ℹ️ The same text is being generated already - joining that "
                                 "run"));
        m_number = ++m_pipeline.m_newest;
        m_pipeline.setIsProcessing(m_shown.processing);
        m_pipeline.setProcessingMessage(m_shown.message);
        m_pipeline.setProcessingProgress(m_shown.progress);
        AppState::shared().askFloatingPlayer(PlayerRequest::show);
    }

    // Lets the run go without a word to anyone: the services it would tell
    // may be gone.
    void abandon() { m_over = true; }

    // Ends the run while it is in progress: no further request, nothing
    // plays. What the service answered, and answers later, stays in the
    // cache and is recorded.
    // Whether the player shows is not its concern.
    void end() {
        if (m_over) {
            return;
        }
        m_over = true;
        Log::info(Log::Area::pipeline, QStringLiteral("🛑 Generation cancelled"));
        // Requests already sent are let finish: the engine keeps their
        // answers, and they are recorded as they come.
        m_speech.cancel();
        // Its chat requests not yet sent are withdrawn.
        m_asking.reset();
        if (m_paid) {
            m_paid->settle();
        }
        showProcessing(false);
        showProgress(0.0);
        close();
    }

private:
    bool isNewest() const { return m_number == m_pipeline.m_newest; }

    // The run's progress, kept to be shown again when a read joins it, and
    // shown now while it is the newest run.
    void showProcessing(bool value) {
        m_shown.processing = value;
        if (isNewest()) {
            m_pipeline.setIsProcessing(value);
        }
    }

    void showMessage(const QString& value) {
        m_shown.message = value;
        if (isNewest()) {
            m_pipeline.setProcessingMessage(value);
        }
    }

    void showProgress(double value) {
        m_shown.progress = value;
        if (isNewest()) {
            m_pipeline.setProcessingProgress(value);
        }
    }

    // The run is over: its file goes once nobody holds it, its handle ends,
    // and it leaves the runs in progress.
    void close() {
        m_file.reset();
        m_promise.finish();
        m_pipeline.forget(this);
    }

    void generate(const QString& spoken) {
        m_spoken = spoken;
        if (m_recipe.readAloudLogs) {
            Log::debug(Log::Area::pipeline,
                       QStringLiteral("🎤 Calling OpenAIClient.generateSpeech with text length: ") +
                           length(spoken) + QStringLiteral(", voice: ") + rawValue(m_voice));
        }
        // Every answer the service gives for the run's requests is paid for
        // and recorded, whatever becomes of the run.
        m_paid = std::make_shared<PaidSpeech>(m_recipe.ledger(spoken, m_voice));
        OpenAIClient& client = OpenAIClient::shared();
        // The chunk progress of a long text is this run's, shown while it is
        // the newest. A text found in the cache comes as the cache's own
        // file; a long text's joined audio is stored here, once, after it
        // plays (the engine stores every answer as it comes).
        std::weak_ptr<Run> weak = shared_from_this();
        OpenAISpeech::Options options;
        options.progress = [weak](double progress, const QString& message) {
            const auto self = weak.lock();
            if (self && !self->m_over) {
                self->showProgress(progress);
                self->showMessage(message);
            }
        };
        options.sharesCachedFile = true;
        options.payer = m_paid->payer();
        // Nothing is paid for that has no place to go: the place is known
        // before anything is asked for (a look at the folders, nothing
        // written). With room, speech and title are asked for at the same
        // time; without, the speech asks for nothing, and the title is asked
        // for only once the speech is in (found in the cache).
        options.room = OpenAISpeech::placeFor(spoken.size());
        const bool room = !options.room->path.isEmpty();
        m_speech = client.speak(spoken, m_voice, speechSpeed, std::move(options));
        std::optional<QFuture<QString>> title;
        if (room) {
            title = client.generateAudioTitle(m_text, m_asking.get());
        }
        if (!m_recipe.prepare) {
            showProgress(0.5);
        }
        auto self = shared_from_this();
        whenFinishedAs<OpenAIError>(
            m_speech.audio(), &m_pipeline,
            [self, title](const QUrl& audio) {
                self->m_audio = audio;
                if (!self->m_speech.cacheOwned()) {
                    self->m_file = OwnedFile::adopt(audio);
                }
                if (self->m_over) {
                    // Ended as the answer came: it was paid for all the same.
                    self->keep();
                    self->m_file.reset();
                    return;
                }
                self->finish(title ? *title
                                   : OpenAIClient::shared().generateAudioTitle(
                                         self->m_text, self->m_asking.get()));
            },
            [self](const OpenAIError& error) { self->fail(error); }, unexpectedError);
    }

    // The title of a request that has ended: the text's first words when it
    // failed, since the speech is paid for already.
    QString titleOf(QFuture<QString> title) const {
        std::exception_ptr failure;
        try {
            title.waitForFinished(); // rethrows its failure
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure && title.resultCount() > 0) {
            return title.result();
        }
        Log::warning(Log::Area::pipeline,
                     QStringLiteral("⚠️ Title generation failed: ") +
                         (failure ? describeFailure(failure) : QStringLiteral("no title came")) +
                         QStringLiteral(" - using the text's first words"));
        return OpenAIClient::fallbackAudioTitle(m_text);
    }

    // Shows the late title while this run's audio is still the player's.
    void showLateTitle(const QFuture<QString>& title, const QUrl& playing) {
        auto self = shared_from_this();
        continueOn(
            title, &AudioPlayerManager::shared(), [self, playing](const QFuture<QString>& ended) {
                const QString text = self->titleOf(ended);
                logTitle(text);
                AudioPlayerManager::shared().retitle(playing, self->m_recipe.titlePrefix + text);
            });
    }

    // The answer plays as soon as it is in, in the same turn, so that nothing
    // can end the run in between; what is not needed to hear it comes after.
    // A title that has come is used at once; one still on its way does not
    // hold the speech back: the text's first words stand in until it comes.
    void finish(const QFuture<QString>& title) {
        m_over = true;
        const bool titled = title.isFinished();
        const QString shown = titled ? titleOf(title) : OpenAIClient::fallbackAudioTitle(m_text);
        Log::info(Log::Area::pipeline, m_recipe.readAloudLogs
                                           ? m_recipe.generatedLine + m_audio.toString()
                                           : m_recipe.generatedLine);
        if (titled) {
            logTitle(shown);
        }
        showProgress(0.9);
        showProcessing(false);
        showProgress(1.0);
        // What plays is this run's: its file, its title, and its text for the
        // player's download, podcast and question buttons. "Auto-play on
        // generation" off: the audio waits in the player.
        AudioPlayerManager::shared().play({.file = m_audio,
                                           .title = m_recipe.titlePrefix + shown,
                                           .context = m_text,
                                           .owned = m_file},
                                          Preferences::shared().autoPlayOnGeneration());
        if (!titled) {
            showLateTitle(title, m_audio);
        }
        keep();
        m_paid->settle();
        m_recipe.countRun(m_text);
        close();
    }

    // Stores a long text's joined audio, once, on the cache's own thread;
    // the cache takes the file itself, which stays (under the run's name
    // too) while it is being stored. Stored under the speed the speech was
    // made at, so that the same text is found again by the speech client.
    void keep() {
        Log::debug(Log::Area::pipeline, m_recipe.cachingLine);
        if (!m_file || !m_speech.joined()) {
            // Found there by the speech client, or stored by it as it came.
            Log::debug(Log::Area::pipeline, m_recipe.cachedLine);
            return;
        }
        auto cache = std::make_shared<TTSCacheService>();
        whenFinished(
            cache->cacheAudio(m_audio, m_spoken, rawValue(m_voice), speechSpeed),
            &AudioPlayerManager::shared(),
            [cache, file = m_file, line = m_recipe.cachedLine](const std::optional<QUrl>& cached) {
                if (cached) {
                    Log::debug(Log::Area::pipeline, line);
                }
            },
            [](const QString&) {});
    }

    // Clears this run's own state and reports the failure once the run is
    // over; other runs go on.
    void fail(const OpenAIError& error) {
        if (m_over) {
            return;
        }
        m_over = true;
        showProcessing(false);
        showProgress(0.0);
        if (isNewest()) {
            // The player showed this run: it closes.
            AppState::shared().askFloatingPlayer(PlayerRequest::hide);
        }
        m_asking.reset();
        if (m_paid) {
            m_paid->settle();
        }
        close();
        MainThread::post(&m_pipeline, [message = m_recipe.failurePrefix + error.explained()] {
            GenerationPipeline::showFailure(message);
        });
    }

    struct Shown {
        bool processing = false;
        QString message;
        double progress = 0.0;
    };

    GenerationPipeline& m_pipeline;
    QString m_text;
    Recipe m_recipe;
    TTSVoice m_voice;
    quint64 m_number = 0;
    Shown m_shown;
    QPromise<void> m_promise;
    QString m_spoken;
    std::shared_ptr<PaidSpeech> m_paid;
    QUrl m_audio;
    // m_audio, when it is the run's own (not the cache's file).
    std::shared_ptr<const OwnedFile> m_file;
    SpeechJob m_speech;
    // Whom its chat requests are for: gone when it ends early or fails, and
    // with the run once played (a late title still comes).
    std::unique_ptr<QObject> m_asking = std::make_unique<QObject>();
    bool m_over = false; // played, failed or ended
};

GenerationPipeline& GenerationPipeline::shared() {
    return Singletons::get<GenerationPipeline>();
}

ProcessingState& ProcessingState::shared() {
    return GenerationPipeline::shared();
}

GenerationPipeline::GenerationPipeline() = default;

// The services the runs use may be gone already: the runs are only let go.
GenerationPipeline::~GenerationPipeline() {
    for (const std::shared_ptr<Run>& run : m_runs) {
        run->abandon();
    }
}

GenerationPipeline::ServiceRun::ServiceRun(GenerationPipeline& pipeline, QString name, bool podcast)
    : m_pipeline(pipeline)
    , m_name(std::move(name))
    , m_podcast(podcast) {}

QFuture<QUrl> GenerationPipeline::ServiceRun::speak(const QString& text, TTSVoice voice,
                                                    Ledger ledger) {
    m_paid = std::make_shared<PaidSpeech>(std::move(ledger));
    OpenAISpeech::Options options;
    options.payer = m_paid->payer();
    m_speech = OpenAIClient::shared().speak(text, voice, speechSpeed, std::move(options));
    return m_speech.audio();
}

void GenerationPipeline::ServiceRun::showProgress(const QString& text) {
    if (m_podcast && !m_over) {
        m_pipeline.setPodcastProgress(text);
    }
}

void GenerationPipeline::ServiceRun::close() {
    if (!m_over) {
        leave();
    }
}

void GenerationPipeline::ServiceRun::end() {
    if (m_over) {
        return;
    }
    Log::info(Log::Area::pipeline, QStringLiteral("🛑 ") + m_name + QStringLiteral(" stopped"));
    // Requests already sent are let finish: the engine keeps their answers,
    // and they are recorded as they come. A podcast still gets its speech
    // when all of it had been asked for: it is kept.
    if (m_podcast) {
        m_speech.stopAsking();
    } else {
        m_speech.cancel();
    }
    leave();
    if (const std::function<void()> ended = std::exchange(m_ended, {})) {
        ended();
    }
}

void GenerationPipeline::ServiceRun::leave() {
    m_over = true;
    if (m_paid) {
        m_paid->settle();
    }
    if (m_podcast) {
        m_pipeline.countPodcastRun(-1);
    }
    m_pipeline.forget(this);
}

RunHandle GenerationPipeline::start(const QString& text, Recipe recipe) {
    if (recipe.readAloudLogs) {
        Log::info(Log::Area::pipeline,
                  QStringLiteral("🎯 processReadAloud called with text length: ") + length(text) +
                      QStringLiteral(" characters"));
    }
    const TTSVoice voice = AppState::shared().selectedVoice();
    for (const std::shared_ptr<Run>& run : m_runs) {
        if (run->reads(text, recipe, voice)) {
            run->join();
            return run->handle();
        }
    }
    auto run = std::make_shared<Run>(*this, text, std::move(recipe), voice);
    m_runs.push_back(run);
    RunHandle handle = run->handle();
    run->start();
    return handle;
}

std::shared_ptr<GenerationPipeline::ServiceRun> GenerationPipeline::open(const QString& name,
                                                                         bool podcast) {
    auto run = std::make_shared<ServiceRun>(*this, name, podcast);
    m_serviceRuns.push_back(run);
    if (podcast) {
        countPodcastRun(+1);
    }
    return run;
}

void GenerationPipeline::endRuns() {
    end(false);
}

void GenerationPipeline::closePlayer() {
    end(true);
}

void GenerationPipeline::end(bool sparingPodcasts) {
    // Ending a run takes it out of the list: the lists are walked as they
    // were.
    const std::vector<std::shared_ptr<Run>> runs = m_runs;
    for (const std::shared_ptr<Run>& run : runs) {
        run->end();
    }
    const std::vector<std::shared_ptr<ServiceRun>> serviceRuns = m_serviceRuns;
    for (const std::shared_ptr<ServiceRun>& run : serviceRuns) {
        if (!sparingPodcasts || !run->isPodcast()) {
            run->end();
        }
    }
}

void GenerationPipeline::stopAll() {
    endRuns();
    AudioPlayerManager::shared().stop(false);
}

void GenerationPipeline::forget(const Run* run) {
    std::erase_if(m_runs, [run](const std::shared_ptr<Run>& held) { return held.get() == run; });
}

void GenerationPipeline::forget(const ServiceRun* run) {
    std::erase_if(m_serviceRuns,
                  [run](const std::shared_ptr<ServiceRun>& held) { return held.get() == run; });
}

// The podcast button shows a podcast being made while one such run is open;
// its text goes with the last of them.
void GenerationPipeline::countPodcastRun(int change) {
    const bool was = isGeneratingPodcast();
    m_podcastRuns += change;
    if (!isGeneratingPodcast()) {
        setPodcastProgress(QString());
    }
    if (was != isGeneratingPodcast()) {
        emit isGeneratingPodcastChanged();
    }
}

void GenerationPipeline::setPodcastProgress(const QString& value) {
    if (m_podcastProgress != value) {
        m_podcastProgress = value;
        emit podcastGenerationProgressChanged();
    }
}

void GenerationPipeline::setIsProcessing(bool value) {
    if (m_isProcessing != value) {
        m_isProcessing = value;
        emit isProcessingChanged();
    }
}

void GenerationPipeline::setProcessingMessage(const QString& value) {
    if (m_processingMessage != value) {
        m_processingMessage = value;
        emit processingMessageChanged();
    }
}

void GenerationPipeline::setProcessingProgress(double value) {
    if (m_processingProgress != value) {
        m_processingProgress = value;
        emit processingProgressChanged();
    }
}

GenerationPipeline::Recipe GenerationPipeline::readAloud() {
    Recipe recipe;
    recipe.kind = QStringLiteral("read_aloud");
    recipe.startMessage = QStringLiteral("Generating audio...");
    recipe.failurePrefix = QStringLiteral("Failed to generate audio: ");
    recipe.generatedLine = QStringLiteral("✅ Successfully generated audio at: ");
    recipe.cachingLine = QStringLiteral("💾 Caching audio for replay...");
    recipe.cachedLine = QStringLiteral("✅ Audio cached successfully");
    recipe.readAloudLogs = true;
    recipe.ledger = [](const QString&, TTSVoice voice) {
        return speechLedger(QStringLiteral("read_aloud"), voice);
    };
    recipe.countRun = countArticle;
    return recipe;
}

GenerationPipeline::Recipe GenerationPipeline::readSummary() {
    Recipe recipe;
    recipe.kind = QStringLiteral("read_summary");
    recipe.startMessage = QStringLiteral("Creating audio summary...");
    recipe.failurePrefix = QStringLiteral("Failed to generate summary: ");
    recipe.prepare = [](const QString& input, QObject* caller) {
        return OpenAIClient::shared().summarize(input, SummaryLength::medium, caller);
    };
    recipe.prepareFailedLine = QStringLiteral("❌ Summary generation failed: ");
    recipe.preparedMessage = QStringLiteral("Generating audio...");
    recipe.generatedLine = QStringLiteral("✅ Successfully generated summary audio");
    recipe.cachingLine = QStringLiteral("💾 Caching summary audio for replay...");
    recipe.cachedLine = QStringLiteral("✅ Summary audio cached successfully");
    recipe.ledger = [](const QString&, TTSVoice voice) {
        return speechLedger(QStringLiteral("read_summary"), voice);
    };
    recipe.countRun = countArticle;
    return recipe;
}

GenerationPipeline::Recipe GenerationPipeline::createPodcast() {
    Recipe recipe;
    recipe.kind = QStringLiteral("podcast");
    recipe.startMessage = QStringLiteral("Creating podcast...");
    recipe.failurePrefix = QStringLiteral("Failed to create podcast: ");
    recipe.prepare = [](const QString& input, QObject* caller) {
        return OpenAIClient::shared().generatePodcastScript(input, PodcastType::conversational,
                                                            caller);
    };
    recipe.prepareFailedLine = QStringLiteral("❌ Podcast script generation failed: ");
    recipe.preparedMessage = QStringLiteral("Generating podcast audio...");
    recipe.titlePrefix = QStringLiteral("🎙️ ");
    recipe.generatedLine = QStringLiteral("✅ Successfully generated podcast audio");
    recipe.cachingLine = QStringLiteral("💾 Caching podcast audio for replay...");
    recipe.cachedLine = QStringLiteral("✅ Podcast audio cached successfully");
    recipe.ledger = [](const QString& script, TTSVoice) {
        return podcastLedger(Graphemes::count(script));
    };
    recipe.countRun = [](const QString&) { UsageTracker::shared().trackPodcastGenerated(); };
    return recipe;
}

GenerationPipeline::Ledger GenerationPipeline::speechLedger(const QString& feature,
                                                            TTSVoice voice) {
    Ledger ledger = newLedger(feature);
    ledger.voiceName = rawValue(voice);
    ledger.voiceTier = VoiceTier::premium;
    return ledger;
}

// The record names no voice; its script length is the whole script's.
GenerationPipeline::Ledger GenerationPipeline::podcastLedger(qint64 scriptLength) {
    Ledger ledger = newLedger(UsageFeature::podcast);
    ledger.scriptLength = scriptLength;
    return ledger;
}

GenerationPipeline::Ledger GenerationPipeline::answerLedger(const QString& question) {
    Ledger ledger = newLedger(UsageFeature::qa);
    ledger.questionLength = Graphemes::count(question);
    return ledger;
}

void GenerationPipeline::showFailure(const QString& message) {
    Desktop::current().openAlert(Alert::playerWarning(QStringLiteral("Error"), message));
}
