#pragma once

#include "models/library/Podcast.h"
#include "services/library/RecordFolder.h"

#include <QFuture>
#include <QList>
#include <QUuid>

// Keeps the podcasts on disk: Application Support/Lectoria/Podcasts holds one
// MP3 file per podcast, named by its id, and "podcasts.json", the list of
// records in the order they were saved (pretty-printed, dates in ISO-8601 to
// the second). The document is always replaced whole, through a temporary
// file, and one operation runs at a time. Failures are StorageError.
class PodcastStorageService {
public:
    PodcastStorageService();

    // Copies the audio into the folder (replacing an older copy of the same
    // id, or keeping it when it already is the record's file) and appends
    // the record. Yields the stored record, which names the copy.
    QFuture<Podcast> savePodcast(const Podcast& podcast);
    // The stored records in storage order; none stored without a document.
    QFuture<QList<Podcast>> loadAllPodcasts();
    // Removes the first record with that id and its audio copy in the podcast
    // folder (never a file elsewhere that the record names); an id that is
    // not stored is no error.
    QFuture<void> deletePodcast(const QUuid& id);
    // Fails when a podcast could not be saved: checked before any is paid for.
    QFuture<void> checkWritable();

private:
    QList<Podcast> loadNow() const;
    void saveMetadata(const QList<Podcast>& podcasts) const;

    RecordFolder m_folder;
};
