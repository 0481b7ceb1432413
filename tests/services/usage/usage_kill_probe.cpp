// Starts the usage records as Lectoria does, which records what an earlier
// process left noted; with the argument "read" it then records one read of
// 1,000 characters, and quits. With LECTORIA_PROBE_KILL_AT=N it is killed
// (SIGKILL) just before its Nth fsync, fdatasync or rename of a file in the
// settings folder: a kill at that moment of the ledger's writes.
#include "core/Clock.h"
#include "core/Singletons.h"
#include "models/ValueTypes.h"
#include "platform/UserDefaults.h"
#include "services/pipeline/GenerationPipeline.h"
#include "services/usage/UsageTrackingService.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int killAt = 0;
std::atomic<int> changes = 0;
std::string folder;

void beforeChange(const char* path) {
    if (killAt > 0 && path && !folder.empty() && std::strstr(path, folder.c_str()) == path &&
        ++changes == killAt) {
        ::kill(::getpid(), SIGKILL);
    }
}

void beforeSync(int fd) {
    char path[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), path, sizeof(path) - 1) > 0) {
        beforeChange(path);
    }
}

} // namespace

// Defined here and exported (tests/CMakeLists.txt), these are also the ones
// the Qt library calls.
extern "C" {
int rename(const char* from, const char* to) {
    beforeChange(to);
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}
int fsync(int fd) {
    beforeSync(fd);
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
int fdatasync(int fd) {
    beforeSync(fd);
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
}

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    UserDefaults& defaults = UserDefaults::standard();
    folder = QFileInfo(defaults.filePath()).absolutePath().toStdString() + '/';
    killAt = qEnvironmentVariableIntValue("LECTORIA_PROBE_KILL_AT");
    {
        UsageTrackingService usage(Clock::system(), defaults);
        while (!usage.historyLoaded()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        if (argc > 1 && std::strcmp(argv[1], "read") == 0) {
            const UsageTrackingService::Charge read =
                GenerationPipeline::speechLedger(UsageFeature::readAloud, TTSVoice::alloy);
            usage.notePaid(read, 1000);
            usage.recordPaid(read.session);
        }
        // What the writes tell the GUI thread leads to more writes.
        for (int round = 0; round < 4; ++round) {
            usage.waitForStores();
            QCoreApplication::processEvents();
        }
        defaults.synchronize();
    }
    Singletons::destroyAll();
    std::printf("done\n");
    return 0;
}
