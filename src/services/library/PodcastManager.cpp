#include "services/library/PodcastManager.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "models/AppState.h"
#include "services/playback/AudioPlayerManager.h"

PodcastManager& PodcastManager::shared() {
    return Singletons::get<PodcastManager>();
}

PodcastManager::PodcastManager() {
    // Asked for before any change can be, so the storage runs it first and
    // a save made meanwhile is applied after it, not wiped by it.
    loadPodcasts();
}

PodcastManager::~PodcastManager() = default;

QFuture<Podcast> PodcastManager::save(const Podcast& podcast) {
    Log::console(QStringLiteral("📝 PodcastManager: Saving podcast"));
    return continueOn(m_storage.savePodcast(podcast), this, [this](const Podcast& stored) {
        // The stored form names the copy in the podcast folder, which stays
        // when the caller's file goes.
        QList<Podcast> podcasts = m_savedPodcasts;
        podcasts.append(stored);
        sortNewestFirst(podcasts, &Podcast::generationDate);
        setSavedPodcasts(podcasts);
        Log::console(QStringLiteral("✅ PodcastManager: Podcast saved and added to list"));
        return stored;
    });
}

void PodcastManager::loadPodcasts() {
    whenFinished(
        m_storage.loadAllPodcasts(), this,
        [this](QList<Podcast> podcasts) {
            sortNewestFirst(podcasts, &Podcast::generationDate);
            setSavedPodcasts(podcasts);
            Log::console(QStringLiteral("✅ PodcastManager: Loaded ") +
                         QString::number(podcasts.size()) + QStringLiteral(" podcasts"));
        },
        [](const QString& error) {
            Log::console(QStringLiteral("❌ PodcastManager: Failed to load podcasts: ") + error);
        });
}

QFuture<void> PodcastManager::deletePodcast(const QUuid& id) {
    Log::console(QStringLiteral("🗑️ PodcastManager: Deleting podcast"));
    // Nothing may go on playing a file that is about to be removed.
    for (const Podcast& podcast : m_savedPodcasts) {
        if (podcast.id == id) {
            AudioPlayerManager::shared().stopIfPlaying(podcast.audioURL);
        }
    }
    return continueOn(m_storage.deletePodcast(id), this, [this, id] {
        QList<Podcast> podcasts = m_savedPodcasts;
        podcasts.removeIf([&id](const Podcast& podcast) { return podcast.id == id; });
        setSavedPodcasts(podcasts);
        Log::console(QStringLiteral("✅ PodcastManager: Podcast deleted"));
    });
}

void PodcastManager::playPodcast(const Podcast& podcast) {
    Log::console(QStringLiteral("▶️ PodcastManager: Playing podcast: ") + podcast.title);
    MainThread::post(this, [context = podcast.sourceText, title = podcast.title] {
        AppState& state = AppState::shared();
        state.setCurrentPlayingContext(context);
        // The player shows what plays, not the title of the audio before.
        state.setCurrentPlayingTitle(title);
        state.setShowFloatingPlayer(true);
    });
    // The file is not checked: the player reports one that is missing.
    AudioPlayerManager::shared().play(podcast.audioURL);
}

void PodcastManager::setSavedPodcasts(const QList<Podcast>& podcasts) {
    if (sameRecords(podcasts, m_savedPodcasts)) {
        return;
    }
    m_savedPodcasts = podcasts;
    emit savedPodcastsChanged();
}
