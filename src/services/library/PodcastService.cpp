#include "services/library/PodcastService.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "platform/AudioDuration.h"
#include "services/library/PodcastManager.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/speech/OpenAIClient.h"
#include "services/usage/UsageTracker.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QPromise>
#include <QUuid>
#include <QtConcurrent>

#include <memory>

namespace {

constexpr double speechSpeed = 1.0;

// One generation, a run of the pipeline's, kept alive by the continuations
// that still need it. Each step waits for the one before; the first failure
// ends the generation with the failure as it came. Stop ends it where it
// is: before its speech is asked for, with nothing more asked for; after,
// the podcast (paid for) is still made and kept, but not played, as long
// as the speech comes whole without another request. Closing the player
// does not end it.
class Generation : public std::enable_shared_from_this<Generation> {
public:
    Generation(QObject* owner, QString text, PodcastType type)
        : m_owner(owner)
        , m_text(std::move(text))
        , m_type(type) {}

    QFuture<Podcast> start() {
        m_promise.start();
        Log::info(Log::Area::library, QStringLiteral("🎙️ Starting podcast generation..."));
        Log::debug(Log::Area::library, QStringLiteral("   - Type: ") + rawValue(m_type));
        Log::debug(Log::Area::library, QStringLiteral("   - Source text length: ") +
                                           QString::number(Graphemes::count(m_text)) +
                                           QStringLiteral(" characters"));
        m_run = GenerationPipeline::shared().open(QStringLiteral("Podcast generation"), true);
        m_run->showProgress(QStringLiteral("Starting..."));
        m_run->onEnded([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->stopped();
            }
        });
        // Queued, so that what the caller does as it starts comes first.
        MainThread::post(m_owner, [self = shared_from_this()] { self->checkStorage(); });
        return m_promise.future();
    }

private:
    // Nothing is paid for when the podcast could not be kept.
    void checkStorage() {
        step(PodcastManager::shared().checkWritable(m_text), [this] { writeScript(); });
    }

    void writeScript() {
        m_run->showProgress(QStringLiteral("Analyzing content..."));
        Log::info(Log::Area::library, QStringLiteral("📝 Step 1: Generating podcast script..."));
        step(OpenAIClient::shared().generatePodcastScript(m_text, m_type, m_asking.get()),
             [this](const QString& script) { writeMetadata(script); });
    }

    void writeMetadata(const QString& script) {
        m_script = script;
        m_run->showProgress(QStringLiteral("Creating podcast script..."));
        Log::info(Log::Area::library, QStringLiteral("📋 Step 2: Generating metadata..."));
        step(OpenAIClient::shared().generatePodcastMetadata(m_script, m_text, m_asking.get()),
             [this](const PodcastMetadata& metadata) { speak(metadata); });
    }

    void speak(const PodcastMetadata& metadata) {
        m_metadata = metadata;
        m_run->showProgress(QStringLiteral("Generating audio..."));
        Log::info(Log::Area::library, QStringLiteral("🎤 Step 3: Converting to speech..."));
        m_speaking = true;
        step(m_run->speak(m_script, AppState::shared().selectedVoice(),
                          GenerationPipeline::podcastLedger(Graphemes::count(m_script))),
             [this](const QUrl& audio) { measure(audio); });
    }

    void measure(const QUrl& audio) {
        m_audio = audio;
        Log::info(Log::Area::library, QStringLiteral("⏱️ Step 4: Calculating duration..."));
        step(QtConcurrent::run(AudioDuration::seconds, audio.toLocalFile()),
             [this](double seconds) { save(seconds); });
    }

    void save(double duration) {
        const Podcast podcast{
            .id = QUuid::createUuid(),
            .title = m_metadata.title,
            .summary = m_metadata.summary,
            .generationDate = QDateTime::currentDateTimeUtc(),
            .duration = duration,
            .audioURL = m_audio,
            .sourceText = m_text,
            .podcastType = m_type,
            .wordCount = Podcast::countWords(m_text),
        };
        Log::info(Log::Area::library, QStringLiteral("💾 Step 5: Saving podcast..."));
        continueOn(PodcastManager::shared().save(podcast), m_owner,
                   [self = shared_from_this(), podcast](QFuture<Podcast> done) {
                       try {
                           self->finish(done.result());
                       } catch (const StorageError& error) {
                           if (error.kind() != StorageError::Kind::fileError) {
                               self->fail(std::current_exception());
                               return;
                           }
                           // Paid for: it is kept, waiting in the podcast
                           // folder as far as the disk lets it, and plays
                           // from where it is kept.
                           continueOn(PodcastManager::shared().keepWhenPossible(
                                          podcast, error.description()),
                                      self->m_owner,
                                      [self](const Podcast& kept) { self->finish(kept); });
                       } catch (...) {
                           self->fail(std::current_exception());
                       }
                   });
    }

    void finish(const Podcast& podcast) {
        // The podcast folder holds its copy now; the speech file was ours.
        if (podcast.audioURL != m_audio) {
            (void)QtConcurrent::run([path = m_audio.toLocalFile()] { QFile::remove(path); });
        }
        UsageTracker::shared().trackPodcastGenerated();
        if (m_run->isOver()) {
            // Stopped once its speech was in: kept, not played.
            Log::info(Log::Area::library,
                      QStringLiteral("✅ Podcast saved; not played, as generation was stopped"));
            return;
        }
        m_run->showProgress(QStringLiteral("Complete!"));
        Log::info(Log::Area::library, QStringLiteral("▶️ Step 6: Auto-playing podcast..."));
        PodcastManager::shared().playPodcast(podcast);
        Log::info(Log::Area::library, QStringLiteral("✅ Podcast generation complete!"));
        m_run->close();
        m_promise.addResult(podcast);
        m_promise.finish();
    }

    // Ended by Stop or quitting. Before the speech is asked for, the
    // generation ends cancelled and asks for nothing more; after, the
    // podcast is still made and saved when its speech comes (see finish).
    void stopped() {
        if (!m_speaking) {
            end();
        } else {
            // The caller learns no more of it: it is in the Podcasts tab.
            m_promise.future().cancel();
            m_promise.finish();
        }
    }

    // Calls next(result) on the GUI thread once the future has its result;
    // a failure (of the future or of next) ends the generation with it.
    // Nothing goes on once the generation has ended.
    template <typename T, typename Next> void step(QFuture<T> future, Next next) {
        continueOn(future, m_owner, [self = shared_from_this(), next](QFuture<T> done) {
            if (self->m_ended) {
                return;
            }
            try {
                if constexpr (std::is_void_v<T>) {
                    done.waitForFinished();
                    next();
                } else {
                    done.waitForFinished(); // rethrows a failure
                    if (done.resultCount() == 0) {
                        // The speech of a stopped podcast did not come whole.
                        self->end();
                        return;
                    }
                    next(done.result());
                }
            } catch (...) {
                self->fail(std::current_exception());
            }
        });
    }

    void fail(const std::exception_ptr& failure) {
        m_run->close();
        m_ended = true;
        if (!m_promise.future().isFinished()) {
            m_promise.setException(failure);
            m_promise.finish();
        }
    }

    void end() {
        m_ended = true;
        // A script or details not yet sent are not asked for any more.
        m_asking.reset();
        if (!m_promise.future().isFinished()) {
            m_promise.future().cancel();
            m_promise.finish();
        }
    }

    QPointer<QObject> m_owner;
    QString m_text;
    PodcastType m_type;
    QPromise<Podcast> m_promise;
    std::shared_ptr<GenerationPipeline::ServiceRun> m_run;
    bool m_ended = false;    // failed, or stopped before its speech was asked for
    bool m_speaking = false; // its speech is asked for
    // Whom its chat requests are for, until it ends.
    std::unique_ptr<QObject> m_asking = std::make_unique<QObject>();
    QString m_script;
    PodcastMetadata m_metadata;
    QUrl m_audio;
};

} // namespace

PodcastService& PodcastService::shared() {
    return Singletons::get<PodcastService>();
}

PodcastService::PodcastService() = default;
PodcastService::~PodcastService() = default;

QFuture<Podcast> PodcastService::generatePodcast(const QString& text, PodcastType type) {
    return std::make_shared<Generation>(this, text, type)->start();
}
