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
// when created; every later change goes through the storage first and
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

    // Lists a podcast that could not be stored, naming the file it was made
    // in, and stores it as soon as the podcast folder takes it: tried again
    // every retryIntervalMs and by retryStoring(). Once stored, the listed
    // record names the copy and the file it was made in is removed.
    void keepWhenPossible(const Podcast& podcast, const QString& reason);
    // Why a listed podcast is not stored yet, or none once it is.
    std::optional<QString> whyNotStored(const QUuid& id) const;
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
        Podcast podcast; // names the file it was made in
        QString reason;
        bool trying = false;
    };
    void store(const QUuid& id);

    PodcastStorageService m_storage;
    QList<Podcast> m_savedPodcasts;
    QMap<QUuid, Unstored> m_unstored;
    QTimer m_retry;
};
