#include "BenchHome.h"

#include "core/Sha256.h"
#include "services/speech/TTSCacheService.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <memory>

namespace {

const QString voiceName = QStringLiteral("alloy");
constexpr double speechSpeed = 1.0;
// Three seconds of speech (12 KB, the tests' fixture): the cache takes only
// a file that holds audio.
const QByteArray& audioBytes() {
    static const QByteArray bytes = [] {
        QFile fixture(QStringLiteral(LECTORIA_BENCH_AUDIO));
        if (!fixture.open(QIODevice::ReadOnly)) {
            qFatal("cannot read %s", LECTORIA_BENCH_AUDIO);
        }
        return fixture.readAll();
    }();
    return bytes;
}

QString cachedText(qsizetype index) {
    return QStringLiteral("Cached sentence number %1, spoken once and kept.").arg(index);
}

// A cache home whose speech cache holds `entries` entries, each with its
// audio file. Built once per size and reused by every benchmark of that
// size.
QString seededCacheHome(qsizetype entries) {
    static QHash<qsizetype, QString> seeded;
    if (const auto found = seeded.constFind(entries); found != seeded.cend()) {
        return *found;
    }
    const QString cacheHome =
        BenchHome::current().makeFolder(QStringLiteral("cache-%1").arg(entries));
    const QString folder = cacheHome + QStringLiteral("/Lectoria/TTSCache");
    QDir().mkpath(folder);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QJsonArray index;
    for (qsizetype i = 0; i < entries; ++i) {
        const QString text = cachedText(i);
        const QString key = TTSCacheService::generateCacheKey(text, voiceName, speechSpeed);
        const QString path = folder + u'/' + key + QStringLiteral(".m4a");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(audioBytes()) != audioBytes().size()) {
            qFatal("cannot write %s", qPrintable(path));
        }
        const TTSCacheEntry entry{key, text, voiceName,           speechSpeed,
                                  now, now,  audioBytes().size(), QUrl::fromLocalFile(path)};
        index.append(entry.toJson());
    }
    QFile metadata(folder + QStringLiteral("/cache_metadata.json"));
    if (!metadata.open(QIODevice::WriteOnly)) {
        qFatal("cannot write the cache index");
    }
    metadata.write(QJsonDocument(index).toJson(QJsonDocument::Indented));
    seeded.insert(entries, cacheHome);
    return cacheHome;
}

// A cache over the seeded folder, its index loaded before timing starts.
std::unique_ptr<TTSCacheService> openCache(qsizetype entries) {
    BenchHome::setCacheHome(seededCacheHome(entries));
    auto cache = std::make_unique<TTSCacheService>();
    awaitResult(cache->getCacheStatistics());
    return cache;
}

void indexSizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(10)->Arg(1'000)->Arg(10'000);
    // The work runs on the cache's own thread: wall time is what callers wait.
    benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}

// A hit: the entry's access time is refreshed and the index saved whole.
void BM_CacheLookupHit(benchmark::State& state) {
    const qsizetype entries = state.range(0);
    auto cache = openCache(entries);
    qsizetype next = 0;
    for (auto _ : state) {
        const auto found = awaitResult(
            cache->getCachedAudio(cachedText(next++ % entries), voiceName, speechSpeed));
        if (!found) {
            state.SkipWithError("a seeded entry was not found");
            break;
        }
    }
}
BENCHMARK(BM_CacheLookupHit)->Apply(indexSizes);

// A miss: only the counters are saved.
void BM_CacheLookupMiss(benchmark::State& state) {
    auto cache = openCache(state.range(0));
    qsizetype next = 0;
    for (auto _ : state) {
        const QString text = QStringLiteral("Never spoken %1.").arg(next++);
        if (awaitResult(cache->getCachedAudio(text, voiceName, speechSpeed))) {
            state.SkipWithError("an unknown text was found");
            break;
        }
    }
}
BENCHMARK(BM_CacheLookupMiss)->Apply(indexSizes);

// A store: the file copied in and the index saved whole. A few keys in
// turn, so the index keeps its size however many iterations run.
void BM_CacheStore(benchmark::State& state) {
    auto cache = openCache(state.range(0));
    const QString source = BenchHome::current().root() + QStringLiteral("/tmp/speech.mp3");
    QFile file(source);
    if (!file.open(QIODevice::WriteOnly) || file.write(audioBytes()) != audioBytes().size()) {
        state.SkipWithError("cannot write the source file");
        return;
    }
    file.close();
    const QUrl url = QUrl::fromLocalFile(source);
    qsizetype next = 0;
    for (auto _ : state) {
        const QString text = QStringLiteral("Freshly spoken %1.").arg(next++ % 8);
        if (!awaitResult(cache->cacheAudio(url, text, voiceName, speechSpeed))) {
            state.SkipWithError("the store failed");
            break;
        }
    }
}
BENCHMARK(BM_CacheStore)->Apply(indexSizes);

// The cache key of one chunk: the SHA-256 digest of text, voice and speed.
void BM_CacheKey(benchmark::State& state) {
    const QString text(state.range(0), u'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(TTSCacheService::generateCacheKey(text, voiceName, speechSpeed));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheKey)->Arg(100)->Arg(4'000)->Unit(benchmark::kMicrosecond);

void BM_Sha256Hex(benchmark::State& state) {
    const QByteArray data(state.range(0), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(Sha256::hex(data));
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BM_Sha256Hex)->Arg(64)->Arg(16 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

} // namespace
