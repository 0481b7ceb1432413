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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <utility>

namespace {

// The podcast folder, below Application Support, and its list.
const QString podcastFolder = QStringLiteral("Lectoria/Podcasts");
const QString podcastList = QStringLiteral("podcasts.json");
const QString waitingPattern = QStringLiteral("*.waiting.json");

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

// The folders where a podcast may wait, as Lectoria reaches them now: the
// podcast folder, then Lectoria's temporary places that are folders of its
// own (made first, with `make`). Those that only Lectoria empties come
// before those the system may empty, for a podcast to outlive a restart
// where it can.
QStringList waitingPlaces(const QString& podcasts, bool make) {
    QStringList lasting{podcasts};
    QStringList passing;
    for (const QString& place : AppPaths::temporaryFolders(make)) {
        (AppPaths::emptiedBy(place).isEmpty() ? lasting : passing) << place;
    }
    return lasting + passing;
}

// What may empty the places that hold a podcast's files before the next
// start; empty when nothing but Lectoria does.
QString emptiedBy(const QStringList& folders) {
    QStringList events;
    for (const QString& folder : folders) {
        const QString event = AppPaths::emptiedBy(folder);
        if (!event.isEmpty() && !events.contains(event)) {
            events << event;
        }
    }
    return events.join(QStringLiteral(" or "));
}

// A podcast kept where `audio` and `record` (empty: none) lie.
PodcastStorageService::Kept keptIn(const Podcast& podcast, const QString& podcasts,
                                   const QString& audioFolder, const QString& recordFolder) {
    PodcastStorageService::Kept kept;
    kept.podcast = podcast;
    kept.waiting = !recordFolder.isEmpty();
    QStringList temporary;
    for (const QString& folder : {audioFolder, recordFolder}) {
        if (!folder.isEmpty() && folder != podcasts) {
            temporary << folder;
        }
    }
    kept.temporary = !temporary.isEmpty();
    kept.emptiedBy = emptiedBy(temporary);
    return kept;
}

// The records that wait in the podcast folder, then in Lectoria's temporary
// places: those named after their podcast whose audio is its own file, under
// its id, in one of those folders. A record is judged by the folders
// themselves, not by how its path spells them: the data folder reached
// through a link is the same folder, and where the folder it names is gone
// or another (a home restored or copied elsewhere), its audio is looked for
// beside it, then in the podcast folder. It is kept naming its audio as
// Lectoria reaches it now. Every other record is logged (when `tell`) and
// left alone, and so is the file it names. A podcast whose record waits
// twice is the first place's.
QList<PodcastStorageService::Kept> waitingIn(const QString& podcasts, bool tell) {
    QList<PodcastStorageService::Kept> found;
    QSet<QUuid> ids;
    const QStringList places = waitingPlaces(podcasts, false);
    for (const QString& path : places) {
        const QDir folder(path);
        for (const QString& name : folder.entryList({waitingPattern}, QDir::Files | QDir::Hidden)) {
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
            const QString named = podcast ? podcast->audioURL.toLocalFile() : QString();
            std::optional<QString> audioFolder;
            if (podcast && name != waitingName(podcast->id)) {
                why = QStringLiteral("it names another podcast");
                podcast.reset();
            } else if (podcast) {
                const QFileInfo audio(named);
                if (audio.fileName() != QFileInfo(audioIn(path, podcast->id)).fileName()) {
                    why = QStringLiteral("its audio is not its own file in Lectoria's folders: %1")
                              .arg(named);
                    podcast.reset();
                } else {
                    // Its own file, in the folder it names when that is one
                    // of Lectoria's, else (a home restored or copied
                    // elsewhere) beside the record, else in the podcast
                    // folder. The file it names elsewhere is never taken.
                    QStringList candidates{path, podcasts};
                    if (const auto own = AppPaths::sameFolderAmong(audio.absolutePath(), places)) {
                        candidates.prepend(*own);
                    }
                    for (const QString& candidate : candidates) {
                        if (AtomicFile::isRegularFile(audioIn(candidate, podcast->id))) {
                            audioFolder = candidate;
                            break;
                        }
                    }
                    if (!audioFolder) {
                        why = QStringLiteral("its audio %1 is gone").arg(named);
                        podcast.reset();
                    }
                }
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
            podcast->audioURL = QUrl::fromLocalFile(audioIn(*audioFolder, podcast->id));
            found.append(keptIn(*podcast, podcasts, *audioFolder, path));
        }
    }
    return found;
}

} // namespace

PodcastStorageService::PodcastStorageService()
    : m_folder(podcastFolder, podcastList,
               {QStringLiteral("Podcasts Damaged"),
                QStringLiteral("Part of your podcast list could not be read. Lectoria shows the "
                               "podcasts it could read and kept the damaged list as \"%1\"."),
                QStringLiteral("Podcasts Not Readable"),
                QStringLiteral("Lectoria cannot read \"%1\" (%2) and leaves it as it is. No "
                               "podcasts are listed, and none can be saved until the file can "
                               "be read.")}) {}

QList<AtomicFile::Store> PodcastStorageService::stores() {
    const QString podcasts = AppPaths::applicationSupport() + u'/' + podcastFolder;
    return {{podcasts, {podcastList}, AtomicFile::Links::follow}, {podcasts, {waitingPattern}}};
}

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
    if (replacing) {
        // The stored copy makes way only for a whole one.
        const QString next = m_folder.path() + QStringLiteral("/.") +
                             Coding::encodeUUID(podcast.id) + QStringLiteral(".mp3.new");
        QFile::remove(next);
        RecordFolder::copyFile(source, next);
        if (::rename(QFile::encodeName(next).constData(),
                     QFile::encodeName(destination).constData()) != 0) {
            const QString reason = QString::fromLocal8Bit(std::strerror(errno));
            QFile::remove(next);
            throw StorageError::fileError(
                QStringLiteral("Could not replace \"%1\": %2").arg(destination, reason));
        }
    } else if (copying) {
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

QFuture<void> PodcastStorageService::checkWritable(const QString& sourceText) {
    return m_folder.run([this, sourceText] {
        // What the podcast's record needs: its text and what is said around
        // it, with room for a title and a summary yet to be written.
        Podcast sketch;
        sketch.id = QUuid::createUuid();
        sketch.sourceText = sourceText;
        sketch.audioURL = QUrl::fromLocalFile(m_folder.audioPath(sketch.id));
        const qint64 record =
            QJsonDocument(sketch.toJson().value_or(QJsonObject())).toJson().size() + 2048;
        bool full = false;
        try {
            // The list is written anew beside the old one.
            m_folder.checkWritable(QFileInfo(m_folder.documentPath()).size() + record, &full);
        } catch (const StorageError&) {
            if (!full) {
                throw;
            }
            // Without room there, it may wait where Lectoria has room.
            const QStringList places = AppPaths::temporaryFolders(true);
            if (std::none_of(places.cbegin(), places.cend(), [record](const QString& place) {
                    return !AppPaths::checkRoom(place, record);
                })) {
                throw;
            }
        }
    });
}

QFuture<PodcastStorageService::Kept> PodcastStorageService::keepWaiting(const Podcast& podcast) {
    return m_folder.run([this, podcast] {
        const QString source = podcast.audioURL.toLocalFile();
        const QString podcasts = m_folder.path();
        const QStringList places = waitingPlaces(podcasts, true);
        // Its audio: its place in the podcast folder; else, under its id, in
        // the first of Lectoria's own places that takes it (a second name
        // costs no room). The first name goes only once the second is there.
        QString audioFolder;
        for (const QString& place : places) {
            const QString audio = audioIn(place, podcast.id);
            if (RecordFolder::isSameFile(source, audio)) {
                audioFolder = place;
                break;
            }
            if (const auto failure = secondName(source, audio)) {
                Log::warning(Log::Area::library,
                             QStringLiteral("⚠️ The audio of podcast %1 cannot go to %2: %3")
                                 .arg(Coding::encodeUUID(podcast.id), place, *failure));
                continue;
            }
            ::unlink(QFile::encodeName(source).constData());
            audioFolder = place;
            break;
        }
        if (audioFolder.isEmpty()) {
            Log::warning(Log::Area::library,
                         QStringLiteral("⚠️ The audio of podcast %1 stays at %2")
                             .arg(Coding::encodeUUID(podcast.id), source));
            Kept kept;
            kept.podcast = podcast;
            kept.temporary = AppPaths::temporaryPlaceOf(QFileInfo(source).absolutePath()) &&
                             QFileInfo::exists(source);
            return kept;
        }
        Podcast waiting = podcast;
        waiting.audioURL = QUrl::fromLocalFile(audioIn(audioFolder, podcast.id));
        // Its record: beside the stored ones, else in Lectoria's own places,
        // where the next start looks.
        const std::optional<QJsonObject> record = waiting.toJson();
        for (const QString& place : places) {
            const std::optional<QString> failure =
                record ? AtomicFile::write(recordIn(place, podcast.id),
                                           QJsonDocument(*record).toJson(QJsonDocument::Indented),
                                           AtomicFile::Access::ownerOnly)
                       : std::optional(QStringLiteral("it has no JSON form"));
            if (!failure) {
                Log::info(Log::Area::library,
                          QStringLiteral("💾 Podcast %1 waits in %2 until it can be saved")
                              .arg(Coding::encodeUUID(podcast.id), place));
                return keptIn(waiting, podcasts, audioFolder, place);
            }
            Log::warning(
                Log::Area::library,
                QStringLiteral("⚠️ Could not keep the record of podcast %1 waiting in %2: %3")
                    .arg(Coding::encodeUUID(podcast.id), place, *failure));
            if (!record) {
                break;
            }
        }
        return keptIn(waiting, podcasts, audioFolder, QString());
    });
}

QFuture<QList<PodcastStorageService::Kept>> PodcastStorageService::loadWaiting() {
    return m_folder.run([this] { return waitingIn(m_folder.path(), true); });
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
    const QString podcasts = AppPaths::applicationSupport() + u'/' + podcastFolder;
    QStringList kept;
    for (const Kept& waiting : waitingIn(podcasts, false)) {
        for (const QString& place : AppPaths::temporaryFolders(false)) {
            const QString record = recordIn(place, waiting.podcast.id);
            if (QFileInfo::exists(record)) {
                kept.append(record);
            }
        }
        const QString audio = waiting.podcast.audioURL.toLocalFile();
        if (QFileInfo(audio).absolutePath() != podcasts) {
            kept.append(audio);
        }
    }
    return kept;
}

void PodcastStorageService::removeKeptCopy(const QUrl& audio) {
    const QString path = audio.toLocalFile();
    if (audio.isLocalFile() && AppPaths::temporaryPlaceOf(QFileInfo(path).absolutePath())) {
        QFile::remove(path);
    }
}

QStringList PodcastStorageService::waitingRecords(const QUuid& id) const {
    QStringList records;
    for (const QString& place : waitingPlaces(m_folder.path(), false)) {
        records << recordIn(place, id);
    }
    return records;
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
