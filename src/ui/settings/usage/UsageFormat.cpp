/*
 * Turns usage figures into display text: hours of speech from character counts, durations, grouped
 * and compact numbers, dates, percentages and playback-speed savings. Locale-dependent texts go
 * through ICU, which receives the Qt locale's name, and each falls back to Qt formatting or plain
 * digits when ICU yields nothing. The two date formatters are built lazily, kept per thread, and
 * rebuilt only when a call brings a different locale name.
 */
#include "ui/settings/usage/UsageFormat.h"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

constexpr double charactersPerHour = 30000.0;

icu::Locale icuLocale(const QLocale& locale) {
    return icu::Locale(locale.name().toUtf8().constData());
}

QString fromUnicode(const icu::UnicodeString& text) {
    // QChar and ICU's UChar are both one UTF-16 code unit, so the buffer is read as it stands;
    // length() counts code units, not characters.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

qint64 wholeSeconds(double seconds) {
    if (!std::isfinite(seconds)) {
        return 0;
    }
    // Half the qint64 maximum, as a double, stays below 2^63, so the cast after the clamp cannot
    // leave the type's range; NaN and infinities return 0 before it.
    constexpr double limit = static_cast<double>(std::numeric_limits<qint64>::max() / 2);
    return static_cast<qint64>(std::clamp(seconds, -limit, limit));
}

} // namespace

namespace UsageFormat {

QString hoursFromCharacters(qint64 characters) {
    const double hours = static_cast<double>(characters) / charactersPerHour;
    if (hours < 1.0) {
        // Truncated toward zero: 15000 characters are 0.5 h, which gives "30m", and 29999
        // characters give "59m".
        return QString::number(static_cast<qint64>(hours * 60.0)) + QStringLiteral("m");
    }
    if (hours < 10.0) {
        // 45000 characters give 1.5 h, shown as "1.5"; from 300000 characters (10 h) on, decimals
        // are dropped, so 320000 characters (10.67 h) give "11".
        return QString::asprintf("%.1f", hours);
    }
    return QString::asprintf("%.0f", hours);
}

QString timeSaved(double seconds) {
    const qint64 total = wholeSeconds(seconds);
    // Minutes within the hour: 7260 s give 7260 / 3600 = 2 hours and (7260 % 3600) / 60 = 1
    // minute, so "2h 1m"; 3599 s give "59m".
    const qint64 minutes = (total % 3600) / 60;
    if (total < 3600) {
        return QString::number(minutes) + QStringLiteral("m");
    }
    return QStringLiteral("%1h %2m").arg(total / 3600).arg(minutes);
}

QString number(qint64 value, const QLocale& locale) {
    QLocale grouped = locale;
    // Clearing OmitGroupSeparator forces grouped digits even where the locale's options would
    // leave them bare.
    grouped.setNumberOptions(grouped.numberOptions() & ~QLocale::OmitGroupSeparator);
    const QString text = grouped.toString(value);
    return text.isEmpty() ? QString::number(value) : text;
}

QString compactNumber(qint64 value, const QLocale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::number::FormattedNumber formatted =
        icu::number::NumberFormatter::withLocale(icuLocale(locale))
            .notation(icu::number::Notation::compactShort())
            .formatInt(value, status);
    const icu::UnicodeString text = formatted.toString(status);
    // Both ICU calls share one status, so a failure in either one, or an empty text, falls back to
    // plain digits.
    if (U_FAILURE(status) || text.isEmpty()) {
        return QString::number(value);
    }
    return fromUnicode(text);
}

QString mediumDateTime(const QDateTime& moment, const QLocale& locale) {
    // Making a format costs far more than using it, and a list shows many
    // dates: one per locale and thread, made once.
    thread_local QString formatLocale;
    thread_local std::unique_ptr<icu::DateFormat> format;
    if (!format || formatLocale != locale.name()) {
        format.reset(icu::DateFormat::createDateTimeInstance(
            icu::DateFormat::kMedium, icu::DateFormat::kShort, icuLocale(locale)));
        formatLocale = locale.name();
    }
    // A null formatter from ICU falls back to Qt's short date-and-time format.
    if (!format) {
        return QLocale(locale).toString(moment, QLocale::ShortFormat);
    }
    icu::UnicodeString text;
    format->format(static_cast<UDate>(moment.toMSecsSinceEpoch()), text);
    return fromUnicode(text);
}

QString dayAndMonth(const QDate& day, const QLocale& locale) {
    thread_local QString formatLocale;
    thread_local std::unique_ptr<icu::SimpleDateFormat> format;
    if (!format || formatLocale != locale.name()) {
        format.reset();
        // The locale name is stored before building. A failed build leaves format empty, so this
        // call falls back to Qt and the next call tries again.
        formatLocale = locale.name();
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale where = icuLocale(locale);
        const std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(where, status));
        if (U_SUCCESS(status) && generator) {
            // MMMd is a skeleton; the generator turns it into the locale's own order and
            // separators for abbreviated month and day.
            const icu::UnicodeString pattern = generator->getBestPattern(u"MMMd", status);
            auto made = std::make_unique<icu::SimpleDateFormat>(pattern, where, status);
            if (U_SUCCESS(status)) {
                format = std::move(made);
            }
        }
    }
    if (!format) {
        return locale.toString(day, QStringLiteral("d MMM"));
    }
    // Noon of the day, so no time zone moves it to another day.
    const QDateTime noon(day, QTime(12, 0));
    // The formatter is given a fresh copy of the current default zone on each call, so the noon
    // moment is formatted in the zone in force now.
    format->adoptTimeZone(icu::TimeZone::createDefault());
    icu::UnicodeString text;
    format->format(static_cast<UDate>(noon.toMSecsSinceEpoch()), text);
    return fromUnicode(text);
}

int wholePercent(double share) {
    if (!std::isfinite(share) || share <= 0.0) {
        return 0;
    }
    // Cut toward zero and capped at 100: 1/3 gives 33, 1.5 gives 100, and NaN, zero and negatives
    // give 0.
    return static_cast<int>(std::min(share, 1.0) * 100.0);
}

double averageSpeed(const UsageStats& stats) {
    // A speed sum of 3.0 over 2 samples averages 1.5×.
    return stats.playbackSpeedCount >= 1
               ? stats.playbackSpeedSum / static_cast<double>(stats.playbackSpeedCount)
               : 1.0;
}

double secondsSaved(const UsageStats& stats) {
    const double speed = averageSpeed(stats);
    if (stats.playbackSpeedCount < 1 || speed <= 1.0) {
        return 0.0;
    }
    // 3600 s at an average of 1.5× give 3600 × 1.5 − 3600 = 1800 s; an average at or below 1×
    // gives 0.
    return stats.totalListeningTime * speed - stats.totalListeningTime;
}

} // namespace UsageFormat
