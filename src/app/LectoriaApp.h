#pragma once

#include "core/CommandLine.h"

#include <QFuture>

#include <memory>

class AppDelegate;
class AppState;
class QWidget;

// The application: its delegate, the shared state and the settings window
// (created hidden, kept by SettingsWindowController). run() is the process
// entry.
class LectoriaApp {
public:
    LectoriaApp();
    ~LectoriaApp();
    LectoriaApp(const LectoriaApp&) = delete;
    LectoriaApp& operator=(const LectoriaApp&) = delete;

    // Runs the launch sequence, then hands over what the command line asked
    // for. The future's result is the refusal message of that request, empty
    // when none.
    QFuture<QString> launch(const LaunchRequest& request);

    AppDelegate& appDelegate() const { return *m_appDelegate; }
    AppState& appState() const { return *m_appState; }
    QWidget* settingsWindow() const;

    static int run(int argc, char* argv[]);

private:
    std::unique_ptr<AppDelegate> m_appDelegate;
    AppState* m_appState = nullptr;
};
