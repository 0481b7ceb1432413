#pragma once

#include "models/Podcast.h"
#include "services/library/PodcastStorageService.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QUuid>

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

signals:
    void savedPodcastsChanged();

private:
    friend class Singletons;
    PodcastManager();

    void loadPodcasts();
    void setSavedPodcasts(const QList<Podcast>& podcasts);

    PodcastStorageService m_storage;
    QList<Podcast> m_savedPodcasts;
};
