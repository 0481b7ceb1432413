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
//
// A podcast the list could not take (a full disk) waits in the folder: its
// MP3 file where a stored one's goes, and its record beside it as
// "<id>.waiting.json", until storeWaiting() lists it.
class PodcastStorageService {
public:
    // What keepWaiting() made of a podcast.
    struct Kept {
        Podcast podcast;      // names its audio where it now is
        bool waiting = false; // its record waits in the folder too
    };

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

    // Keeps a podcast that could not be saved in the folder, as far as the
    // disk lets it: its audio is moved to its place there (given a second
    // name on the same file system, or copied), then its record is written
    // beside it. Never fails: what could not be done leaves the podcast
    // where it was.
    QFuture<Kept> keepWaiting(const Podcast& podcast);
    // The podcasts waiting in the folder, which an earlier session could not
    // save; a record that cannot be read is logged and left alone.
    QFuture<QList<Podcast>> loadWaiting();
    // Saves a waiting podcast (or one kept only in memory) and lets go of its
    // waiting record. One the list already holds is not appended again.
    // Yields the stored record; on failure the podcast keeps waiting.
    QFuture<Podcast> storeWaiting(const Podcast& podcast);

private:
    QList<Podcast> loadNow() const;
    void saveMetadata(const QList<Podcast>& podcasts) const;
    // Worker: copies the audio in and appends the record.
    Podcast saveNow(const Podcast& podcast) const;
    QString waitingPath(const QUuid& id) const;

    RecordFolder m_folder;
};
