// Starts the speech cache as Lectoria does, which moves an older Lectoria's
// cache into place, and prints its counters: "hits misses size count". With
// LECTORIA_PROBE_KILL_AT=N it is killed (SIGKILL) just before its Nth change
// of a name in a speech cache folder (a rename, link, unlink or rmdir): a
// kill at that moment of the move.
#include "core/Singletons.h"
#include "services/speech/TTSCacheService.h"

#include <QCoreApplication>
#include <QFutureWatcher>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int killAt = 0;
std::atomic<int> changes = 0;

void beforeChange(const char* from, const char* to = nullptr) {
    const auto inCache = [](const char* path) {
        return path && std::strstr(path, "TTSCache") != nullptr;
    };
    if (killAt > 0 && (inCache(from) || inCache(to)) && ++changes == killAt) {
        ::kill(::getpid(), SIGKILL);
    }
}

} // namespace

// Defined here and exported (tests/CMakeLists.txt), these are also the ones
// the Qt library calls.
extern "C" {
int rename(const char* from, const char* to) {
    beforeChange(from, to);
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}
int link(const char* from, const char* to) {
    beforeChange(to);
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}
int unlink(const char* path) {
    beforeChange(path);
    return ::unlinkat(AT_FDCWD, path, 0);
}
int rmdir(const char* path) {
    beforeChange(path);
    return ::unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}
}

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    killAt = qEnvironmentVariableIntValue("LECTORIA_PROBE_KILL_AT");
    TTSCacheStatistics counters;
    {
        TTSCacheService cache;
        QFutureWatcher<TTSCacheStatistics> watcher;
        QObject::connect(&watcher, &QFutureWatcher<TTSCacheStatistics>::finished, &app, [&] {
            counters = watcher.result();
            QCoreApplication::quit();
        });
        watcher.setFuture(cache.getCacheStatistics());
        QCoreApplication::exec();
    }
    Singletons::destroyAll();
    std::printf("%lld %lld %lld %lld\n", static_cast<long long>(counters.totalHits),
                static_cast<long long>(counters.totalMisses),
                static_cast<long long>(counters.totalSize),
                static_cast<long long>(counters.entryCount));
    return 0;
}
