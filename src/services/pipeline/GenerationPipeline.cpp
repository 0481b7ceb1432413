#include "services/pipeline/GenerationPipeline.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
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

#include <QFile>
#include <QPromise>
#include <QtConcurrent>

#include <memory>
#include <vector>

namespace {

const QString provider = QStringLiteral("OpenAI");
const QString requestSource = QStringLiteral("unknown");
// Speech is always made with this model; records name it so they are
// priced at what was paid.
const QString speechModel = QStringLiteral("tts-1");
// Speech is generated at normal speed; the player applies the user's rate.
constexpr double speechSpeed = 1.0;

// A failure from outside the speech client (one that escaped a worker).
OpenAIError unexpectedError(const QString& message) {
    return OpenAIError::fileError(message);
}

QString length(const QString& text) {
    return QString::number(Graphemes::count(text));
}

// The number of the run started last. Runs may overlap: the newest one owns
// the processing state the player shows; the one that finishes last owns the
// title and the playback. GUI thread only.
quint64 newestRun = 0;

class Run;
// The runs started and not yet ended, for GenerationPipeline::cancel().
std::vector<std::weak_ptr<Run>> runsInProgress;

// Cancels every run in progress but `except`.
void cancelRuns(const Run* except);

// One run, kept alive by the continuations that still need it.
class Run : public std::enable_shared_from_this<Run> {
public:
    Run(QString text, GenerationPipeline::Recipe recipe)
        : m_text(std::move(text))
        , m_recipe(std::move(recipe)) {}

    QFuture<void> start() {
        m_promise.start();
        QFuture<void> future = m_promise.future();
        if (m_recipe.readAloudLogs) {
            Log::console(QStringLiteral("🎯 processReadAloud called with text length: ") +
                         length(m_text) + QStringLiteral(" characters"));
        }
        m_number = ++newestRun;
        std::erase_if(runsInProgress, [](const std::weak_ptr<Run>& run) { return run.expired(); });
        runsInProgress.push_back(weak_from_this());
        AppState& state = AppState::shared();
        state.setIsProcessing(true);
        state.setProcessingMessage(m_recipe.startMessage);
        state.setProcessingProgress(0.0);
        state.askFloatingPlayer(PlayerRequest::show);
        state.setCurrentPlayingContext(m_text);
        state.setProcessingProgress(0.2);
        watchStop();

        // Blank text (a triple-click on an empty line) is not worth a request.
        if (!hasSpeakableText(m_text)) {
            fail(OpenAIError::noSpeakableText());
            return future;
        }
        if (!m_recipe.prepare) {
            generate(m_text);
            return future;
        }
        auto self = shared_from_this();
        whenFinishedAs<OpenAIError>(
            m_recipe.prepare(m_text), &state,
            [self](const QString& spoken) {
                if (self->m_cancelled) {
                    return;
                }
                if (self->isNewest()) {
                    AppState::shared().setProcessingMessage(self->m_recipe.preparedMessage);
                    AppState::shared().setProcessingProgress(0.5);
                }
                self->generate(spoken);
            },
            [self](const OpenAIError& error) {
                Log::console(self->m_recipe.prepareFailedLine + error.description());
                self->fail(error);
            },
            unexpectedError);
        return future;
    }

    // Ends the run while it is in progress: no further request, nothing
    // plays, and its files go. Whether the player shows is not its concern.
    void cancel() {
        if (m_cancelled || m_promise.future().isFinished()) {
            return;
        }
        m_cancelled = true;
        stopWatching();
        Log::console(QStringLiteral("🛑 Generation cancelled"));
        m_speech.cancel();
        dropAudio();
        AppState& state = AppState::shared();
        state.setIsProcessing(false);
        state.setProcessingProgress(0.0);
        m_promise.finish();
    }

private:
    // Stop, from wherever it comes (a key, the popover, Escape), ends the run.
    void watchStop() {
        std::weak_ptr<Run> weak = shared_from_this();
        QObject::connect(&AudioPlayerManager::shared(), &AudioPlayerManager::stopRequested,
                         &m_watch, [weak] {
                             if (const auto self = weak.lock()) {
                                 self->cancel();
                             }
                         });
    }

    void stopWatching() {
        QObject::disconnect(&AudioPlayerManager::shared(), nullptr, &m_watch, nullptr);
    }

    // The speech file is the run's own until the cache or the player has it.
    void dropAudio() {
        if (!m_audio.isEmpty() && !m_audioInCache) {
            (void)QtConcurrent::run([path = m_audio.toLocalFile()] { QFile::remove(path); });
            m_audio.clear();
        }
    }

    void generate(const QString& spoken) {
        m_spoken = spoken;
        m_voice = AppState::shared().selectedVoice();
        if (m_recipe.readAloudLogs) {
            Log::console(
                QStringLiteral("🎤 Calling OpenAIClient.generateSpeech with text length: ") +
                length(spoken) + QStringLiteral(", voice: ") + rawValue(m_voice));
        }
        OpenAIClient& client = OpenAIClient::shared();
        // The chunk progress of a long text is this run's, shown while it is
        // the newest. A new answer is stored here, once, after it plays; one
        // found in the cache comes as the cache's own file.
        std::weak_ptr<Run> weak = shared_from_this();
        OpenAISpeech::Options options;
        options.progress = [weak](double progress, const QString& message) {
            const auto self = weak.lock();
            if (self && !self->m_cancelled && self->isNewest()) {
                AppState::shared().setProcessingProgress(progress);
                AppState::shared().setProcessingMessage(message);
            }
        };
        options.callerKeepsWhole = true;
        // Speech and title are asked for at the same time.
        m_speech = client.speak(spoken, m_voice, speechSpeed, std::move(options));
        const QFuture<QString> title = client.generateAudioTitle(m_text);
        if (!m_recipe.prepare && isNewest()) {
            AppState::shared().setProcessingProgress(0.5);
        }
        auto self = shared_from_this();
        whenFinishedAs<OpenAIError>(
            m_speech.audio(), &AppState::shared(),
            [self, title](const QUrl& audio) {
                self->m_audio = audio;
                self->m_audioInCache = self->m_speech.cacheOwned();
                if (self->m_cancelled) {
                    self->dropAudio();
                    return;
                }
                self->awaitTitle(title);
            },
            [self](const OpenAIError& error) { self->fail(error); }, unexpectedError);
    }

    // A title that has come is used at once; one still on its way does not
    // hold the speech back: the text's first words stand in until it comes.
    void awaitTitle(const QFuture<QString>& title) {
        if (!title.isFinished()) {
            m_pendingTitle = title;
            m_titlePending = true;
            play(OpenAIClient::fallbackAudioTitle(m_text), false);
            return;
        }
        auto self = shared_from_this();
        whenFinished(
            title, &AppState::shared(), [self](const QString& text) { self->play(text); },
            [self](const QString& error) { self->play(self->fallbackTitle(error)); });
    }

    // The speech is paid for already: it is kept, with a title of the text's
    // own first words.
    QString fallbackTitle(const QString& error) const {
        const QString fallback = OpenAIClient::fallbackAudioTitle(m_text);
        Log::console(QStringLiteral("⚠️ Title generation failed: ") + error +
                     QStringLiteral(" - using \"") + fallback + QStringLiteral("\""));
        return fallback;
    }

    // Shows the late title while this run's audio is still the player's.
    void showLateTitle(const QUrl& playing) {
        auto self = shared_from_this();
        auto show = [self, playing](const QString& title) {
            if (AudioPlayerManager::shared().currentURL() == playing) {
                AppState::shared().setCurrentPlayingTitle(self->m_recipe.titlePrefix + title);
            }
        };
        whenFinished(
            m_pendingTitle, &AppState::shared(),
            [show](const QString& title) {
                Log::console(QStringLiteral("🏷️ Generated title: ") + title);
                show(title);
            },
            [self](const QString& error) { self->fallbackTitle(error); });
    }

    void play(const QString& title, bool titleArrived = true) {
        m_title = title;
        Log::console(m_recipe.readAloudLogs ? m_recipe.generatedLine + m_audio.toString()
                                            : m_recipe.generatedLine);
        if (titleArrived) {
            Log::console(QStringLiteral("🏷️ Generated title: ") + title);
        }
        finish();
    }

    // The answer plays as soon as it is in; what is not needed to hear it
    // comes after.
    void finish() {
        if (m_cancelled) {
            dropAudio();
            return;
        }
        stopWatching();
        AppState& state = AppState::shared();
        // An older run leaves the newer one's progress alone.
        if (isNewest()) {
            state.setProcessingProgress(0.9);
            state.setIsProcessing(false);
            state.setProcessingProgress(1.0);
        }
        // What plays is this run's: its title, and its text for the player's
        // download, podcast and question buttons.
        state.setCurrentPlayingContext(m_text);
        state.setCurrentPlayingTitle(m_recipe.titlePrefix + m_title);
        // "Auto-play on generation" off: the audio waits in the player.
        AudioPlayerManager::shared().play(m_audio, Preferences::shared().autoPlayOnGeneration());
        if (m_titlePending) {
            showLateTitle(m_audio);
        }
        keep();
        m_recipe.trackUsage(m_spoken, m_voice, QUuid::createUuid());
        m_recipe.countRun(m_text);
        const std::optional<QString> email = state.userEmail();
        if (email && !email->isEmpty()) {
            EmailNotificationService::shared().notifyUsageActivityThrottled(*email);
        }
        m_promise.finish();
    }

    // Stores the answer that plays, once, on the cache's own thread; the
    // cache takes the file itself. Stored under the speed the speech was made
    // at, so that the same text is found again by the speech client.
    void keep() {
        Log::console(m_recipe.cachingLine);
        if (m_audioInCache) {
            // Found there by the speech client.
            Log::console(m_recipe.cachedLine);
            return;
        }
        auto cache = std::make_shared<TTSCacheService>();
        whenFinished(
            cache->cacheAnswer(m_audio, m_spoken, rawValue(m_voice), speechSpeed),
            &AudioPlayerManager::shared(),
            [cache, file = m_audio, line = m_recipe.cachedLine](const std::optional<QUrl>& cached) {
                if (cached) {
                    Log::console(line);
                    removeOnceLeft(file);
                }
            },
            [](const QString&) {});
    }

    // The run's own name for audio the cache keeps goes once the player has
    // moved on from it.
    static void removeOnceLeft(const QUrl& file) {
        AudioPlayerManager& player = AudioPlayerManager::shared();
        auto remove = [file] {
            (void)QtConcurrent::run([path = file.toLocalFile()] { QFile::remove(path); });
        };
        if (player.currentURL() != file) {
            remove();
            return;
        }
        auto* watch = new QObject(&player);
        QObject::connect(&player, &AudioPlayerManager::currentURLChanged, watch,
                         [watch, file, remove] {
                             if (AudioPlayerManager::shared().currentURL() != file) {
                                 remove();
                                 watch->deleteLater();
                             }
                         });
    }

    void fail(const OpenAIError& error) {
        if (m_cancelled) {
            return;
        }
        stopWatching();
        if (isNewest()) {
            AppState& state = AppState::shared();
            state.setIsProcessing(false);
            state.setProcessingProgress(0.0);
            // The player closes, as Close does: the runs it showed end too.
            state.askFloatingPlayer(PlayerRequest::hide);
            cancelRuns(this);
        }
        QString message = m_recipe.failurePrefix + error.description();
        if (const QString advice = error.advice(); !advice.isEmpty()) {
            message += QStringLiteral("\n\n") + advice;
        }
        GenerationPipeline::showFailure(message);
        m_promise.finish();
    }

    bool isNewest() const { return m_number == newestRun; }

    QString m_text;
    quint64 m_number = 0;
    GenerationPipeline::Recipe m_recipe;
    QPromise<void> m_promise;
    QString m_spoken;
    TTSVoice m_voice = TTSVoice::alloy;
    QUrl m_audio;
    bool m_audioInCache = false; // m_audio is the cache's own file: never removed here
    QString m_title;
    QFuture<QString> m_pendingTitle; // a title still on its way at playback
    bool m_titlePending = false;
    SpeechJob m_speech;
    bool m_cancelled = false;
    QObject m_watch; // the context of the cancel connections
};

void cancelRuns(const Run* except) {
    // A cancel starts no run, yet the list is copied: it is walked once.
    const std::vector<std::weak_ptr<Run>> runs = runsInProgress;
    for (const std::weak_ptr<Run>& weak : runs) {
        if (const auto run = weak.lock(); run && run.get() != except) {
            run->cancel();
        }
    }
}

void trackSpeech(const QString& spoken, TTSVoice voice, const QUuid& sessionId,
                 const QString& feature) {
    UsageTrackingService::shared().trackTTSUsage(
        spoken, provider, speechModel, rawValue(voice), VoiceTier::premium, feature, requestSource,
        std::nullopt, std::nullopt, std::nullopt, sessionId);
}

void countArticle(const QString& input) {
    UsageTracker::shared().trackArticleProcessed(Podcast::countWords(input));
}

} // namespace

GenerationPipeline::Recipe GenerationPipeline::readAloud() {
    Recipe recipe;
    recipe.startMessage = QStringLiteral("Generating audio...");
    recipe.failurePrefix = QStringLiteral("Failed to generate audio: ");
    recipe.generatedLine = QStringLiteral("✅ Successfully generated audio at: ");
    recipe.cachingLine = QStringLiteral("💾 Caching audio for replay...");
    recipe.cachedLine = QStringLiteral("✅ Audio cached successfully");
    recipe.readAloudLogs = true;
    recipe.trackUsage = [](const QString& spoken, TTSVoice voice, const QUuid& sessionId) {
        trackSpeech(spoken, voice, sessionId, QStringLiteral("read_aloud"));
    };
    recipe.countRun = countArticle;
    return recipe;
}

GenerationPipeline::Recipe GenerationPipeline::readSummary() {
    Recipe recipe;
    recipe.startMessage = QStringLiteral("Creating audio summary...");
    recipe.failurePrefix = QStringLiteral("Failed to generate summary: ");
    recipe.prepare = [](const QString& input) {
        return OpenAIClient::shared().summarize(input, SummaryLength::medium);
    };
    recipe.prepareFailedLine = QStringLiteral("❌ Summary generation failed: ");
    recipe.preparedMessage = QStringLiteral("Generating audio...");
    recipe.generatedLine = QStringLiteral("✅ Successfully generated summary audio");
    recipe.cachingLine = QStringLiteral("💾 Caching summary audio for replay...");
    recipe.cachedLine = QStringLiteral("✅ Summary audio cached successfully");
    recipe.trackUsage = [](const QString& spoken, TTSVoice voice, const QUuid& sessionId) {
        trackSpeech(spoken, voice, sessionId, QStringLiteral("read_summary"));
    };
    recipe.countRun = countArticle;
    return recipe;
}

GenerationPipeline::Recipe GenerationPipeline::createPodcast() {
    Recipe recipe;
    recipe.startMessage = QStringLiteral("Creating podcast...");
    recipe.failurePrefix = QStringLiteral("Failed to create podcast: ");
    recipe.prepare = [](const QString& input) {
        return OpenAIClient::shared().generatePodcastScript(input, PodcastType::conversational);
    };
    recipe.prepareFailedLine = QStringLiteral("❌ Podcast script generation failed: ");
    recipe.preparedMessage = QStringLiteral("Generating podcast audio...");
    recipe.titlePrefix = QStringLiteral("🎙️ ");
    recipe.generatedLine = QStringLiteral("✅ Successfully generated podcast audio");
    recipe.cachingLine = QStringLiteral("💾 Caching podcast audio for replay...");
    recipe.cachedLine = QStringLiteral("✅ Podcast audio cached successfully");
    // The record names no voice.
    recipe.trackUsage = [](const QString& script, TTSVoice, const QUuid& sessionId) {
        UsageTrackingService::shared().trackPodcastGeneration(
            script, Graphemes::count(script), provider, speechModel, std::nullopt, requestSource,
            std::nullopt, std::nullopt, sessionId);
    };
    recipe.countRun = [](const QString&) { UsageTracker::shared().trackPodcastGenerated(); };
    return recipe;
}

QFuture<void> GenerationPipeline::run(const QString& text, Recipe recipe) {
    return std::make_shared<Run>(text, std::move(recipe))->start();
}

void GenerationPipeline::cancel() {
    cancelRuns(nullptr);
}

void GenerationPipeline::showFailure(const QString& message) {
    Desktop::current().runAlert(Alert::playerWarning(QStringLiteral("Error"), message));
}
