/*
 * Declares a log recorder that keeps console and system lines apart. hasConsoleLine and
 * hasSystemLine match a whole line exactly, not part of one.
 */
#pragma once

#include "core/Log.h"

#include <QStringList>

#include <mutex>

// Records every log line written while it exists.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList consoleLines() const;
    QStringList systemLines() const;
    bool hasConsoleLine(const QString& line) const;
    bool hasSystemLine(const QString& line) const;
    void clear();

private:
    // The handle from addObserver, needed to remove the observer again.
    int m_observerId = 0;
    mutable std::mutex m_mutex;
    QStringList m_console;
    QStringList m_system;
};
