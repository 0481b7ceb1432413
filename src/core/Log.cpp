#include "core/Log.h"

#include <QByteArray>
#include <QRegularExpression>

#include <cstdio>
#include <map>
#include <mutex>
#include <syslog.h>

namespace {

std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

// Held while observers are called, so that removing one waits for a call
// still under way on another thread. Recursive: an observer may log.
std::recursive_mutex& dispatchMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::map<int, Log::Observer>& observers() {
    static std::map<int, Log::Observer> map;
    return map;
}

int& nextObserverId() {
    static int id = 0;
    return id;
}

void notify(Log::Channel channel, const QString& line) {
    std::lock_guard dispatch(dispatchMutex());
    std::map<int, Log::Observer> copy;
    {
        std::lock_guard lock(logMutex());
        copy = observers();
    }
    for (const auto& [id, observer] : copy) {
        observer(channel, line);
    }
}

} // namespace

void Log::console(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    {
        std::lock_guard lock(logMutex());
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
    }
    notify(Channel::Console, line);
}

void Log::system(const QString& line) {
    {
        std::lock_guard lock(logMutex());
        static bool opened = false;
        if (!opened) {
            openlog("lectoria", LOG_PID, LOG_USER);
            opened = true;
        }
        syslog(LOG_NOTICE, "%s", line.toUtf8().constData());
    }
    notify(Channel::System, line);
}

int Log::addObserver(Observer observer) {
    std::lock_guard lock(logMutex());
    const int id = ++nextObserverId();
    observers().emplace(id, std::move(observer));
    return id;
}

void Log::removeObserver(int id) {
    std::lock_guard dispatch(dispatchMutex());
    std::lock_guard lock(logMutex());
    observers().erase(id);
}

QString Log::withoutUserInfo(const QString& text) {
    // Up to the last "@" before the path: a password may hold an unescaped "@".
    static const QRegularExpression userInfo(
        QStringLiteral("([A-Za-z][A-Za-z0-9+.\\-]*://)[^/?#\\s]*@"));
    QString safe = text;
    return safe.replace(userInfo, QStringLiteral("\\1"));
}
