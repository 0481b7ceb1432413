#pragma once

#include "core/AtomicFile.h"
#include "models/library/SavedAudio.h"
#include "services/library/RecordFolder.h"

#include <QFuture>
#include <QList>
#include <QUuid>

// Keeps the library on disk: Application Support/Lectoria/SavedAudio holds
// one MP3 copy per clip, named by its id, and "saved_audio.json", the list of
// records in the order they were saved (compact JSON, dates in seconds since
// 2001). The document is always replaced whole, through a temporary file, and
// one operation runs at a time. Failures are StorageError; only records that
// are skipped and files that are left alone are logged.
class SavedAudioStorageService {
public:
    SavedAudioStorageService();

    // The files it saves whole, for the start to clear what saves cut short
    // left of them: the list, where a link leads too.
    static QList<AtomicFile::Store> stores();

    // Copies the audio into the folder (failing when a copy of that id is
    // there already) and appends the record. Yields the stored record, which
    // names the copy.
    QFuture<SavedAudio> save(const SavedAudio& audio);
    // Replaces every member of the first record with that id; none stored
    // changes nothing.
    QFuture<void> update(const SavedAudio& audio);
    // Removes the first record with that id and then, once the list no longer
    // names it, as far as it can, its copy in the library folder (never a
    // file elsewhere that the record names). A list that cannot be written
    // fails the delete and leaves record and audio as they were; none stored
    // changes nothing. (`delete` is taken by the language.)
    QFuture<void> deleteAudio(const QUuid& id);
    // The stored records in document order; none without a document.
    QFuture<QList<SavedAudio>> loadAll();

private:
    QList<SavedAudio> loadNow() const;
    void write(const QList<SavedAudio>& records) const;

    RecordFolder m_folder;
};
