// The `lectoria` command. With a Lectoria running, it hands the request over
// itself, with the C library and libdbus alone: it answers in a few
// milliseconds, where the application (or even QtCore) would first spend
// longer loading its libraries. For everything else it becomes the
// application, installed in the package's private folder.

#include "core/CommandLine.h"
#include "platform/HandOver.h"

#include <cerrno>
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

// Replaces this process with the application, with the same arguments, so
// that whoever started `lectoria` holds the application's process.
[[noreturn]] void becomeApplication(char* argv[]) {
    const std::string program = applicationPath();
    ::execv(program.c_str(), argv);
    printTo(stderr, "lectoria: cannot start " + program + ": " + std::strerror(errno) + "\n");
    std::_Exit(127);
}

} // namespace

int main(int argc, char* argv[]) {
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
