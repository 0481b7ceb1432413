#pragma once

#include "core/AtomicFile.h"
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
// room among Lectoria's own places, where the next start looks: its MP3
// file where a stored one's goes, or else under its id in the first of
// Lectoria's temporary places (AppPaths::temporaryFolders()) that takes it;
// its record as "<id>.waiting.json" likewise. Places only Lectoria empties
// come before those the system may empty. The next start spares them
// (keptInTemporary) before it empties those places, and storeWaiting()
// lists them. A waiting record that names audio anywhere else is left
// alone, and so is that file.
class PodcastStorageService {
public:
    // How a podcast that could not be saved is kept.
    struct Kept {
        Podcast podcast;      // names its audio where it now is
        bool waiting = false; // its record waits on disk, where the next start finds it
        // Its audio or record lies in one of Lectoria's temporary places,
        // which the next start empties of all that does not wait.
        bool temporary = false;
        // What may empty the places that hold it before the next start ("a
        // restart of the computer", "logging out"); empty when nothing but
        // Lectoria does.
        QString emptiedBy;
    };

    PodcastStorageService();

    // The files it saves whole, for the start to clear what saves cut short
    // left of them: the list (where a link leads too) and the records of
    // podcasts that wait in the podcast folder.
    static QList<AtomicFile::Store> stores();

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
    // Fails when a podcast of that text could not be kept: its list cannot
    // be written, or neither the podcast folder nor any of Lectoria's
    // temporary places has room for its record (known by writing as much).
    // Checked before any of it is paid for.
    QFuture<void> checkWritable(const QString& sourceText = QString());

    // Keeps a podcast that could not be saved, as far as the disks let it:
    // its audio is given its place in the podcast folder (a second name on
    // the same file system, or a copy), or else a name of its own in one of
    // Lectoria's temporary places; then its record is written in the
    // podcast folder, or else in one of those places. Never fails: what
    // could not be done leaves the podcast where it was, kept in memory only.
    QFuture<Kept> keepWaiting(const Podcast& podcast);
    // The podcasts waiting in the podcast folder or Lectoria's temporary
    // places, which an earlier session could not save, each naming its audio
    // as Lectoria reaches it now; a record that cannot be read, or names
    // audio that is not Lectoria's, is logged and left alone.
    QFuture<QList<Kept>> loadWaiting();
    // Saves a waiting podcast (or one kept only in memory) and lets go of its
    // waiting record. One the list already holds is not appended again.
    // Yields the stored record; on failure the podcast keeps waiting.
    QFuture<Podcast> storeWaiting(const Podcast& podcast);

    // The files of Lectoria's temporary places that waiting podcasts need:
    // their records and their audio there. Blocking: for the start, before
    // those places are emptied.
    static QStringList keptInTemporary();
    // Removes the file a podcast was kept in while it could not be stored,
    // when that lies in one of Lectoria's temporary places: nothing else is
    // a copy of ours. Blocking.
    static void removeKeptCopy(const QUrl& audio);

private:
    QList<Podcast> loadNow() const;
    void saveMetadata(const QList<Podcast>& podcasts) const;
    // Worker: copies the audio in and appends the record.
    Podcast saveNow(const Podcast& podcast) const;
    // Where a podcast's waiting record may be: the podcast folder, and
    // Lectoria's temporary places.
    QStringList waitingRecords(const QUuid& id) const;

    RecordFolder m_folder;
};
