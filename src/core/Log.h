#pragma once

#include <QString>

#include <functional>

// Two diagnostic channels: console lines on standard output (flushed per line)
// and the system log (syslog, ident "lectoria"). Safe from any thread.
class Log {
public:
    enum class Channel { Console, System };
    using Observer = std::function<void(Channel, const QString&)>;

    static void console(const QString& line);
    static void system(const QString& line);

    // The text with the user information (name and password) taken out of
    // every URL in it: how an address or a message naming one is logged.
    static QString withoutUserInfo(const QString& text);

    // A flag as log lines show it: "true" or "false".
    static QString flag(bool value) {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    }

    // Observers see every line on both channels; used to assert log output.
    // Once removeObserver returns, the observer is not running and never runs again.
    static int addObserver(Observer observer);
    static void removeObserver(int id);
};
