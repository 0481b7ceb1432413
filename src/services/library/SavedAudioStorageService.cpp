#include "services/library/SavedAudioStorageService.h"

#include "core/Log.h"
#include "platform/AppPaths.h"

#include <QFile>

namespace {

// The library's folder, below Application Support, and its list.
const QString libraryFolder = QStringLiteral("Lectoria/SavedAudio");
const QString libraryList = QStringLiteral("saved_audio.json");

} // namespace

SavedAudioStorageService::SavedAudioStorageService()
    : m_folder(libraryFolder, libraryList,
               {QStringLiteral("Library Damaged"),
                QStringLiteral("Part of your library's list could not be read. Lectoria shows "
                               "the clips it could read and kept the damaged list as \"%1\"."),
                QStringLiteral("Library Not Readable"),
                QStringLiteral("Lectoria cannot read \"%1\" (%2) and leaves it as it is. The "
                               "library stays empty, and nothing can be saved to it until the "
                               "file can be read.")}) {}

QList<AtomicFile::Store> SavedAudioStorageService::stores() {
    return {{AppPaths::applicationSupport() + u'/' + libraryFolder,
             {libraryList},
             AtomicFile::Links::follow}};
}

QFuture<SavedAudio> SavedAudioStorageService::save(const SavedAudio& audio) {
    return m_folder.run([this, audio] {
        const QString destination = m_folder.audioPath(audio.id);
        RecordFolder::copyFile(audio.audioURL.toLocalFile(), destination);
        SavedAudio stored = audio;
        stored.audioURL = QUrl::fromLocalFile(destination);
        try {
            QList<SavedAudio> records = loadNow();
            records.append(stored);
            write(records);
        } catch (...) {
            // The copy is new (a copy fails when one is there): no record
            // may be left without it, nor it without a record.
            QFile::remove(destination);
            throw;
        }
        return stored;
    });
}

QFuture<void> SavedAudioStorageService::update(const SavedAudio& audio) {
    return m_folder.run([this, audio] {
        QList<SavedAudio> records = loadNow();
        const qsizetype index = indexOfId(records, audio.id);
        if (index < 0) {
            return;
        }
        records[index] = audio;
        write(records);
    });
}

QFuture<void> SavedAudioStorageService::deleteAudio(const QUuid& id) {
    return m_folder.run([this, id] {
        QList<SavedAudio> records = loadNow();
        const qsizetype index = indexOfId(records, id);
        if (index < 0) {
            return;
        }
        const QString named = records[index].audioURL.toLocalFile();
        // The list first: should it not be written, the record still names
        // its audio, which is still there.
        records.removeAt(index);
        write(records);
        // Named by nothing now: a copy that cannot be removed stays behind.
        if (const auto failure = m_folder.removeAudio(id, named)) {
            Log::warning(Log::Area::library, QStringLiteral("⚠️ ") + *failure);
        }
    });
}

QFuture<QList<SavedAudio>> SavedAudioStorageService::loadAll() {
    return m_folder.run([this] { return loadNow(); });
}

QList<SavedAudio> SavedAudioStorageService::loadNow() const {
    return m_folder.readRecords<SavedAudio>().value_or(QList<SavedAudio>());
}

void SavedAudioStorageService::write(const QList<SavedAudio>& records) const {
    m_folder.writeRecords(records, QJsonDocument::Compact);
}
