/*
 * Each change asks the storage first, and its continuation then builds a new list on this object's
 * thread and hands it to setSavedAudioList, which emits only when the records differ. The
 * constructor's load is the first storage call and replaces the whole list, so later saves,
 * updates and deletes are applied on top of it.
 */
#include "services/library/SavedAudioManager.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "models/AppState.h"
#include "services/playback/AudioPlayerManager.h"
#include "services/usage/UsageTracker.h"

#include <QFileInfo>

SavedAudioManager& SavedAudioManager::shared() {
    return Singletons::get<SavedAudioManager>();
}

SavedAudioManager::SavedAudioManager() {
    // Asked for before any change can be, so the storage runs it first and
    // a save made meanwhile is applied after it, not wiped by it.
    loadSavedAudio();
}

SavedAudioManager::~SavedAudioManager() = default;

QFuture<SavedAudio> SavedAudioManager::save(const SavedAudio& audio) {
    return continueOn(m_storage.save(audio), this, [this](const SavedAudio& stored) {
        // The member is copied, not edited: setSavedAudioList compares the new list with the
        // member, so an edit in place would look unchanged and send no signal.
        QList<SavedAudio> list = m_savedAudioList;
        list.append(stored);
        // Appending and then sorting places the clip by createdDate. The sort is stable, so a clip
        // whose date equals an existing one lands after it.
        sortNewestFirst(list, &SavedAudio::createdDate);
        setSavedAudioList(list);
        UsageTracker::shared().trackAudioSaved();
        return stored;
    });
}

QFuture<void> SavedAudioManager::update(const SavedAudio& audio) {
    return continueOn(m_storage.update(audio), this, [this, audio] {
        const qsizetype index = indexOfId(m_savedAudioList, audio.id);
        // An id taken off the list meanwhile is not brought back by an update.
        if (index < 0) {
            return;
        }
        QList<SavedAudio> list = m_savedAudioList;
        // The record is replaced where it stands, without sorting again, so a changed createdDate
        // keeps its old position.
        list[index] = audio;
        setSavedAudioList(list);
    });
}

QFuture<void> SavedAudioManager::deleteAudio(const QUuid& id) {
    // Nothing may play, or offer to play, a file that is about to be removed.
    for (const SavedAudio& audio : m_savedAudioList) {
        if (audio.id == id) {
            AudioPlayerManager::shared().letGo(audio.audioURL);
        }
    }
    return continueOn(m_storage.deleteAudio(id), this, [this, id] {
        QList<SavedAudio> list = m_savedAudioList;
        list.removeIf([&id](const SavedAudio& audio) { return audio.id == id; });
        setSavedAudioList(list);
    });
}

void SavedAudioManager::play(const SavedAudio& audio) {
    Log::info(Log::Area::library,
              QStringLiteral("▶️ Playing saved audio: ") + Coding::encodeUUID(audio.id));
    const QString path = audio.audioURL.toLocalFile();
    // A URL that is not a local file gives an empty path, which does not exist, so it is only
    // logged.
    if (!QFileInfo::exists(path)) {
        Log::error(Log::Area::library, QStringLiteral("❌ Audio file not found at: ") + path);
        Log::warning(Log::Area::library,
                     QStringLiteral("⚠️ The file may have been moved or deleted."));
        return;
    }
    AudioPlayerManager::shared().play(
        {.file = audio.audioURL, .title = audio.title, .context = audio.sourceText});
    AppState::shared().askFloatingPlayer(PlayerRequest::show);
}

void SavedAudioManager::loadSavedAudio() {
    whenFinished(
        m_storage.loadAll(), this,
        [this](QList<SavedAudio> list) {
            sortNewestFirst(list, &SavedAudio::createdDate);
            setSavedAudioList(list);
            Log::info(Log::Area::library, QStringLiteral("✅ Loaded ") +
                                              QString::number(list.size()) +
                                              QStringLiteral(" saved audio items"));
        },
        [](const QString& error) {
            Log::error(Log::Area::library, QStringLiteral("❌ Error loading saved audio: ") + error);
        });
}

void SavedAudioManager::setSavedAudioList(const QList<SavedAudio>& list) {
    // Records are compared by their JSON form.
    if (sameRecords(list, m_savedAudioList)) {
        return;
    }
    m_savedAudioList = list;
    emit savedAudioListChanged();
}
