// The `lectoria` command. With a Lectoria running, it hands the request over
// itself, with the C library and libdbus alone: it answers in a few
// milliseconds, where the application (or even QtCore) would first spend
// longer loading its libraries. For everything else it becomes the
// application, installed in the package's private folder.

#include "core/CommandLine.h"
#include "platform/HandOver.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

void printTo(FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

// The application, found from this command's own place: the command may be
// reached through a link, and the install prefix is not fixed.
std::string applicationPath() {
    char command[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", command, sizeof command - 1);
    std::string folder = length > 0 ? std::string(command, static_cast<size_t>(length)) : "";
    folder.erase(folder.find_last_of('/') + 1);
    return folder + LECTORIA_APPLICATION_FROM_COMMAND;
}

// The signals that end Lectoria.
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&signals, signal);
    }
    return signals;
}

// While this process is on its way to become the application, a termination
// signal is held back, across the exec, until the application can end in
// order (its first instruction lets it through).
void holdBackTermination() {
    const sigset_t signals = terminationSignals();
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

// A hand-over ends at once on a termination signal: it has nothing to put in
// order. SIGINT and SIGTERM end it even when they came in ignored, as they
// end the application; a SIGHUP ignored (nohup) stays so.
void letTerminationEndThisProcess() {
    for (const int signal : {SIGINT, SIGTERM}) {
        std::signal(signal, SIG_DFL);
    }
    const sigset_t signals = terminationSignals();
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

// Replaces this process with the application, with the same arguments, so
// that whoever started `lectoria` holds the application's process.
[[noreturn]] void becomeApplication(char* argv[]) {
    holdBackTermination();
    const std::string program = applicationPath();
    ::execv(program.c_str(), argv);
    printTo(stderr, "lectoria: cannot start " + program + ": " + std::strerror(errno) + "\n");
    std::_Exit(127);
}

} // namespace

int main(int argc, char* argv[]) {
    holdBackTermination();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Standard input is read only once the text is sure to be handed over
    // here: otherwise the application reads it.
    const LaunchRequest request = CommandLine::parse(arguments, [] { return std::string(); });
    if (const auto information = CommandLine::information(request)) {
        printTo(stdout, *information);
        return 0;
    }
    if (!CommandLine::handsOver(request)) {
        becomeApplication(argv);
    }
    letTerminationEndThisProcess();
    {
        HandOver::Connection bus;
        if (bus.lectoriaIsRunning()) {
            printTo(stdout, "ℹ️ Lectoria is already running - handing the request over\n");
            const std::string refusal =
                bus.forward(CommandLine::parse(arguments, CommandLine::readStandardInput));
            if (!refusal.empty()) {
                printTo(stderr, refusal + '\n');
            }
            return refusal.empty() ? 0 : 1;
        }
    }
    becomeApplication(argv);
}
