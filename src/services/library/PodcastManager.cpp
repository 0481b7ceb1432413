#include "services/library/PodcastManager.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "models/AppState.h"
#include "services/playback/AudioPlayerManager.h"

#include <QtConcurrent>

PodcastManager& PodcastManager::shared() {
    return Singletons::get<PodcastManager>();
}

PodcastManager::PodcastManager() {
    m_retry.setInterval(retryIntervalMs);
    connect(&m_retry, &QTimer::timeout, this, &PodcastManager::retryStoring);
    // Asked for before any change can be, so the storage runs it first and
    // a save made meanwhile is applied after it, not wiped by it.
    loadPodcasts();
    // Then what an earlier session could not save, listed after the stored
    // ones and saved now if there is room.
    whenFinished(
        m_storage.loadWaiting(), this,
        [this](const QList<PodcastStorageService::Kept>& waiting) {
            for (const PodcastStorageService::Kept& kept : waiting) {
                if (indexOfId(m_savedPodcasts, kept.podcast.id) < 0) {
                    Log::info(Log::Area::library,
                              QStringLiteral("ℹ️ PodcastManager: podcast ") +
                                  Coding::encodeUUID(kept.podcast.id) +
                                  QStringLiteral(" waits to be saved since an earlier session"));
                }
                listUnstored({kept, QStringLiteral("it could not be saved in an earlier session")});
            }
            retryStoring();
        },
        [](const QString& error) {
            Log::error(Log::Area::library,
                       QStringLiteral("❌ PodcastManager: Failed to load waiting podcasts: ") +
                           error);
        });
}

PodcastManager::~PodcastManager() = default;

QFuture<Podcast> PodcastManager::save(const Podcast& podcast) {
    Log::info(Log::Area::library, QStringLiteral("📝 PodcastManager: Saving podcast"));
    return continueOn(m_storage.savePodcast(podcast), this, [this](const Podcast& stored) {
        // The stored form names the copy in the podcast folder, which stays
        // when the caller's file goes.
        QList<Podcast> podcasts = m_savedPodcasts;
        podcasts.append(stored);
        sortNewestFirst(podcasts, &Podcast::generationDate);
        setSavedPodcasts(podcasts);
        Log::info(Log::Area::library,
                  QStringLiteral("✅ PodcastManager: Podcast saved and added to list"));
        return stored;
    });
}

void PodcastManager::loadPodcasts() {
    whenFinished(
        m_storage.loadAllPodcasts(), this,
        [this](QList<Podcast> podcasts) {
            sortNewestFirst(podcasts, &Podcast::generationDate);
            setSavedPodcasts(podcasts);
            Log::info(Log::Area::library, QStringLiteral("✅ PodcastManager: Loaded ") +
                                              QString::number(podcasts.size()) +
                                              QStringLiteral(" podcasts"));
        },
        [](const QString& error) {
            Log::error(Log::Area::library,
                       QStringLiteral("❌ PodcastManager: Failed to load podcasts: ") + error);
        });
}

QFuture<void> PodcastManager::deletePodcast(const QUuid& id) {
    Log::info(Log::Area::library, QStringLiteral("🗑️ PodcastManager: Deleting podcast"));
    // Nothing may play, or offer to play, a file that is about to be removed.
    for (const Podcast& podcast : m_savedPodcasts) {
        if (podcast.id == id) {
            AudioPlayerManager::shared().letGo(podcast.audioURL);
        }
    }
    // One waiting to be stored is not tried meanwhile: it would be stored
    // again after its delete.
    if (const auto unstored = m_unstored.find(id); unstored != m_unstored.end()) {
        unstored->deleting = true;
    }
    return continueOn(m_storage.deletePodcast(id), this, [this, id](QFuture<void> done) {
        try {
            done.waitForFinished();
        } catch (...) {
            // Kept whole: it still waits to be stored.
            if (const auto unstored = m_unstored.find(id); unstored != m_unstored.end()) {
                unstored->deleting = false;
            }
            throw;
        }
        // Gone from the lists: a file it was kept in while it could not be
        // stored, in our temporary folder, goes too.
        if (const auto unstored = m_unstored.constFind(id); unstored != m_unstored.cend()) {
            (void)QtConcurrent::run(&PodcastStorageService::removeKeptCopy,
                                    unstored->kept.podcast.audioURL);
            m_unstored.erase(unstored);
        }
        QList<Podcast> podcasts = m_savedPodcasts;
        podcasts.removeIf([&id](const Podcast& podcast) { return podcast.id == id; });
        setSavedPodcasts(podcasts);
        Log::info(Log::Area::library, QStringLiteral("✅ PodcastManager: Podcast deleted"));
    });
}

void PodcastManager::playPodcast(const Podcast& podcast) {
    Log::info(Log::Area::library, QStringLiteral("▶️ PodcastManager: Playing podcast ") +
                                      Coding::encodeUUID(podcast.id));
    // The file is not checked: the player reports one that is missing.
    AudioPlayerManager::shared().play(
        {.file = podcast.audioURL, .title = podcast.title, .context = podcast.sourceText});
    MainThread::post(this, [] { AppState::shared().askFloatingPlayer(PlayerRequest::show); });
}

void PodcastManager::setSavedPodcasts(const QList<Podcast>& podcasts) {
    if (sameRecords(podcasts, m_savedPodcasts)) {
        return;
    }
    m_savedPodcasts = podcasts;
    emit savedPodcastsChanged();
}

QFuture<Podcast> PodcastManager::keepWhenPossible(const Podcast& podcast, const QString& reason) {
    return continueOn(m_storage.keepWaiting(podcast), this,
                      [this, reason](const PodcastStorageService::Kept& kept) {
                          Log::warning(
                              Log::Area::library,
                              QStringLiteral("⚠️ PodcastManager: Could not save podcast ") +
                                  Coding::encodeUUID(kept.podcast.id) + QStringLiteral(" (") +
                                  reason + QStringLiteral("); it stays at ") +
                                  kept.podcast.audioURL.toLocalFile() +
                                  QStringLiteral(" until it can be saved"));
                          listUnstored({kept, reason});
                          return kept.podcast;
                      });
}

void PodcastManager::listUnstored(const Unstored& unstored) {
    const QUuid id = unstored.kept.podcast.id;
    m_unstored.insert(id, unstored);
    m_retry.start();
    if (indexOfId(m_savedPodcasts, id) >= 0) {
        return; // listed already: stored, and its waiting record left behind
    }
    QList<Podcast> podcasts = m_savedPodcasts;
    podcasts.append(unstored.kept.podcast);
    sortNewestFirst(podcasts, &Podcast::generationDate);
    setSavedPodcasts(podcasts);
}

std::optional<QString> PodcastManager::whyNotStored(const QUuid& id) const {
    const auto unstored = m_unstored.constFind(id);
    return unstored == m_unstored.cend() ? std::nullopt : std::optional(unstored->reason);
}

bool PodcastManager::waitsForNextStart(const QUuid& id) const {
    const auto unstored = m_unstored.constFind(id);
    return unstored != m_unstored.cend() && unstored->kept.waiting;
}

bool PodcastManager::keptInTemporaryFolder(const QUuid& id) const {
    const auto unstored = m_unstored.constFind(id);
    return unstored != m_unstored.cend() && unstored->kept.temporary;
}

QString PodcastManager::emptiedBy(const QUuid& id) const {
    const auto unstored = m_unstored.constFind(id);
    return unstored == m_unstored.cend() ? QString() : unstored->kept.emptiedBy;
}

void PodcastManager::retryStoring() {
    for (auto it = m_unstored.begin(); it != m_unstored.end(); ++it) {
        if (!it->trying && !it->deleting) {
            it->trying = true;
            store(it.key());
        }
    }
}

void PodcastManager::store(const QUuid& id) {
    whenFinished(
        m_storage.storeWaiting(m_unstored.value(id).kept.podcast), this,
        [this, id](const Podcast& stored) {
            const auto unstored = m_unstored.constFind(id);
            if (unstored == m_unstored.cend()) {
                return; // deleted meanwhile: the delete that follows takes the copy
            }
            // A file it was kept in outside the folder is a copy no more.
            if (unstored->kept.podcast.audioURL != stored.audioURL) {
                (void)QtConcurrent::run(&PodcastStorageService::removeKeptCopy,
                                        unstored->kept.podcast.audioURL);
            }
            m_unstored.erase(unstored);
            if (m_unstored.isEmpty()) {
                m_retry.stop();
            }
            QList<Podcast> podcasts = m_savedPodcasts;
            const qsizetype index = indexOfId(podcasts, id);
            if (index >= 0) {
                podcasts[index] = stored;
            }
            setSavedPodcasts(podcasts);
            Log::info(Log::Area::library,
                      QStringLiteral("✅ PodcastManager: Podcast saved and added to list"));
        },
        [this, id](const QString& error) {
            if (const auto unstored = m_unstored.find(id); unstored != m_unstored.end()) {
                unstored->reason = error;
                unstored->trying = false;
            }
        });
}
