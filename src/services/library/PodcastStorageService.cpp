#include "services/library/PodcastStorageService.h"

#include "core/Log.h"
#include "core/coding/Coding.h"

#include <QFile>
#include <QFileInfo>

#include <optional>

PodcastStorageService::PodcastStorageService()
    : m_folder(QStringLiteral("Lectoria/Podcasts"), QStringLiteral("podcasts.json"),
               {QStringLiteral("Podcasts Damaged"),
                QStringLiteral("Part of your podcast list could not be read. Lectoria shows the "
                               "podcasts it could read and kept the damaged list as \"%1\"."),
                QStringLiteral("Podcasts Not Readable"),
                QStringLiteral("Lectoria cannot read \"%1\" (%2) and leaves it as it is. No "
                               "podcasts are listed, and none can be saved until the file can "
                               "be read.")}) {}

QFuture<Podcast> PodcastStorageService::savePodcast(const Podcast& podcast) {
    return m_folder.run([this, podcast] {
        Log::console(QStringLiteral("💾 Saving podcast: ") + podcast.title);
        const QString destination = m_folder.audioPath(podcast.id);
        const QString source = podcast.audioURL.toLocalFile();
        // Saving a stored podcast again must not remove the very file it
        // would copy.
        const bool copying = !RecordFolder::isSameFile(source, destination);
        const bool replacing = copying && QFileInfo::exists(destination);
        if (copying) {
            if (replacing && !QFile::remove(destination)) {
                throw StorageError::fileError(
                    QStringLiteral("Could not replace \"%1\"").arg(destination));
            }
            RecordFolder::copyFile(source, destination);
        }
        Podcast stored = podcast;
        stored.audioURL = QUrl::fromLocalFile(destination);
        std::optional<QList<Podcast>> podcasts;
        try {
            podcasts = loadNow();
            podcasts->append(stored);
            saveMetadata(*podcasts);
        } catch (...) {
            // A copy that no record names would stay for good; one that an
            // earlier record of the id may name stays with it.
            const bool named =
                replacing && (!podcasts || indexOfId(*podcasts, podcast.id) < podcasts->size() - 1);
            if (copying && !named) {
                QFile::remove(destination);
            }
            throw;
        }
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
