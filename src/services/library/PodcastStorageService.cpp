#include "services/library/PodcastStorageService.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/coding/Coding.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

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
    return m_folder.run([this, podcast] { return saveNow(podcast); });
}

Podcast PodcastStorageService::saveNow(const Podcast& podcast) const {
    Log::info(Log::Area::library, QStringLiteral("💾 Saving podcast: ") + podcast.title);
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
    Log::info(Log::Area::library, QStringLiteral("✅ Podcast saved successfully"));
    return stored;
}

QFuture<QList<Podcast>> PodcastStorageService::loadAllPodcasts() {
    return m_folder.run([this] { return loadNow(); });
}

QFuture<void> PodcastStorageService::deletePodcast(const QUuid& id) {
    return m_folder.run([this, id] {
        const QString text = Coding::encodeUUID(id);
        Log::info(Log::Area::library, QStringLiteral("🗑️ Deleting podcast: ") + text);
        QList<Podcast> podcasts = loadNow();
        const qsizetype index = indexOfId(podcasts, id);
        const QString waiting = waitingPath(id);
        if (index < 0 && !QFileInfo::exists(waiting)) {
            Log::warning(Log::Area::library, QStringLiteral("⚠️ Podcast not found: ") + text);
            return;
        }
        const QString named = index < 0 ? QString() : podcasts[index].audioURL.toLocalFile();
        if (const auto failure = m_folder.removeAudio(id, named)) {
            throw StorageError::fileError(*failure);
        }
        if (index >= 0) {
            podcasts.removeAt(index);
            saveMetadata(podcasts);
        }
        // One that waited to be saved goes with its audio.
        QFile::remove(waiting);
        Log::info(Log::Area::library, QStringLiteral("✅ Podcast deleted successfully"));
    });
}

QFuture<void> PodcastStorageService::checkWritable() {
    return m_folder.run([this] { m_folder.checkWritable(); });
}

QFuture<PodcastStorageService::Kept> PodcastStorageService::keepWaiting(const Podcast& podcast) {
    return m_folder.run([this, podcast] {
        Kept kept{podcast};
        const QString source = podcast.audioURL.toLocalFile();
        const QString destination = m_folder.audioPath(podcast.id);
        const QByteArray from = QFile::encodeName(source);
        const QByteArray to = QFile::encodeName(destination);
        // A second name costs no room on a full disk; a file on another file
        // system is copied, if there is room for it. Nothing there is
        // replaced, and the first name goes only once the second is there.
        if (!RecordFolder::isSameFile(source, destination)) {
            QString failure;
            if (::link(from.constData(), to.constData()) != 0) {
                const int error = errno;
                failure = QString::fromLocal8Bit(std::strerror(error));
                if (error == EXDEV) {
                    try {
                        RecordFolder::copyFile(source, destination);
                        failure.clear();
                    } catch (const StorageError& error) {
                        failure = error.description();
                    }
                }
            }
            if (!failure.isEmpty()) {
                Log::warning(Log::Area::library,
                             QStringLiteral("⚠️ The audio of \"%1\" stays at %2: %3")
                                 .arg(podcast.title, source, failure));
                return kept;
            }
            ::unlink(from.constData());
        }
        kept.podcast.audioURL = QUrl::fromLocalFile(destination);
        const std::optional<QJsonObject> record = kept.podcast.toJson();
        const std::optional<QString> failure =
            record ? AtomicFile::write(waitingPath(podcast.id),
                                       QJsonDocument(*record).toJson(QJsonDocument::Indented),
                                       AtomicFile::Access::ownerOnly)
                   : std::optional(QStringLiteral("it has no JSON form"));
        if (failure) {
            Log::warning(Log::Area::library,
                         QStringLiteral("⚠️ Could not keep the record of \"%1\" waiting: %2")
                             .arg(podcast.title, *failure));
            return kept;
        }
        kept.waiting = true;
        Log::info(Log::Area::library, QStringLiteral("💾 \"%1\" waits in %2 until it can be saved")
                                          .arg(podcast.title, m_folder.path()));
        return kept;
    });
}

QFuture<QList<Podcast>> PodcastStorageService::loadWaiting() {
    return m_folder.run([this] {
        QList<Podcast> waiting;
        const QDir folder(m_folder.path());
        for (const QString& name :
             folder.entryList({QStringLiteral("*.waiting.json")}, QDir::Files | QDir::Hidden)) {
            const AtomicFile::Contents file = AtomicFile::read(folder.filePath(name));
            QString error = file.reason;
            std::optional<Podcast> podcast;
            if (file.status == AtomicFile::Contents::Status::read) {
                QJsonParseError parseError{};
                const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parseError);
                error = parseError.error != QJsonParseError::NoError
                            ? parseError.errorString()
                            : QStringLiteral("it holds no podcast");
                podcast = document.isObject() ? Podcast::fromJson(document.object(), &error)
                                              : std::nullopt;
            }
            if (!podcast || waitingPath(podcast->id) != folder.filePath(name)) {
                Log::warning(
                    Log::Area::library,
                    QStringLiteral("⚠️ Left %1 as it is: %2")
                        .arg(folder.filePath(name),
                             podcast ? QStringLiteral("it names another podcast") : error));
                continue;
            }
            waiting.append(*podcast);
        }
        return waiting;
    });
}

QFuture<Podcast> PodcastStorageService::storeWaiting(const Podcast& podcast) {
    return m_folder.run([this, podcast] {
        const QList<Podcast> podcasts = loadNow();
        const qsizetype listed = indexOfId(podcasts, podcast.id);
        const Podcast stored = listed >= 0 ? podcasts[listed] : saveNow(podcast);
        QFile::remove(waitingPath(podcast.id));
        return stored;
    });
}

QString PodcastStorageService::waitingPath(const QUuid& id) const {
    return m_folder.path() + u'/' + Coding::encodeUUID(id) + QStringLiteral(".waiting.json");
}

QList<Podcast> PodcastStorageService::loadNow() const {
    const std::optional<QList<Podcast>> podcasts = m_folder.readRecords<Podcast>();
    if (!podcasts) {
        Log::info(Log::Area::library,
                  QStringLiteral("ℹ️ No podcasts file found, returning empty array"));
        return {};
    }
    Log::info(Log::Area::library, QStringLiteral("📖 Loaded ") + QString::number(podcasts->size()) +
                                      QStringLiteral(" podcasts from storage"));
    return *podcasts;
}

void PodcastStorageService::saveMetadata(const QList<Podcast>& podcasts) const {
    m_folder.writeRecords(podcasts, QJsonDocument::Indented);
}
