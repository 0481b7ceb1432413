#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What `lectoria` was asked to do on its command line:
//   lectoria                          start, or show the running instance
//   lectoria --read-aloud [TEXT]      read TEXT aloud ("-": standard input;
//   lectoria --read-summary [TEXT]    no TEXT: the current selection)
//   lectoria --dbus-activated         start, as the session bus does (the
//                                     D-Bus service file's Exec line)
// each of them after --verbose, which turns this process's debug lines on.
// Without Qt: the `lectoria` command reads it too, and loads no Qt.
struct LaunchRequest {
    enum class Action { launch, readAloud, readSummary, help, version };

    Action action = Action::launch;
    // Valid UTF-8 without NUL. Absent for the read actions means: capture
    // the current selection.
    std::optional<std::string> text;
    // The session bus started this process: it has the desktop's
    // environment, not a terminal's.
    bool startedByBus = false;
    // --verbose came first: this process logs its step-by-step traces too.
    bool verbose = false;
    // Set when the arguments make no sense; the process then exits with it.
    std::string error;
};

namespace CommandLine {

// `arguments` without the program name, as the system gave them (UTF-8).
// Standard input is read only for "-".
LaunchRequest parse(const std::vector<std::string>& arguments,
                    const std::function<std::string()>& readStandardInput);
std::string usage();
// What --help and --version print; nothing for the other requests.
std::optional<std::string> information(const LaunchRequest& request);
std::string readStandardInput();
// Whether the request is for a running Lectoria, when there is one.
bool handsOver(const LaunchRequest& request);

// What a request with nothing to read is refused with, whether or not a
// Lectoria runs.
inline constexpr char noTextMessage[] = "No text selected";
// Whether the request's text holds nothing to read: it is empty, or white
// space alone (as Qt trims it; a NUL was read as a space).
bool hasNoText(const LaunchRequest& request);

// `bytes` as text a D-Bus string can carry: each byte that does not begin a
// well-formed UTF-8 sequence becomes U+FFFD (as Qt reads such bytes), and a
// NUL, where a D-Bus string would end, a space.
std::string validText(std::string_view bytes);

} // namespace CommandLine
