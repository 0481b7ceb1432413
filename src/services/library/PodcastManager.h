#pragma once

#include "models/library/Podcast.h"
#include "services/library/PodcastStorageService.h"

#include <QFuture>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTimer>
#include <QUuid>

#include <optional>

class Singletons;

// The one list of podcasts that the views observe, newest first, and the one
// way to save, delete and play a podcast. Loads the stored podcasts once,
// when created (at start, so that podcasts waiting since an earlier session
// are saved then); every later change goes through the storage first and
// reaches the list only when the storage succeeded. The list changes on the
// GUI thread only; the file work runs off it.
class PodcastManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<Podcast> savedPodcasts READ savedPodcasts NOTIFY savedPodcastsChanged)

public:
    static PodcastManager& shared();
    ~PodcastManager() override;

    const QList<Podcast>& savedPodcasts() const { return m_savedPodcasts; }

    // Stores the podcast (its audio copied into the podcast folder) and
    // lists it. Yields the stored record, which names the copy; fails with
    // the storage's StorageError, and then nothing is listed.
    QFuture<Podcast> save(const Podcast& podcast);
    // Deletes the stored podcast and takes it off the list; fails with the
    // storage's StorageError, and then the list is unchanged.
    QFuture<void> deletePodcast(const QUuid& id);
    // Fails (StorageError) when a podcast could not be saved now.
    QFuture<void> checkWritable() { return m_storage.checkWritable(); }
    // Plays the podcast's file and shows it in the floating player.
    void playPodcast(const Podcast& podcast);

    // Keeps and lists a podcast that could not be stored: it waits wherever
    // there is room (PodcastStorageService::keepWaiting), and is stored as
    // soon as the podcast folder takes it: tried again every
    // retryIntervalMs, by retryStoring() and, when its record waits on
    // disk, at the next start. Yields the record as kept, which names where
    // its audio is now. Once stored, the listed record names the copy.
    QFuture<Podcast> keepWhenPossible(const Podcast& podcast, const QString& reason);
    // Why a listed podcast is not stored yet, or none once it is.
    std::optional<QString> whyNotStored(const QUuid& id) const;
    // Whether a podcast not stored yet has its record waiting on disk, where
    // the next start finds it.
    bool waitsForNextStart(const QUuid& id) const;
    // Whether some of a podcast not stored yet (its audio or its record) is
    // in the temporary folder, which the system may empty when the computer
    // restarts.
    bool keptInTemporaryFolder(const QUuid& id) const;
    // Tries now to store the podcasts that could not be stored before.
    void retryStoring();

    inline static constexpr int retryIntervalMs = 30'000;

signals:
    void savedPodcastsChanged();

private:
    friend class Singletons;
    PodcastManager();

    void loadPodcasts();
    void setSavedPodcasts(const QList<Podcast>& podcasts);

    struct Unstored {
        PodcastStorageService::Kept kept; // names its audio where it is kept
        QString reason;
        bool trying = false;
        bool deleting = false; // a delete is under way: not tried meanwhile
    };
    void listUnstored(const Unstored& unstored);
    void store(const QUuid& id);

    PodcastStorageService m_storage;
    QList<Podcast> m_savedPodcasts;
    QMap<QUuid, Unstored> m_unstored;
    QTimer m_retry;
};
