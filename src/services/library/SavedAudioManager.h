#pragma once

#include "models/library/SavedAudio.h"
#include "services/library/SavedAudioStorageService.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QUuid>

class Singletons;

// The library in memory: one observable list of saved clips, newest first.
// Loads the stored clips once, when created; every later change goes through
// the storage first and reaches the list only when the storage succeeded.
// The list changes on the GUI thread only; the file work runs off it.
class SavedAudioManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<SavedAudio> savedAudioList READ savedAudioList NOTIFY savedAudioListChanged)

public:
    static SavedAudioManager& shared();
    ~SavedAudioManager() override;

    const QList<SavedAudio>& savedAudioList() const { return m_savedAudioList; }

    // Stores the clip (its audio copied into the library folder), lists its
    // stored form and counts it in the usage statistics. Yields the stored
    // record; fails with the storage's StorageError, and then nothing is
    // listed or counted.
    QFuture<SavedAudio> save(const SavedAudio& audio);
    // Replaces the stored and the listed record of that id, in place.
    QFuture<void> update(const SavedAudio& audio);
    // Deletes the stored clip and takes every record of that id off the
    // list. (`delete` is taken by the language.)
    QFuture<void> deleteAudio(const QUuid& id);
    // Plays the clip in the floating player; a clip whose file is gone is
    // only logged.
    void play(const SavedAudio& audio);

signals:
    void savedAudioListChanged();

private:
    friend class Singletons;
    SavedAudioManager();

    void loadSavedAudio();
    void setSavedAudioList(const QList<SavedAudio>& list);

    SavedAudioStorageService m_storage;
    QList<SavedAudio> m_savedAudioList;
};
