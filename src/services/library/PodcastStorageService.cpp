#include "services/library/PodcastStorageService.h"

#include "core/Log.h"
#include "core/coding/Coding.h"

#include <QFile>
#include <QFileInfo>

PodcastStorageService::PodcastStorageService()
    : m_folder(QStringLiteral("Lectoria/Podcasts"), QStringLiteral("podcasts.json")) {}

QFuture<Podcast> PodcastStorageService::savePodcast(const Podcast& podcast) {
    return m_folder.run([this, podcast] {
        Log::console(QStringLiteral("💾 Saving podcast: ") + podcast.title);
        const QString destination = m_folder.audioPath(podcast.id);
        const QString source = podcast.audioURL.toLocalFile();
        // Saving a stored podcast again must not remove the very file it
        // would copy.
        if (!RecordFolder::isSameFile(source, destination)) {
            if (QFileInfo::exists(destination) && !QFile::remove(destination)) {
                throw StorageError::fileError(
                    QStringLiteral("Could not replace \"%1\"").arg(destination));
            }
            RecordFolder::copyFile(source, destination);
        }
        Podcast stored = podcast;
        stored.audioURL = QUrl::fromLocalFile(destination);
        QList<Podcast> podcasts = loadNow();
        podcasts.append(stored);
        saveMetadata(podcasts);
        Log::console(QStringLiteral("✅ Podcast saved successfully"));
        return stored;
    });
}

QFuture<QList<Podcast>> PodcastStorageService::loadAllPodcasts() {
    return m_folder.run([this] { return loadNow(); });
}

QFuture<void> PodcastStorageService::deletePodcast(const QUuid& id) {
    return m_folder.run([this, id] {
        const QString text = Coding::encodeUUID(id);
        Log::console(QStringLiteral("🗑️ Deleting podcast: ") + text);
        QList<Podcast> podcasts = loadNow();
        const qsizetype index = indexOfId(podcasts, id);
        if (index < 0) {
            Log::console(QStringLiteral("⚠️ Podcast not found: ") + text);
            return;
        }
        if (const auto failure = m_folder.removeAudio(id, podcasts[index].audioURL.toLocalFile())) {
            throw StorageError::fileError(*failure);
        }
        podcasts.removeAt(index);
        saveMetadata(podcasts);
        Log::console(QStringLiteral("✅ Podcast deleted successfully"));
    });
}

QFuture<void> PodcastStorageService::checkWritable() {
    return m_folder.run([this] { m_folder.checkWritable(); });
}

QList<Podcast> PodcastStorageService::loadNow() const {
    const std::optional<QList<Podcast>> podcasts = m_folder.readRecords<Podcast>();
    if (!podcasts) {
        Log::console(QStringLiteral("ℹ️ No podcasts file found, returning empty array"));
        return {};
    }
    Log::console(QStringLiteral("📖 Loaded ") + QString::number(podcasts->size()) +
                 QStringLiteral(" podcasts from storage"));
    return *podcasts;
}

void PodcastStorageService::saveMetadata(const QList<Podcast>& podcasts) const {
    m_folder.writeRecords(podcasts, QJsonDocument::Indented);
}
