#include "services/speech/TTSCacheService.h"

#include "core/Async.h"
#include "core/AtomicFile.h"
#include "core/FileCopy.h"
#include "core/FileIdentity.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "core/Mp3Frames.h"
#include "core/Sha256.h"
#include "core/Singletons.h"
#include "core/coding/Coding.h"
#include "platform/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QMap>
#include <QPromise>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <mutex>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace {

// The two files of the cache's own, beside its clips.
const QString metadataName = QStringLiteral("cache_metadata.json");
const QString statisticsName = QStringLiteral("cache_statistics.json");

// False, with `error` naming the first member that failed, unless all passed.
bool allValid(std::initializer_list<std::pair<bool, const char*>> checks, QString* error) {
    for (const auto& [valid, name] : checks) {
        if (!valid) {
            if (error) {
                *error = QStringLiteral("the value of \"%1\" is missing or not valid")
                             .arg(QString::fromLatin1(name));
            }
            return false;
        }
    }
    return true;
}

// The cache's own form of a key, the only one ever made into a file name:
// 64 lower-case hexadecimal digits (a name that climbs out of the folder,
// or names another file in it, is none).
bool isCacheKey(const QString& key) {
    return key.size() == 64 && std::all_of(key.cbegin(), key.cend(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

QString reasonFor(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The earlier cache's counters that its move added to those here, written
// beside them in one file until the earlier cache is gone: a move killed
// before then and taken up again adds only what they gained since.
const QString carriedCounters = QStringLiteral("carriedFromEarlierCache");

// A file of the cache's own (its index, its counters) as read. A link in its
// place is not followed: the next save puts the cache's own file there.
struct StoredDocument {
    enum class State { missing, link, read, unreadable, undecodable };
    State state = State::missing;
    QJsonDocument document;
    QString error; // why it could not be read or decoded
};

StoredDocument readDocument(const QString& path) {
    if (QFileInfo(path).isSymLink()) {
        return {StoredDocument::State::link, {}, {}};
    }
    const AtomicFile::Contents file = AtomicFile::read(path);
    if (file.status == AtomicFile::Contents::Status::missing) {
        return {};
    }
    if (file.status == AtomicFile::Contents::Status::unreadable) {
        return {StoredDocument::State::unreadable, {}, file.reason};
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        return {StoredDocument::State::undecodable, {}, parseError.errorString()};
    }
    return {StoredDocument::State::read, document, {}};
}

// Copies a regular file (never one reached through a link) to a new name;
// `synced` when what it copies may be deleted once the copy is in place.
std::optional<QString> copyFile(const QString& source, const QString& target, bool synced) {
    const int fd = ::open(QFile::encodeName(source).constData(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return reasonFor(errno);
    }
    QFile input;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !input.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QStringLiteral("it is not a regular file");
    }
    const FileCopy::NewFileResult copied = FileCopy::toNewFile(input, target);
    if (copied.outcome == FileCopy::NewFileResult::Outcome::exists) {
        return QStringLiteral("a file is in the way");
    }
    if (copied.outcome == FileCopy::NewFileResult::Outcome::failed) {
        return copied.reason;
    }
    if (!synced) {
        return std::nullopt;
    }
    const QByteArray name = QFile::encodeName(target);
    const int written = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int error = written < 0 || ::fsync(written) != 0 ? errno : 0;
    if (written >= 0) {
        ::close(written);
    }
    if (error != 0) {
        ::unlink(name.constData());
        return reasonFor(error);
    }
    return std::nullopt;
}

// How a file enters the cache folder.
enum class Placing {
    linkOrCopy, // a second name where both lie on one file system, else a copy
    syncedCopy, // a copy, synced before it takes its name
};

// Puts the source at `destination` whole: the new file takes its name by a
// rename, which replaces whatever is there (a link too) and never follows
// it. A name left half-way by a kill is taken again by the next one. Only a
// regular file is taken. Why on failure.
std::optional<QString> place(const QString& source, const QString& destination, Placing placing) {
    const QByteArray incoming =
        QFile::encodeName(QFileInfo(destination).absolutePath() + QStringLiteral("/.incoming.m4a"));
    ::unlink(incoming.constData());
    bool placed = placing == Placing::linkOrCopy &&
                  ::link(QFile::encodeName(source).constData(), incoming.constData()) == 0;
    if (placed && !AtomicFile::isRegularFile(QFile::decodeName(incoming))) {
        ::unlink(incoming.constData());
        placed = false;
    }
    if (!placed) {
        if (const auto error =
                copyFile(source, QFile::decodeName(incoming), placing == Placing::syncedCopy)) {
            return error;
        }
    }
    ::chmod(incoming.constData(), 0600);
    if (::rename(incoming.constData(), QFile::encodeName(destination).constData()) != 0) {
        const QString error = reasonFor(errno);
        ::unlink(incoming.constData());
        return error;
    }
    return std::nullopt;
}

// An entry as it stands in the pretty-printed index: the object indented one
// level, as QJsonDocument writes the members of an array.
QByteArray indexText(const TTSCacheEntry& entry) {
    const QByteArray object = QJsonDocument(entry.toJson()).toJson(QJsonDocument::Indented);
    QByteArray text;
    text.reserve(object.size() + 256);
    for (const QByteArray& line : object.trimmed().split('\n')) {
        if (!text.isEmpty()) {
            text += '\n';
        }
        text += "    " + line;
    }
    return text;
}

} // namespace

QJsonObject TTSCacheEntry::toJson() const {
    return {
        {"key", key},
        {"text", text},
        {"voice", voice},
        {"speed", speed},
        {"createdAt", Coding::encodeISO8601(createdAt)},
        {"lastAccessedAt", Coding::encodeISO8601(lastAccessedAt)},
        {"fileSize", fileSize},
        {"audioFileURL", audioFileURL.toString(QUrl::FullyEncoded)},
    };
}

std::optional<TTSCacheEntry> TTSCacheEntry::fromJson(const QJsonObject& object, QString* error) {
    const auto key = Coding::string(object.value(QStringLiteral("key")));
    const auto text = Coding::string(object.value(QStringLiteral("text")));
    const auto voice = Coding::string(object.value(QStringLiteral("voice")));
    const auto speed = Coding::number(object.value(QStringLiteral("speed")));
    const auto createdAt = Coding::decodeISO8601(object.value("createdAt"));
    const auto lastAccessedAt = Coding::decodeISO8601(object.value("lastAccessedAt"));
    const auto fileSize = Coding::integer(object.value(QStringLiteral("fileSize")));
    const QUrl audioFileURL(
        Coding::string(object.value(QStringLiteral("audioFileURL"))).value_or(QString()),
        QUrl::StrictMode);
    if (!allValid({{key.has_value() && isCacheKey(*key), "key"},
                   {text.has_value(), "text"},
                   {voice.has_value(), "voice"},
                   {speed.has_value(), "speed"},
                   {createdAt.has_value(), "createdAt"},
                   {lastAccessedAt.has_value(), "lastAccessedAt"},
                   {fileSize.has_value(), "fileSize"},
                   {audioFileURL.isLocalFile(), "audioFileURL"}},
                  error)) {
        return std::nullopt;
    }
    return TTSCacheEntry{*key,       *text,           *voice,    *speed,
                         *createdAt, *lastAccessedAt, *fileSize, audioFileURL};
}

QJsonObject TTSCacheStatistics::toJson() const {
    return {
        {"totalHits", totalHits},
        {"totalMisses", totalMisses},
        {"totalSize", totalSize},
        {"entryCount", entryCount},
    };
}

std::optional<TTSCacheStatistics> TTSCacheStatistics::fromJson(const QJsonObject& object,
                                                               QString* error) {
    const auto hits = Coding::integer(object.value(QStringLiteral("totalHits")));
    const auto misses = Coding::integer(object.value(QStringLiteral("totalMisses")));
    const auto size = Coding::integer(object.value(QStringLiteral("totalSize")));
    const auto count = Coding::integer(object.value(QStringLiteral("entryCount")));
    if (!allValid({{hits.has_value(), "totalHits"},
                   {misses.has_value(), "totalMisses"},
                   {size.has_value(), "totalSize"},
                   {count.has_value(), "entryCount"}},
                  error)) {
        return std::nullopt;
    }
    return TTSCacheStatistics{*hits, *misses, *size, *count};
}

// An index as read from one cache folder: its entries whose clip lies in
// that folder, each pointed there whatever folder its stored path named (a
// home restored or renamed elsewhere).
struct FolderIndex {
    enum class State { missing, link, read, unreadable, undecodable };
    State state = State::missing;
    QString error; // why it could not be read or decoded
    QList<TTSCacheEntry> entries;
    bool badEntries = false; // some entries did not decode, each logged
    bool repointed = false;  // some entries named their clip elsewhere
};

// The state of one cache folder, shared by every instance over it. Touched
// only from the cache queue, one operation at a time.
class TTSCacheStore {
public:
    // `earlierDirectory`: where an older Lectoria kept this cache.
    TTSCacheStore(const QString& directory, const QString& earlierDirectory)
        : m_home(directory)
        , m_earlierDirectory(earlierDirectory)
        , m_directory(directory) {}

    // The folder the cache belongs in; this session may use the earlier one
    // instead (see adoptEarlierFolder).
    const QString& directory() const { return m_home; }

    // Instances over one folder share one store while any of them lives.
    static std::shared_ptr<TTSCacheStore> forDirectory(const QString& directory,
                                                       const QString& earlierDirectory) {
        static std::mutex mutex;
        static QHash<QString, std::weak_ptr<TTSCacheStore>> stores;
        std::lock_guard lock(mutex);
        std::shared_ptr<TTSCacheStore> store = stores.value(directory).lock();
        if (!store) {
            store = std::make_shared<TTSCacheStore>(directory, earlierDirectory);
            stores.insert(directory, store);
        }
        return store;
    }

    void startUp(const QDateTime& now) {
        ensureLoaded();
        evictOldEntries(now);
    }

    // What a look-up changed in memory and leaves to be written.
    struct Unsaved {
        bool index = false;
        bool statistics = false;
    };

    // Changes only memory (and drops a stale entry's clip): what it leaves
    // to be saved is written after the answer is handed over (save()).
    std::optional<QUrl> lookup(const QString& text, const QString& voice, double speed,
                               const QDateTime& now, Unsaved* unsaved) {
        ensureLoaded();
        const QString key = TTSCacheService::generateCacheKey(text, voice, speed);
        unsaved->statistics = true;
        const auto found = m_index.constFind(key);
        if (found == m_index.cend()) {
            return alsoHere(key, now);
        }
        // A clip's name that became a link is not the cache's to serve.
        if (isExpired(*found, now) ||
            !AtomicFile::isRegularFile(found->audioFileURL.toLocalFile())) {
            removeEntry(key);
            return alsoHere(key, now);
        }
        TTSCacheEntry refreshed = *found;
        refreshed.lastAccessedAt = now;
        put(refreshed);
        ++m_hits;
        unsaved->index = true;
        return refreshed.audioFileURL;
    }

    void save(const Unsaved& unsaved) {
        if (unsaved.index) {
            saveMetadata();
        }
        if (unsaved.statistics) {
            saveStatistics();
        }
    }

    std::optional<QUrl> store(const QUrl& url, const QString& text, const QString& voice,
                              double speed, const QDateTime& now, qint64 maxBytes) {
        ensureLoaded();
        const QString key = TTSCacheService::generateCacheKey(text, voice, speed);
        const QFileInfo source(url.toLocalFile());
        if (!url.isLocalFile() || !source.exists() || m_folderRefused) {
            return std::nullopt;
        }
        // One that cannot play would be served for every read of its text.
        if (!Mp3Frames::fileHoldsAudio(source.filePath())) {
            Log::warning(Log::Area::speech,
                         QStringLiteral("⚠️ Not cached: the answer holds no audio"));
            return std::nullopt;
        }
        const qint64 size = source.size();
        const QString destination = clipPath(m_directory, key);
        // A file stored under its own key is already where it belongs.
        const bool inPlace = AtomicFile::isRegularFile(destination) &&
                             FileIdentity::same(source.filePath(), destination);

        if (totalSize() + size > maxBytes) {
            evictLeastRecentlyUsed(size, maxBytes, inPlace ? key : QString());
        }
        if (!inPlace) {
            if (const auto error = place(source.filePath(), destination, Placing::linkOrCopy)) {
                Log::info(Log::Area::speech, QStringLiteral("Error caching audio file: ") + *error);
                return std::nullopt;
            }
        }
        put(TTSCacheEntry{key, text, voice, speed, now, now, size,
                          QUrl::fromLocalFile(destination)});
        saveMetadata();
        saveStatistics();
        return QUrl::fromLocalFile(destination);
    }

    void forget(const QUrl& file) {
        ensureLoaded();
        const QString key = QFileInfo(file.toLocalFile()).completeBaseName();
        const auto holds = [&file, &key](const QMap<QString, TTSCacheEntry>& index) {
            return file.isLocalFile() &&
                   index.value(key).audioFileURL.toLocalFile() == file.toLocalFile();
        };
        const bool own = holds(m_index);
        if (!own && !holds(m_alsoHere)) {
            return;
        }
        Log::info(Log::Area::speech,
                  QStringLiteral("🗑️ Dropped a cached clip that could not be played"));
        if (!own) {
            // That folder is only read this session: the clip is just not served.
            m_alsoHere.remove(key);
            return;
        }
        removeEntry(key);
        saveMetadata();
        saveStatistics();
    }

    void evictOldEntries(const QDateTime& now) {
        ensureLoaded();
        QStringList expired;
        for (const TTSCacheEntry& entry : std::as_const(m_index)) {
            if (isExpired(entry, now)) {
                expired.append(entry.key);
            }
        }
        if (expired.isEmpty()) {
            return;
        }
        for (const QString& key : std::as_const(expired)) {
            removeEntry(key);
        }
        saveMetadata();
        saveStatistics();
    }

    TTSCacheStatistics statistics() {
        ensureLoaded();
        return {m_hits, m_misses, totalSize(), m_index.size()};
    }

private:
    static QString clipPath(const QString& folder, const QString& key) {
        return folder + u'/' + key + QStringLiteral(".m4a");
    }
    static QString metadataPath(const QString& folder) { return folder + u'/' + metadataName; }
    static QString statisticsPath(const QString& folder) { return folder + u'/' + statisticsName; }

    static bool isExpired(const TTSCacheEntry& entry, const QDateTime& now) {
        return now > entry.createdAt.addSecs(TTSCacheService::cacheTTLSeconds);
    }

    // While the earlier cache could not be moved here, what the cache folder
    // already held serves the session too, as it is: it is only read.
    std::optional<QUrl> alsoHere(const QString& key, const QDateTime& now) {
        const auto found = m_alsoHere.constFind(key);
        if (found == m_alsoHere.cend() || isExpired(*found, now) ||
            !AtomicFile::isRegularFile(found->audioFileURL.toLocalFile())) {
            ++m_misses;
            return std::nullopt;
        }
        ++m_hits;
        return found->audioFileURL;
    }

    // The size and count always come from the index, so they cannot drift
    // from what is on disk.
    qint64 totalSize() const {
        qint64 sum = 0;
        for (const TTSCacheEntry& entry : m_index) {
            sum += entry.fileSize;
        }
        return sum;
    }

    // Whether the entry's audio file is the cache's own: directly in the
    // folder and named by its key. Nothing else is ever deleted.
    bool ownsFile(const TTSCacheEntry& entry) const {
        const QFileInfo file(entry.audioFileURL.toLocalFile());
        return file.fileName() == entry.key + QStringLiteral(".m4a") &&
               FileIdentity::same(file.absolutePath(), m_directory) && !file.isSymLink();
    }

    void removeEntry(const QString& key) {
        const auto found = m_index.constFind(key);
        if (found == m_index.cend()) {
            return;
        }
        if (ownsFile(*found)) {
            QFile::remove(found->audioFileURL.toLocalFile());
        }
        m_encoded.remove(key);
        m_index.erase(found);
    }

    // Every entry that enters the index goes through here: its text for the
    // index file is made once, not at every save, so that a save costs what
    // writing the file costs however large the index has grown.
    void put(const TTSCacheEntry& entry) {
        m_index.insert(entry.key, entry);
        m_encoded.insert(entry.key, indexText(entry));
    }

    // Removes the least recently used entries until the new file fits and at
    // least its size has been freed. `keep` is never removed.
    void evictLeastRecentlyUsed(qint64 bytesNeeded, qint64 maxBytes, const QString& keep) {
        QList<TTSCacheEntry> entries = m_index.values();
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.lastAccessedAt < b.lastAccessedAt;
        });
        qint64 total = totalSize();
        qint64 freed = 0;
        bool removed = false;
        for (const TTSCacheEntry& entry : std::as_const(entries)) {
            if (freed >= bytesNeeded && total + bytesNeeded <= maxBytes) {
                break;
            }
            if (entry.key == keep) {
                continue;
            }
            removeEntry(entry.key);
            total -= entry.fileSize;
            freed += entry.fileSize;
            removed = true;
        }
        if (removed) {
            saveMetadata();
            saveStatistics();
        }
    }

    void ensureLoaded() {
        if (m_loaded) {
            return;
        }
        m_loaded = true;
        m_directory = adoptEarlierFolder();
        // A folder that cannot be written (the user made it read-only) is left
        // as it is: what it holds is still found, and nothing is stored.
        if (const auto refusal =
                AtomicFile::makeFolder(m_directory, AtomicFile::Access::ownerOnly)) {
            Log::warning(Log::Area::speech,
                         QStringLiteral("⚠️ Left ") + m_directory +
                             QStringLiteral(" as it is (") + *refusal +
                             QStringLiteral("): the cache works in memory for this session"));
            m_folderRefused = true;
            m_indexInMemory = true;
            m_statisticsInMemory = true;
        }
        loadMetadata();
        loadStatistics();
        // The counters as they now are, without what the move noted beside them.
        if (m_movedByCopy) {
            saveStatistics();
        }
    }

    // An older Lectoria's cache comes here once: renamed whole where it can
    // be, else clip by clip into the cache here (merged with one that is
    // there), and then its own files go. Whatever fails leaves it where it
    // was, whole, and this session uses it there, with what the cache here
    // holds. A folder of that name without an index of ours is someone
    // else's, and stays; one that is the cache folder itself, by another path,
    // is not moved at all. Yields the folder the session uses.
    QString adoptEarlierFolder() {
        if (!holdsEarlierIndex()) {
            return m_home;
        }
        if (FileIdentity::same(m_earlierDirectory, m_home)) {
            Log::info(Log::Area::speech, QStringLiteral("ℹ️ The speech cache in ") + m_home +
                                             QStringLiteral(" is the one in ") +
                                             m_earlierDirectory +
                                             QStringLiteral(": nothing to move"));
            return m_home;
        }
        const FolderIndex earlier = readIndex(m_earlierDirectory);
        const FolderIndex here = readIndex(m_home);
        std::optional<QString> failure = AtomicFile::makeFolder(QFileInfo(m_home).absolutePath());
        if (!failure && !(holdsOnlyTheCache(earlier) &&
                          ::rename(QFile::encodeName(m_earlierDirectory).constData(),
                                   QFile::encodeName(m_home).constData()) == 0)) {
            failure = copyEarlierFolder(earlier, here);
            m_movedByCopy = !failure;
        }
        if (failure) {
            Log::warning(Log::Area::speech,
                         QStringLiteral("⚠️ Could not move the speech cache from ") +
                             m_earlierDirectory + QStringLiteral(" to ") + m_home +
                             QStringLiteral(" (") + *failure +
                             QStringLiteral("): it stays there for this session"));
            for (const TTSCacheEntry& entry : here.entries) {
                m_alsoHere.insert(entry.key, entry);
            }
            return m_earlierDirectory;
        }
        Log::info(Log::Area::speech, QStringLiteral("ℹ️ Moved the speech cache from ") +
                                         m_earlierDirectory + QStringLiteral(" to ") + m_home);
        return m_home;
    }

    // A folder (not a link to one) whose index (not a link either) is an
    // array of cache entries.
    bool holdsEarlierIndex() const {
        struct stat info {};
        if (m_earlierDirectory.isEmpty() ||
            ::lstat(QFile::encodeName(m_earlierDirectory).constData(), &info) != 0 ||
            !S_ISDIR(info.st_mode)) {
            return false;
        }
        const StoredDocument index = readDocument(metadataPath(m_earlierDirectory));
        const QJsonArray entries = index.document.array();
        return index.state == StoredDocument::State::read && index.document.isArray() &&
               (entries.isEmpty() ||
                std::any_of(entries.begin(), entries.end(), [](const QJsonValue& entry) {
                    return TTSCacheEntry::fromJson(entry.toObject(), nullptr).has_value();
                }));
    }

    // Whether the folder holds nothing but the cache: its two files and the
    // clips its index names, none of them a link. Anything else (the user's)
    // stays where it is.
    bool holdsOnlyTheCache(const FolderIndex& index) const {
        if (index.badEntries) {
            return false;
        }
        QSet<QString> names{metadataName, statisticsName};
        for (const TTSCacheEntry& entry : index.entries) {
            names.insert(entry.key + QStringLiteral(".m4a"));
        }
        const QStringList present =
            QDir(m_earlierDirectory)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        return std::all_of(present.cbegin(), present.cend(), [this, &names](const QString& name) {
            return names.contains(name) &&
                   AtomicFile::isRegularFile(m_earlierDirectory + u'/' + name);
        });
    }

    // Copies the earlier cache's clips into the cache here, keeping of a key
    // both hold the newer entry, and saves the index here, then the counters
    // of both; only then do the earlier cache's own files go, its index last,
    // so that a kill on the way leaves a move the next start takes up again.
    // On failure, nothing of it is left here and the earlier cache is as it
    // was; yields why.
    std::optional<QString> copyEarlierFolder(const FolderIndex& earlier, const FolderIndex& here) {
        if (const auto refusal = AtomicFile::makeFolder(m_home, AtomicFile::Access::ownerOnly)) {
            return refusal;
        }
        if (here.state == FolderIndex::State::unreadable) {
            return QStringLiteral("the index there cannot be read: ") + here.error;
        }
        // Its damaged entries are kept aside before the merged index replaces it.
        if ((here.state == FolderIndex::State::undecodable || here.badEntries) &&
            !AtomicFile::keepDamaged(metadataPath(m_home))) {
            return QStringLiteral("the damaged index there could not be kept aside");
        }
        QMap<QString, TTSCacheEntry> merged;
        for (const TTSCacheEntry& entry : here.entries) {
            merged.insert(entry.key, entry);
        }
        QStringList made; // clips this copy added here
        std::optional<QString> failure;
        for (TTSCacheEntry entry : earlier.entries) {
            const auto kept = merged.constFind(entry.key);
            if (kept != merged.cend() && kept->createdAt >= entry.createdAt) {
                continue;
            }
            const QString destination = clipPath(m_home, entry.key);
            const bool added = !AtomicFile::isRegularFile(destination);
            if (const auto reason =
                    place(entry.audioFileURL.toLocalFile(), destination, Placing::syncedCopy)) {
                failure = QStringLiteral("could not copy ") + entry.audioFileURL.toLocalFile() +
                          QStringLiteral(": ") + *reason;
                break;
            }
            if (added) {
                made.append(destination);
            }
            entry.audioFileURL = QUrl::fromLocalFile(destination);
            merged.insert(entry.key, entry);
        }
        if (!failure) {
            QJsonArray array;
            for (const TTSCacheEntry& entry : std::as_const(merged)) {
                array.append(entry.toJson());
            }
            failure = writeWhole(metadataPath(m_home),
                                 QJsonDocument(array).toJson(QJsonDocument::Indented));
        }
        if (failure) {
            for (const QString& path : std::as_const(made)) {
                QFile::remove(path);
            }
            return failure;
        }
        carryCounters();
        for (const TTSCacheEntry& entry : earlier.entries) {
            QFile::remove(entry.audioFileURL.toLocalFile());
        }
        if (AtomicFile::isRegularFile(statisticsPath(m_earlierDirectory))) {
            QFile::remove(statisticsPath(m_earlierDirectory));
        }
        // What of its index could not be read stays, kept aside.
        if (earlier.badEntries) {
            AtomicFile::keepDamaged(metadataPath(m_earlierDirectory));
        }
        QFile::remove(metadataPath(m_earlierDirectory));
        // Only when nothing else is left in it.
        ::rmdir(QFile::encodeName(m_earlierDirectory).constData());
        return std::nullopt;
    }

    // Adds the earlier cache's hits and misses to those here, once: what an
    // earlier try of this move carried (noted beside the counters, in the
    // same file) is not added again. Damaged counters here are left for the
    // load to keep aside.
    void carryCounters() const {
        const StoredDocument hereFile = readDocument(statisticsPath(m_home));
        std::optional<TTSCacheStatistics> counters;
        TTSCacheStatistics carried;
        if (hereFile.state == StoredDocument::State::read) {
            counters = TTSCacheStatistics::fromJson(hereFile.document.object(), nullptr);
            const QJsonObject noted = hereFile.document.object().value(carriedCounters).toObject();
            carried.totalHits = Coding::integer(noted.value("totalHits")).value_or(0);
            carried.totalMisses = Coding::integer(noted.value("totalMisses")).value_or(0);
        } else if (hereFile.state == StoredDocument::State::missing ||
                   hereFile.state == StoredDocument::State::link) {
            counters = TTSCacheStatistics{};
        }
        if (!counters) {
            return;
        }
        const StoredDocument earlierFile = readDocument(statisticsPath(m_earlierDirectory));
        const TTSCacheStatistics before =
            earlierFile.state == StoredDocument::State::read
                ? TTSCacheStatistics::fromJson(earlierFile.document.object(), nullptr)
                      .value_or(TTSCacheStatistics{})
                : TTSCacheStatistics{};
        counters->totalHits += std::max<qint64>(before.totalHits - carried.totalHits, 0);
        counters->totalMisses += std::max<qint64>(before.totalMisses - carried.totalMisses, 0);
        QJsonObject document = counters->toJson();
        document.insert(carriedCounters, QJsonObject{{"totalHits", before.totalHits},
                                                     {"totalMisses", before.totalMisses}});
        if (const auto error = writeWhole(
                statisticsPath(m_home), QJsonDocument(document).toJson(QJsonDocument::Indented))) {
            Log::info(Log::Area::speech,
                      QStringLiteral("Error saving cache statistics: ") + *error);
        }
    }

    // A damaged index or statistics file is kept aside before a save replaces
    // it. One that cannot be read, or kept aside, is never replaced: this
    // session works from memory, and the clips it may name stay.
    static void setAside(const QString& path, bool unreadable, bool* inMemory) {
        if (!unreadable) {
            if (const auto copy = AtomicFile::keepDamaged(path)) {
                Log::warning(Log::Area::speech,
                             QStringLiteral("⚠️ Kept the unreadable file as ") + *copy);
                return;
            }
            Log::error(Log::Area::speech,
                       QStringLiteral("❌ Could not keep a copy of the unreadable file ") + path);
        }
        *inMemory = true;
        Log::warning(Log::Area::speech,
                     QStringLiteral("⚠️ Left ") + path +
                         QStringLiteral(" as it is: the cache works in memory for this session"));
    }

    static void sayLinkIsReplaced(const QString& path) {
        Log::warning(Log::Area::speech,
                     QStringLiteral("⚠️ ") + path +
                         QStringLiteral(" is a link: it is not followed, and the cache's next "
                                        "save takes its place"));
    }

    // The folder's index: one bad entry costs that entry, not the index. An
    // entry keeps its clip by the clip's name (its key) in this folder, not
    // by the folder its path names; one without its clip here is dropped, and
    // the file it names left alone.
    static FolderIndex readIndex(const QString& folder) {
        FolderIndex index;
        const StoredDocument stored = readDocument(metadataPath(folder));
        index.error = stored.error;
        switch (stored.state) {
        case StoredDocument::State::missing:
            return index;
        case StoredDocument::State::link:
            index.state = FolderIndex::State::link;
            return index;
        case StoredDocument::State::unreadable:
            index.state = FolderIndex::State::unreadable;
            return index;
        case StoredDocument::State::undecodable:
            index.state = FolderIndex::State::undecodable;
            return index;
        case StoredDocument::State::read:
            break;
        }
        if (!stored.document.isArray()) {
            index.state = FolderIndex::State::undecodable;
            index.error = QStringLiteral("the index is not a JSON array");
            return index;
        }
        index.state = FolderIndex::State::read;
        for (const QJsonValue& value : stored.document.array()) {
            QString error;
            auto entry = TTSCacheEntry::fromJson(value.toObject(), &error);
            if (!entry) {
                Log::info(Log::Area::speech,
                          QStringLiteral("Error loading cache metadata: ") + error);
                index.badEntries = true;
                continue;
            }
            const QString named = entry->audioFileURL.toLocalFile();
            const QString clip = clipPath(folder, entry->key);
            if (QFileInfo(named).fileName() != QFileInfo(clip).fileName() ||
                // A link to a file is not the cache's to take.
                !AtomicFile::isRegularFile(clip)) {
                if (QFileInfo(named).absolutePath() != folder) {
                    // Never the cache's: dropped, and its file left alone.
                    Log::warning(
                        Log::Area::speech,
                        QStringLiteral("⚠️ Dropped a cache entry whose file is not in the "
                                       "cache folder"));
                }
                continue;
            }
            if (named != clip) {
                entry->audioFileURL = QUrl::fromLocalFile(clip);
                index.repointed = true;
            }
            index.entries.append(*entry);
        }
        return index;
    }

    void loadMetadata() {
        const FolderIndex index = readIndex(m_directory);
        if (index.state == FolderIndex::State::link) {
            sayLinkIsReplaced(metadataPath(m_directory));
            return;
        }
        if (index.state == FolderIndex::State::unreadable ||
            index.state == FolderIndex::State::undecodable) {
            Log::info(Log::Area::speech,
                      QStringLiteral("Error loading cache metadata: ") + index.error);
            setAside(metadataPath(m_directory), index.state == FolderIndex::State::unreadable,
                     &m_indexInMemory);
            return;
        }
        for (const TTSCacheEntry& entry : index.entries) {
            put(entry);
        }
        if (index.badEntries) {
            setAside(metadataPath(m_directory), false, &m_indexInMemory);
        }
        if (index.repointed) {
            saveMetadata();
        }
    }

    // Only the hit and miss counters come from the file: size and count
    // belong to the index.
    void loadStatistics() {
        const StoredDocument stored = readDocument(statisticsPath(m_directory));
        QString error = stored.error;
        std::optional<TTSCacheStatistics> counters;
        switch (stored.state) {
        case StoredDocument::State::missing:
            return;
        case StoredDocument::State::link:
            sayLinkIsReplaced(statisticsPath(m_directory));
            return;
        case StoredDocument::State::read:
            counters = TTSCacheStatistics::fromJson(stored.document.object(), &error);
            break;
        case StoredDocument::State::unreadable:
        case StoredDocument::State::undecodable:
            break;
        }
        if (!counters) {
            Log::info(Log::Area::speech,
                      QStringLiteral("Error loading cache statistics: ") + error);
            setAside(statisticsPath(m_directory), stored.state == StoredDocument::State::unreadable,
                     &m_statisticsInMemory);
            return;
        }
        m_hits = counters->totalHits;
        m_misses = counters->totalMisses;
    }

    // Written whole through a temporary file and a rename: a crash or a full
    // disk leaves the old file or the new one, never half of one. A link in
    // its place is replaced, never written through. The index holds the
    // user's text: the owner's alone. Why on failure.
    static std::optional<QString> writeWhole(const QString& path, const QByteArray& bytes) {
        if (QFileInfo(path).isSymLink()) {
            ::unlink(QFile::encodeName(path).constData());
        }
        return AtomicFile::write(path, bytes, AtomicFile::Access::ownerOnly);
    }

    // The same bytes as QJsonDocument's indented form of the entries, built
    // from each entry's text.
    void saveMetadata() {
        if (m_indexInMemory) {
            return;
        }
        qsizetype size = 4;
        for (const QByteArray& text : std::as_const(m_encoded)) {
            size += text.size() + 2;
        }
        QByteArray document;
        document.reserve(size);
        document += "[\n";
        for (auto it = m_index.cbegin(); it != m_index.cend(); ++it) {
            if (it != m_index.cbegin()) {
                document += ",\n";
            }
            document += m_encoded.value(it.key());
        }
        document += m_index.isEmpty() ? "]\n" : "\n]\n";
        if (const auto error = writeWhole(metadataPath(m_directory), document)) {
            Log::info(Log::Area::speech, QStringLiteral("Error saving cache metadata: ") + *error);
        }
    }

    void saveStatistics() {
        if (m_statisticsInMemory) {
            return;
        }
        if (const auto error =
                writeWhole(statisticsPath(m_directory),
                           QJsonDocument(statistics().toJson()).toJson(QJsonDocument::Indented))) {
            Log::info(Log::Area::speech,
                      QStringLiteral("Error saving cache statistics: ") + *error);
        }
    }

    const QString m_home;
    const QString m_earlierDirectory;
    // The folder this session uses: m_home, or the earlier one when it could
    // not be moved.
    QString m_directory;
    QMap<QString, TTSCacheEntry> m_index; // ordered by key, so eviction ties are stable
    QHash<QString, QByteArray> m_encoded; // each entry's text in the index file
    // What the cache folder holds while the earlier one could not be moved
    // there: served, never changed.
    QMap<QString, TTSCacheEntry> m_alsoHere;
    qint64 m_hits = 0;
    qint64 m_misses = 0;
    bool m_loaded = false;
    bool m_movedByCopy = false;
    // The file on disk is left as it is: it could not be read, or kept aside,
    // or the folder cannot be written.
    bool m_indexInMemory = false;
    bool m_statisticsInMemory = false;
    bool m_folderRefused = false;
};

namespace {

QString cacheFolder() {
    return AppPaths::cache() + QStringLiteral("/TTSCache");
}

// Where Lectoria kept the cache before it moved under the cache folder.
QString earlierCacheFolder() {
    return AppPaths::applicationSupport() + QStringLiteral("/TTSCache");
}

// One background thread for all cache work: operations run in the order they
// were asked for and never overlap.
class CacheQueue {
public:
    CacheQueue() { m_pool.setMaxThreadCount(1); }
    ~CacheQueue() { m_pool.waitForDone(); }

    // Runs `work` on the queue, which hands its result to answer() as soon as
    // it has it (the future gets it on the GUI thread), and may go on with
    // what nobody waits for (saves).
    template <typename T>
    static QFuture<T> runAnswering(std::function<void(const std::function<void(const T&)>&)> work) {
        auto promise = std::make_shared<QPromise<T>>();
        promise->start();
        QFuture<T> future = promise->future();
        Singletons::get<CacheQueue>().m_pool.start([promise, work] {
            work([promise](const T& result) {
                MainThread::post([promise, result] {
                    promise->addResult(result);
                    promise->finish();
                });
            });
        });
        return future;
    }

    // Runs `work` on the queue; its result reaches the future on the GUI thread.
    template <typename T> static QFuture<T> run(std::function<T()> work) {
        if constexpr (!std::is_void_v<T>) {
            return runAnswering<T>(
                [work](const std::function<void(const T&)>& answer) { answer(work()); });
        } else {
            auto promise = std::make_shared<QPromise<void>>();
            promise->start();
            QFuture<void> future = promise->future();
            Singletons::get<CacheQueue>().m_pool.start([promise, work] {
                work();
                MainThread::post([promise] { promise->finish(); });
            });
            return future;
        }
    }

private:
    QThreadPool m_pool;
};

} // namespace

TTSCacheService::TTSCacheService(Clock& clock, qint64 maxCacheSizeBytes)
    : m_store(TTSCacheStore::forDirectory(cacheFolder(), earlierCacheFolder()))
    , m_clock(&clock)
    , m_maxCacheSizeBytes(maxCacheSizeBytes) {
    CacheQueue::run<void>([store = m_store, clock = m_clock] { store->startUp(clock->now()); });
}

TTSCacheService::~TTSCacheService() = default;

QFuture<std::optional<QUrl>> TTSCacheService::getCachedAudio(const QString& text,
                                                             const QString& voice, double speed) {
    // The answer goes out before the index and counters are written: a read
    // found here waits for no disk.
    return CacheQueue::runAnswering<std::optional<QUrl>>(
        [store = m_store, clock = m_clock, text, voice,
         speed](const std::function<void(const std::optional<QUrl>&)>& answer) {
            TTSCacheStore::Unsaved unsaved;
            answer(store->lookup(text, voice, speed, clock->now(), &unsaved));
            store->save(unsaved);
        });
}

QFuture<std::optional<QUrl>> TTSCacheService::cacheAudio(const QUrl& url, const QString& text,
                                                         const QString& voice, double speed) {
    return CacheQueue::run<std::optional<QUrl>>(
        [store = m_store, clock = m_clock, max = m_maxCacheSizeBytes, url, text, voice, speed] {
            return store->store(url, text, voice, speed, clock->now(), max);
        });
}

QFuture<void> TTSCacheService::forgetAudio(const QUrl& file) {
    const QString folder = cacheFolder();
    const QString earlier = earlierCacheFolder();
    // Either may be the session's cache (the earlier one when it could not
    // be moved); the store knows its own clips.
    const QString parent = QFileInfo(file.toLocalFile()).absolutePath();
    if (!file.isLocalFile() || (parent != folder && parent != earlier)) {
        return readyFuture();
    }
    return CacheQueue::run<void>(
        [store = TTSCacheStore::forDirectory(folder, earlier), file] { store->forget(file); });
}

QFuture<void> TTSCacheService::evictOldEntries() {
    return CacheQueue::run<void>(
        [store = m_store, clock = m_clock] { store->evictOldEntries(clock->now()); });
}

QFuture<TTSCacheStatistics> TTSCacheService::getCacheStatistics() {
    return CacheQueue::run<TTSCacheStatistics>([store = m_store] { return store->statistics(); });
}

QString TTSCacheService::cacheDirectory() const {
    return m_store->directory();
}

QString TTSCacheService::generateCacheKey(const QString& text, const QString& voice, double speed) {
    const QString joined = text + u'|' + voice + u'|' + speedText(speed);
    return Sha256::hex(joined.toUtf8());
}

QString TTSCacheService::speedText(double speed) {
    QString text = QString::number(speed, 'g', QLocale::FloatingPointShortest);
    const bool plainInteger =
        std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isDigit() || c == u'-'; });
    if (plainInteger) {
        text += QStringLiteral(".0");
    }
    return text;
}

QList<AtomicFile::Store> TTSCacheService::stores() {
    QList<AtomicFile::Store> stores;
    for (const QString& folder : {cacheFolder(), earlierCacheFolder()}) {
        stores.append({folder, {metadataName, statisticsName}});
    }
    return stores;
}
