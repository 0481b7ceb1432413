#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// What `lectoria` was asked to do on its command line:
//   lectoria                          start, or show the running instance
//   lectoria --read-aloud [TEXT]      read TEXT aloud ("-": standard input;
//   lectoria --read-summary [TEXT]    no TEXT: the current selection)
struct LaunchRequest {
    enum class Action { launch, readAloud, readSummary, help, version };

    Action action = Action::launch;
    // Absent for the read actions means: capture the current selection.
    std::optional<QString> text;
    // Set when the arguments make no sense; the process then exits with it.
    QString error;
};

namespace CommandLine {

// `arguments` without the program name. Standard input is read only for "-".
// A NUL in the text becomes a space.
LaunchRequest parse(const QStringList& arguments,
                    const std::function<QString()>& readStandardInput);
QString usage();
// What --help and --version print; nothing for the other requests.
std::optional<QString> information(const LaunchRequest& request);
QString readStandardInput();

} // namespace CommandLine
