/*
 * Writes log lines to the standard streams or syslog and hands each one to the registered
 * observers. logMutex guards output, the one-time openlog, the observer map and its id counter.
 * dispatchMutex is held around each round of observer calls, so removeObserver blocks until a
 * round on another thread is over. Observers run without logMutex held, so one that logs or adds
 * an observer does not deadlock.
 */
#include "core/Log.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <syslog.h>

namespace {

// Function-local statics are built on first use, so logging from another static object's
// constructor finds them ready.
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
    // Observers are called from a copy taken under logMutex and released before the calls, so an
    // observer added during a round does not change the loop.
    std::map<int, Log::Observer> copy;
    {
        std::lock_guard lock(logMutex());
        copy = observers();
    }
    for (const auto& [id, observer] : copy) {
        observer(channel, line);
    }
}

QtMsgType messageType(Log::Level level) {
    switch (level) {
    case Log::Level::debug:
        return QtDebugMsg;
    case Log::Level::info:
        return QtInfoMsg;
    case Log::Level::warning:
        return QtWarningMsg;
    case Log::Level::error:
        return QtCriticalMsg;
    }
    // Reached only for a value outside the enumerators.
    return QtInfoMsg;
}

} // namespace

const QLoggingCategory& Log::category(Area area) {
    // In the order of Log::Area; info and above shown unless a rule says
    // otherwise.
    static const QLoggingCategory categories[] = {
        QLoggingCategory("lectoria.app", QtInfoMsg),
        QLoggingCategory("lectoria.capture", QtInfoMsg),
        QLoggingCategory("lectoria.pipeline", QtInfoMsg),
        QLoggingCategory("lectoria.speech", QtInfoMsg),
        QLoggingCategory("lectoria.player", QtInfoMsg),
        QLoggingCategory("lectoria.shortcuts", QtInfoMsg),
        QLoggingCategory("lectoria.library", QtInfoMsg),
        QLoggingCategory("lectoria.questions", QtInfoMsg),
        QLoggingCategory("lectoria.usage", QtInfoMsg),
        QLoggingCategory("lectoria.account", QtInfoMsg),
        QLoggingCategory("lectoria.settings", QtInfoMsg),
        QLoggingCategory("lectoria.onboarding", QtInfoMsg),
        QLoggingCategory("lectoria.desktop", QtInfoMsg),
    };
    // One category per Area in enum order: adding an Area without adding a category here fails to
    // compile.
    static_assert(std::size(categories) == static_cast<size_t>(Area::desktop) + 1);
    return categories[static_cast<size_t>(area)];
}

void Log::write(Area area, Level level, const QString& line) {
    if (category(area).isEnabled(messageType(level))) {
        // Problems go where a terminal or the journal keeps them apart from
        // the running commentary.
        FILE* stream = level == Level::warning || level == Level::error ? stderr : stdout;
        // Line and newline go out in one fwrite under the mutex, so lines from different threads
        // do not interleave.
        const QByteArray bytes = line.toUtf8() + '\n';
        std::lock_guard lock(logMutex());
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
        std::fflush(stream);
    }
    // Observers are told even when the category filters the line out.
    notify(Channel::Console, line);
}

void Log::beVerbose() {
    QLoggingCategory::setFilterRules(QStringLiteral("lectoria.*.debug=true"));
}

void Log::system(const QString& line) {
    {
        std::lock_guard lock(logMutex());
        // openlog runs once, under logMutex, the first time a system line is written.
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
    // Ids count up from 1, so a removed id is not handed out again.
    const int id = ++nextObserverId();
    observers().emplace(id, std::move(observer));
    return id;
}

void Log::removeObserver(int id) {
    // dispatchMutex before logMutex, the order notify uses; it is recursive, so an observer may
    // remove itself during its own call.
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
