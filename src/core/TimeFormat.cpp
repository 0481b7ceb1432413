/*
 * Turns a count of seconds into a minutes-and-seconds label, screening out values that the
 * whole-number arithmetic below cannot take.
 */
#include "core/TimeFormat.h"

#include <cmath>
#include <limits>

QString formatTime(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        return QStringLiteral("0:00");
    }
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    // 2^63 as a double: every smaller whole value fits in qint64.
    const double truncated = std::trunc(seconds);
    const qint64 whole =
        truncated >= static_cast<double>(largest) ? largest : static_cast<qint64>(truncated);
    // For 59.9 s, whole is 59, which gives 0 minutes and 59 seconds, "0:59"; the seconds field is
    // always padded to two digits.
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}
