#include "services/library/PodcastStorageService.h"

#include "core/AtomicFile.h"
#include "core/Log.h"
#include "core/coding/Coding.h"
#include "platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonParseError>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <utility>

namespace {

// The podcast folder, below Application Support.
const QString podcastFolder = QStringLiteral("Lectoria/Podcasts");

QString waitingName(const QUuid& id) {
    return Coding::encodeUUID(id) + QStringLiteral(".waiting.json");
}

// The record of a podcast waiting to be saved, in `folder`.
QString recordIn(const QString& folder, const QUuid& id) {
    return folder + u'/' + waitingName(id);
}

// The podcast's audio file in `folder`: the podcast folder's copy, or the
// one it is kept in in the temporary folder.
QString audioIn(const QString& folder, const QUuid& id) {
    return folder + u'/' + Coding::encodeUUID(id) + QStringLiteral(".mp3");
}

// Gives the file the name `destination`: a second name where both lie on one
// file system (it costs no room on a full disk), else a copy, if there is
// room. Nothing there is replaced. Why it could not, or none.
std::optional<QString> secondName(const QString& source, const QString& destination) {
    if (::link(QFile::encodeName(source).constData(), QFile::encodeName(destination).constData()) ==
        0) {
        return std::nullopt;
    }
    const int error = errno;
    if (error != EXDEV) {
        return QString::fromLocal8Bit(std::strerror(error));
    }
    try {
        RecordFolder::copyFile(source, destination);
        return std::nullopt;
    } catch (const StorageError& failure) {
        return failure.description();
    }
}

// The records that wait in the podcast folder, then in the temporary folder:
// those named after their podcast whose audio lies under its id in one of
// the two. Every other is logged (when `tell`) and left alone, and so is
// the file it names. A podcast whose record waits in both is the podcast
// folder's.
QList<PodcastStorageService::Kept> waitingIn(const QString& podcasts, const QString& temporary,
                                             bool tell) {
    QList<PodcastStorageService::Kept> found;
    QSet<QUuid> ids;
    for (const QString& path : {podcasts, temporary}) {
        const QDir folder(path);
        for (const QString& name :
             folder.entryList({QStringLiteral("*.waiting.json")}, QDir::Files | QDir::Hidden)) {
            const AtomicFile::Contents file = AtomicFile::read(folder.filePath(name));
            QString why = file.reason;
            std::optional<Podcast> podcast;
            if (file.status == AtomicFile::Contents::Status::read) {
                QJsonParseError parseError{};
                const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parseError);
                why = parseError.error != QJsonParseError::NoError
                          ? parseError.errorString()
                          : QStringLiteral("it holds no podcast");
                podcast =
                    document.isObject() ? Podcast::fromJson(document.object(), &why) : std::nullopt;
            }
            const QString audio = podcast ? podcast->audioURL.toLocalFile() : QString();
            if (podcast && name != waitingName(podcast->id)) {
                why = QStringLiteral("it names another podcast");
                podcast.reset();
            } else if (podcast && audio != audioIn(podcasts, podcast->id) &&
                       audio != audioIn(temporary, podcast->id)) {
                why = QStringLiteral("its audio is not its own file in Lectoria's folders: %1")
                          .arg(audio);
                podcast.reset();
            } else if (podcast && !AtomicFile::isRegularFile(audio)) {
                why = QStringLiteral("its audio %1 is gone").arg(audio);
                podcast.reset();
            }
            if (!podcast) {
                if (tell) {
                    Log::warning(Log::Area::library, QStringLiteral("⚠️ Left %1 as it is: %2")
                                                         .arg(folder.filePath(name), why));
                }
                continue;
            }
            if (ids.contains(podcast->id)) {
                continue;
            }
            ids.insert(podcast->id);
            found.append({*podcast, true, path == temporary || audio.startsWith(temporary + u'/')});
        }
    }
    return found;
}

} // namespace

PodcastStorageService::PodcastStorageService()
    : m_folder(podcastFolder, QStringLiteral("podcasts.json"),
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
    Log::info(Log::Area::library,
              QStringLiteral("💾 Saving podcast: ") + Coding::encodeUUID(podcast.id));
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
        QStringList waiting = waitingRecords(id);
        waiting.removeIf([](const QString& record) { return !QFileInfo::exists(record); });
        if (index < 0 && waiting.isEmpty()) {
            Log::warning(Log::Area::library, QStringLiteral("⚠️ Podcast not found: ") + text);
            return;
        }
        // A copy that cannot be removed keeps its record: it is never left
        // behind unlisted.
        if (const auto failure = m_folder.whyAudioStays(id)) {
            throw StorageError::fileError(*failure);
        }
        // What names the audio goes first, its waiting records, then the
        // list: whatever cannot be written leaves the podcast with its audio.
        for (const QString& record : std::as_const(waiting)) {
            QFile file(record);
            if (!file.remove() && file.exists()) {
                throw StorageError::fileError(
                    QStringLiteral("Could not remove \"%1\": %2").arg(record, file.errorString()));
            }
        }
        const QString named = index < 0 ? QString() : podcasts[index].audioURL.toLocalFile();
        if (index >= 0) {
            podcasts.removeAt(index);
            saveMetadata(podcasts);
        }
        // Named by nothing now: a file that cannot be removed stays behind.
        if (const auto failure = m_folder.removeAudio(id, named)) {
            Log::warning(Log::Area::library, QStringLiteral("⚠️ ") + *failure);
        }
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
        const QString temporary = AppPaths::temporary();
        const QString inFolder = m_folder.audioPath(podcast.id);
        const QString inTemporary = audioIn(temporary, podcast.id);
        // Its place in the podcast folder; else, where it was made in the
        // temporary folder, a name of its own that outlives the run's. The
        // first name goes only once the second is there.
        QString audio = source;
        bool renamed = false; // a second name was made: the first goes
        if (RecordFolder::isSameFile(source, inFolder)) {
            audio = inFolder;
        } else if (const auto failure = secondName(source, inFolder)) {
            Log::warning(Log::Area::library,
                         QStringLiteral("⚠️ The audio of \"%1\" cannot go to %2: %3")
                             .arg(podcast.title, m_folder.path(), *failure));
            if (QFileInfo(source).absolutePath() == temporary) {
                if (RecordFolder::isSameFile(source, inTemporary)) {
                    audio = inTemporary;
                } else if (!secondName(source, inTemporary)) {
                    audio = inTemporary;
                    renamed = true;
                }
            }
        } else {
            audio = inFolder;
            renamed = true;
        }
        if (renamed) {
            ::unlink(QFile::encodeName(source).constData());
        }
        kept.podcast.audioURL = QUrl::fromLocalFile(audio);
        kept.temporary = audio == inTemporary;
        if (audio != inFolder && audio != inTemporary) {
            Log::warning(Log::Area::library,
                         QStringLiteral("⚠️ The audio of \"%1\" stays at %2")
                             .arg(podcast.title, source));
            return kept;
        }
        // Its record: beside the stored ones, else in the temporary folder.
        const std::optional<QJsonObject> record = kept.podcast.toJson();
        for (const QString& folder : {m_folder.path(), temporary}) {
            const std::optional<QString> failure =
                record ? AtomicFile::write(recordIn(folder, podcast.id),
                                           QJsonDocument(*record).toJson(QJsonDocument::Indented),
                                           AtomicFile::Access::ownerOnly)
                       : std::optional(QStringLiteral("it has no JSON form"));
            if (!failure) {
                kept.waiting = true;
                kept.temporary = kept.temporary || folder == temporary;
                Log::info(Log::Area::library,
                          QStringLiteral("💾 \"%1\" waits in %2 until it can be saved")
                              .arg(podcast.title, folder));
                return kept;
            }
            Log::warning(
                Log::Area::library,
                QStringLiteral("⚠️ Could not keep the record of \"%1\" waiting in %2: %3")
                    .arg(podcast.title, folder, *failure));
        }
        return kept;
    });
}

QFuture<QList<PodcastStorageService::Kept>> PodcastStorageService::loadWaiting() {
    return m_folder.run([this] { return waitingIn(m_folder.path(), AppPaths::temporary(), true); });
}

QFuture<Podcast> PodcastStorageService::storeWaiting(const Podcast& podcast) {
    return m_folder.run([this, podcast] {
        const QList<Podcast> podcasts = loadNow();
        const qsizetype listed = indexOfId(podcasts, podcast.id);
        const Podcast stored = listed >= 0 ? podcasts[listed] : saveNow(podcast);
        for (const QString& record : waitingRecords(podcast.id)) {
            QFile::remove(record);
        }
        return stored;
    });
}

QStringList PodcastStorageService::keptInTemporary() {
    const QString temporary = AppPaths::temporary();
    QStringList kept;
    for (const Kept& waiting :
         waitingIn(AppPaths::applicationSupport() + u'/' + podcastFolder, temporary, false)) {
        const QUuid id = waiting.podcast.id;
        for (const QString& file : {recordIn(temporary, id), audioIn(temporary, id)}) {
            if (QFileInfo::exists(file)) {
                kept.append(file);
            }
        }
    }
    return kept;
}

void PodcastStorageService::removeKeptCopy(const QUrl& audio) {
    const QString path = audio.toLocalFile();
    if (audio.isLocalFile() && QFileInfo(path).absolutePath() == AppPaths::temporary()) {
        QFile::remove(path);
    }
}

QStringList PodcastStorageService::waitingRecords(const QUuid& id) const {
    return {recordIn(m_folder.path(), id), recordIn(AppPaths::temporary(), id)};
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
