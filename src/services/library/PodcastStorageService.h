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
// A podcast the list could not take (a full disk) waits wherever there is
// room: its MP3 file where a stored one's goes, or else under its id in
// Lectoria's temporary folder (AppPaths::temporary()), where it was made;
// its record as "<id>.waiting.json" in the podcast folder, or else in the
// temporary folder. The next start spares them (keptInTemporary) before it
// empties that folder, and storeWaiting() lists them. A waiting record that
// names audio anywhere else is left alone, and so is that file.
class PodcastStorageService {
public:
    // How a podcast that could not be saved is kept.
    struct Kept {
        Podcast podcast;        // names its audio where it now is
        bool waiting = false;   // its record waits on disk, where the next start finds it
        bool temporary = false; // its audio or record lies in the temporary folder
    };

    PodcastStorageService();

    // Copies the audio into the folder (replacing an older copy of the same
    // id, or keeping it when it already is the record's file) and appends
    // the record. Yields the stored record, which names the copy.
    QFuture<Podcast> savePodcast(const Podcast& podcast);
    // The stored records in storage order; none stored without a document.
    QFuture<QList<Podcast>> loadAllPodcasts();
    // Removes the first record with that id and a record of it that waits,
    // then, once nothing names it, its audio copy in the podcast folder
    // (never a file elsewhere that the record names). A list or waiting
    // record that cannot be written fails the delete and leaves the podcast
    // with its audio; an id that is not stored is no error.
    QFuture<void> deletePodcast(const QUuid& id);
    // Fails when a podcast could not be saved: checked before any is paid for.
    QFuture<void> checkWritable();

    // Keeps a podcast that could not be saved, as far as the disks let it:
    // its audio is given its place in the podcast folder (a second name on
    // the same file system, or a copy), or else a name of its own in the
    // temporary folder; then its record is written in the podcast folder, or
    // else in the temporary folder. Never fails: what could not be done
    // leaves the podcast where it was, kept in memory only.
    QFuture<Kept> keepWaiting(const Podcast& podcast);
    // The podcasts waiting in either folder, which an earlier session could
    // not save; a record that cannot be read, or names audio that is not
    // Lectoria's, is logged and left alone.
    QFuture<QList<Kept>> loadWaiting();
    // Saves a waiting podcast (or one kept only in memory) and lets go of its
    // waiting record. One the list already holds is not appended again.
    // Yields the stored record; on failure the podcast keeps waiting.
    QFuture<Podcast> storeWaiting(const Podcast& podcast);

    // The files of the temporary folder that waiting podcasts need: their
    // records and their audio there. Blocking: for the start, before that
    // folder is emptied.
    static QStringList keptInTemporary();
    // Removes the file a podcast was kept in while it could not be stored,
    // when that lies in the temporary folder: nothing else is a copy of
    // ours. Blocking.
    static void removeKeptCopy(const QUrl& audio);

private:
    QList<Podcast> loadNow() const;
    void saveMetadata(const QList<Podcast>& podcasts) const;
    // Worker: copies the audio in and appends the record.
    Podcast saveNow(const Podcast& podcast) const;
    // Where a podcast's waiting record may be: the podcast folder, the
    // temporary folder.
    QStringList waitingRecords(const QUuid& id) const;

    RecordFolder m_folder;
};
