/*
 * Builds the stack lines and the time stamp that writeTrustCheckBlock sends, one by one, to the
 * system log.
 */
#include "core/Diagnostics.h"

#include "core/Clock.h"
#include "core/Log.h"

#include <cstdlib>
#include <execinfo.h>

namespace Diagnostics {

QStringList callStack(int limit) {
    // One frame more than asked: this function's own.
    QList<void*> frames(limit + 1);
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    QStringList lines;
    // backtrace_symbols returns one malloc'd block that free() releases; when it gives null the
    // list stays empty.
    char** symbols = ::backtrace_symbols(frames.data(), count);
    if (!symbols) {
        return lines;
    }
    // Starts at 1 to skip callStack's own frame.
    for (int i = 1; i < count; ++i) {
        lines << QString::fromLocal8Bit(symbols[i]);
    }
    std::free(symbols);
    return lines;
}

QString timestamp() {
    const qint64 ms = Clock::system().now().toMSecsSinceEpoch();
    // Milliseconds as seconds with three decimals: 1765550000123 becomes "1765550000.123".
    return QString::number(static_cast<double>(ms) / 1000.0, 'f', 3);
}

void writeTrustCheckBlock(const QString& headline) {
    Log::system(QString());
    Log::system(headline);
    Log::system(QStringLiteral("   Timestamp: ") + timestamp());
    Log::system(QStringLiteral("   Stack trace:"));
    for (const QString& line : callStack(10)) {
        Log::system(QStringLiteral("   ") + line);
    }
    Log::system(QString());
}

} // namespace Diagnostics
