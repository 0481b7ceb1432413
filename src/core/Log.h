#pragma once

#include <QString>

#include <functional>

class QLoggingCategory;

// Lectoria's diagnostics. Console lines go through a Qt logging category per
// area, "lectoria.<area>" (so QT_LOGGING_RULES turns an area up or down):
// info and debug lines to standard output, warnings and errors to standard
// error, each as the bare text and flushed per line. Debug lines, the
// step-by-step traces, are off unless asked for. Start-up milestones also go
// to the system log (syslog, ident "lectoria"). Safe from any thread.
class Log {
public:
    enum class Area {
        app,        // start-up, the command line, single instance
        capture,    // selected-text capture and permissions
        pipeline,   // generation runs and the Services entries
        speech,     // speech, chat and the audio cache
        player,     // playback, the floating player, exports
        shortcuts,  // global shortcuts
        library,    // saved clips and podcasts
        questions,  // spoken questions and speech recognition
        usage,      // usage records and statistics
        account,    // the backends and account linking
        settings,   // preferences and the settings window
        onboarding, // the onboarding window and its audio
        desktop,    // notifications, the tray, the desktop's services
    };
    enum class Level { debug, info, warning, error };
    enum class Channel { Console, System };
    using Observer = std::function<void(Channel, const QString&)>;

    static void debug(Area area, const QString& line) { write(area, Level::debug, line); }
    static void info(Area area, const QString& line) { write(area, Level::info, line); }
    static void warning(Area area, const QString& line) { write(area, Level::warning, line); }
    static void error(Area area, const QString& line) { write(area, Level::error, line); }
    static void write(Area area, Level level, const QString& line);
    static void system(const QString& line);

    // The category of an area, "lectoria.<area>"; info is on by default,
    // debug off.
    static const QLoggingCategory& category(Area area);
    // Turns every area's debug lines on (--verbose), unless QT_LOGGING_RULES
    // says otherwise.
    static void beVerbose();

    // The text with the user information (name and password) taken out of
    // every URL in it: how an address or a message naming one is logged.
    static QString withoutUserInfo(const QString& text);

    // A flag as log lines show it: "true" or "false".
    static QString flag(bool value) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    }

    // Observers see every console line, whether its category shows it or
    // not, and every system line; used to assert log output. Once
    // removeObserver returns, the observer is not running and never runs again.
    static int addObserver(Observer observer);
    static void removeObserver(int id);
};
