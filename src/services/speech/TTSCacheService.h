#pragma once

#include "core/AtomicFile.h"
#include "core/Clock.h"

#include <QDateTime>
#include <QFuture>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

// One cached recording. Replaced whole, never changed in place.
struct TTSCacheEntry {
    QString key;
    QString text;
    QString voice;
    double speed = 1.0;
    QDateTime createdAt;
    QDateTime lastAccessedAt;
    qint64 fileSize = 0;
    QUrl audioFileURL;

    // Dates as ISO-8601 in UTC with whole seconds.
    QJsonObject toJson() const;
    // Every member is required; `error` tells which one was wrong.
    static std::optional<TTSCacheEntry> fromJson(const QJsonObject& object, QString* error);

    friend bool operator==(const TTSCacheEntry&, const TTSCacheEntry&) = default;
};

struct TTSCacheStatistics {
    qint64 totalHits = 0;
    qint64 totalMisses = 0;
    qint64 totalSize = 0;
    qint64 entryCount = 0;

    QJsonObject toJson() const;
    static std::optional<TTSCacheStatistics> fromJson(const QJsonObject& object, QString* error);

    friend bool operator==(const TTSCacheStatistics&, const TTSCacheStatistics&) = default;
};

class TTSCacheStore;

// Generated speech on disk, addressed by text, voice and speed, in the folder
// "TTSCache" of Lectoria's cache folder (AppPaths::cache()) with the index
// "cache_metadata.json" and the counters "cache_statistics.json". An older
// Lectoria's "TTSCache" in the Application Support folder is moved there
// when the index is first loaded: renamed, or copied clip by clip (another
// file system, a cache there already, files of the user's beside it) and
// merged, its hits and misses counted once even when a kill stops the move
// half-way. One that is the cache folder itself, reached by another path (a
// link, a bind mount), is not moved. When the move cannot be finished the
// earlier cache stays where it was, whole, and serves the session, with
// what the cache folder already holds. An entry keeps its clip by the
// clip's name in the folder, whatever folder the index names (a home
// restored or renamed). The cache deletes only clips its index names.
//
// The folder itself may be a link; nothing in it is read, written or
// deleted through one: a clip's name that is a link is not served and is
// replaced by the next store of its key, an index or counters file that is
// a link is not read and is replaced by the next save. A key is made into a
// file name only in the cache's own form (64 lower-case hexadecimal
// digits); an index entry with any other is set aside with the index.
//
// Instances over the same folder share one index, loaded once, so that none
// loses another's entries. All file work runs one operation at a time on a
// background thread; the futures complete on the GUI thread and never fail.
//
// A damaged index or statistics file is kept aside before a save replaces it.
// One that cannot be read (not a regular file, no permission), or not kept
// aside, is never replaced: the cache works in memory for the session and
// takes no clip in its folder for a stray.
class TTSCacheService {
public:
    static constexpr qint64 defaultMaxCacheSizeBytes = 524'288'000; // 500 MiB
    static constexpr qint64 cacheTTLSeconds = 2'592'000;            // 30 days

    // Loads the index (once per folder) and sweeps out expired entries in the
    // background; every operation runs after that. The size limit can be
    // lowered for tests.
    explicit TTSCacheService(Clock& clock = Clock::system(),
                             qint64 maxCacheSizeBytes = defaultMaxCacheSizeBytes);
    ~TTSCacheService();
    TTSCacheService(const TTSCacheService&) = delete;
    TTSCacheService& operator=(const TTSCacheService&) = delete;

    // The cached file, owned by the cache, or none: handed over before the
    // index and counters it changed are written, so that a read found here
    // waits for no disk.
    QFuture<std::optional<QUrl>> getCachedAudio(const QString& text, const QString& voice,
                                                double speed);
    // Copies the file into the cache and yields the cache's copy, when it
    // holds audio (Mp3Frames::fileHoldsAudio): an answer that cannot play
    // would be served for every read of its text. Failures are logged and
    // absorbed (the result is then none).
    QFuture<std::optional<QUrl>> cacheAudio(const QUrl& url, const QString& text,
                                            const QString& voice, double speed);
    // Removes the entry whose file this is, when it is one of the cache's:
    // the file itself cannot be played, and the next read of its text asks
    // the service again.
    static QFuture<void> forgetAudio(const QUrl& file);
    // Removes every entry older than the age limit.
    QFuture<void> evictOldEntries();
    QFuture<TTSCacheStatistics> getCacheStatistics();

    QString cacheDirectory() const;
    // The files the cache saves whole, in the folders it may keep them in
    // (its own and an older Lectoria's, until that is moved), for the start
    // to clear what saves cut short left of them.
    static QList<AtomicFile::Store> stores();

    // SHA-256 of "text|voice|speed" in lower-case hexadecimal.
    static QString generateCacheKey(const QString& text, const QString& voice, double speed);
    // The shortest decimal that reads back as `speed`, always with a decimal
    // point: 1 is "1.0", 1.25 is "1.25".
    static QString speedText(double speed);

private:
    std::shared_ptr<TTSCacheStore> m_store;
    Clock* m_clock;
    qint64 m_maxCacheSizeBytes;
};
