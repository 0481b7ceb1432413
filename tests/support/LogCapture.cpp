/*
 * Registers a log observer for as long as the object lives. Each line goes to the console list, or
 * to the system list for any other channel. Readers get copies taken under the mutex, so their
 * checks run on a snapshot without holding the lock.
 */
#include "support/LogCapture.h"

LogCapture::LogCapture() {
    m_observerId = Log::addObserver([this](Log::Channel channel, const QString& line) {
        std::lock_guard lock(m_mutex);
        (channel == Log::Channel::Console ? m_console : m_system).append(line);
    });
}

LogCapture::~LogCapture() {
    // The observer captures this, so it is removed before the lists are destroyed.
    Log::removeObserver(m_observerId);
}

QStringList LogCapture::consoleLines() const {
    std::lock_guard lock(m_mutex);
    return m_console;
}

QStringList LogCapture::systemLines() const {
    std::lock_guard lock(m_mutex);
    return m_system;
}

bool LogCapture::hasConsoleLine(const QString& line) const {
    return consoleLines().contains(line);
}

bool LogCapture::hasSystemLine(const QString& line) const {
    return systemLines().contains(line);
}

void LogCapture::clear() {
    std::lock_guard lock(m_mutex);
    m_console.clear();
    m_system.clear();
}
